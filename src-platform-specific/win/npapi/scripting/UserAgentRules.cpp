#include "win/npapi/scripting/UserAgentRules.h"

#include <algorithm>
#include <cstring>
#include <limits>

bool shouldRetainForUserAgent (const char* userAgent) noexcept
{
    static constexpr char marker[] = " AppleWebKit/";

    if (userAgent == nullptr)
        return true;

    const auto* found = std::strstr (userAgent, marker);

    if (found == nullptr)
        return true;

    // Like the C library's integer reading, but the number only needs to be known as far as "at least 420", so
    // it stops growing instead of overflowing.
    const auto* c = found + sizeof (marker) - 1;

    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;

    const bool negative = *c == '-';

    if (*c == '-' || *c == '+')
        ++c;

    long long version = 0;

    for (; *c >= '0' && *c <= '9'; ++c)
        version = std::min<long long> (version * 10 + (*c - '0'), std::numeric_limits<int>::max());

    if (negative)
        version = -version;

    const bool oldWebKit = version != 0 && version < 420;
    return ! oldWebKit;
}
