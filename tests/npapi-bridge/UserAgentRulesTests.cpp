// Which browsers get an extra reference on the scriptable object: every one but WebKit before 420.

#include "win/npapi/scripting/UserAgentRules.h"

#include <gtest/gtest.h>

// Each row gives a user agent and the expected answer. The number after the first " AppleWebKit/"
// decides: 419.3 and -3 are below 420 and give false, 420 itself gives true. The marker needs its
// leading space, a later second marker does not count, and text that is no number gives true. A
// number too long for an integer still falls on the side of its sign.
TEST (UserAgentRules, OnlyWebKitBefore420GetsNoExtraReference)
{
    struct
    {
        const char* userAgent;
        bool retain;
    } const cases[] = {
        { "Mozilla/5.0 (Windows) AppleWebKit/419.3 (KHTML, like Gecko) Safari/419.3", false },
        { "Mozilla/5.0 (Windows) AppleWebKit/1", false },
        { "Mozilla/5.0 (Windows) AppleWebKit/420", true },
        { "Mozilla/5.0 (Windows) AppleWebKit/525.1 (KHTML, like Gecko) Safari/525.1", true },
        { "Mozilla/5.0 (Windows) AppleWebKit/ 300", false },
        { "Mozilla/5.0 (Windows) AppleWebKit/+300", false },
        { "Mozilla/5.0 (Windows) AppleWebKit/-3", false },
        { "Mozilla/5.0 (Windows) AppleWebKit/x", true },
        { "Mozilla/5.0 (Windows) AppleWebKit/", true },
        { "Mozilla/5.0 (Windows) AppleWebKit/99999999999999999999999999999", true },
        { "Mozilla/5.0 (Windows) AppleWebKit/-99999999999999999999999999999", false },
        { "Mozilla/5.0 (Windows) AppleWebKit/600 AppleWebKit/300", true },
        { "Mozilla/5.0 (Windows)AppleWebKit/300", true },
        { "Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0", true },
        { "", true },
        { nullptr, true },
    };

    // EXPECT_EQ lets the loop go on after a failed row, and the message names the user agent of
    // that row.
    for (const auto& c : cases)
        EXPECT_EQ (shouldRetainForUserAgent (c.userAgent), c.retain) << (c.userAgent != nullptr ? c.userAgent : "null");
}
