/*
 * Fixes the numbers and texts of the status codes and error codes. Tables map call and login codes
 * to names through callStatusName and loginStatusName, and a code without a name must come back as
 * its decimal number. Further checks tie the enumerators to the same names and numbers, and the
 * error constants to their exact texts.
 */
#include <gtest/gtest.h>

#include "protocol/StatusCodes.h"

namespace
{
struct NameCase
{
    int code;
    const char* name;
};

TEST (StatusCodes, CallStatusNamesAndUnknownCodesAsNumbers)
{
    // The unnamed codes lie below, between and above the named ones. The smallest int is written
    // as -2147483647 - 1 because the literal 2147483648 does not fit an int, and negating it would
    // give a wider type that the braces refuse to narrow.
    const NameCase cases[] = {
        { 1, "initializing" },
        { 2, "ringingIn" },
        { 3, "ringingOut" },
        { 4, "inProgress" },
        { 13, "finished" },
        { 14, "canceled" },
        { 20, "confirming" },
        { 100, "unknown" },
        { 0, "0" },
        { 7, "7" },
        { -1, "-1" },
        { 101, "101" },
        { 2147483647, "2147483647" },
        { -2147483647 - 1, "-2147483648" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (callStatusName (c.code), juce::String (c.name)) << "code " << c.code;
}

TEST (StatusCodes, LoginStatusNamesAndUnknownCodesAsNumbers)
{
    // The two tables must stay apart: 13 is "finished" as a call status but has no name as a login
    // status, so here it comes back as "13".
    const NameCase cases[] = {
        { 0, "loggedOut" },
        { 2, "loggedIn" },
        { 3, "loginFailAlreadyLoggedIn" },
        { 4, "loginFailed" },
        { 11, "loginNeedLogin" },
        { 100, "loginUnknown" },
        { 1, "1" },
        { 5, "5" },
        { -3, "-3" },
        { 13, "13" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (loginStatusName (c.code), juce::String (c.name)) << "code " << c.code;
}

TEST (StatusCodes, EnumeratorsCarryTheWireCodes)
{
    // Codes the runtime sends: a mismatch here would route events to the wrong page callback.
    EXPECT_EQ (callStatusName (CallStatus::ringingIn), "ringingIn");
    // Together with the table entry for 20, this fixes the enumerator's number as well: any other
    // value would give another text.
    EXPECT_EQ (callStatusName (CallStatus::confirming), "confirming");
    EXPECT_EQ (loginStatusName (LoginStatus::loginNeedLogin), "loginNeedLogin");
    EXPECT_EQ ((int)CallStatus::finished, 13);
    EXPECT_EQ ((int)LoginStatus::loggedIn, 2);
}

TEST (StatusCodes, ErrorTextsReachingThePage)
{
    // Pages compare these texts; they are part of the script interface.
    const std::pair<const char*, const char*> texts[] = {
        { ErrorCode::wrongApiCall, "WRONG_API_CALL" },
        { ErrorCode::callTimedOut, "CALL_TIMED_OUT" },
        { ErrorCode::apiCallFailed, "API_CALL_FAILED" },
        { ErrorCode::pluginDisconnected, "PLUGIN_DISCONNECTED" },
        { ErrorCode::wrongVersion, "WRONG_VERSION" },
        { ErrorCode::serverNotFound, "SERVER_NOT_FOUND" },
        { ErrorCode::apiCallFailedMessage, "Failed to send message - no RPC connection" },
        { ErrorCode::pluginDisconnectedMessage, "Plugin disconnected" },
        { ErrorCode::serverNotFoundMessage, "missing RS executable" },
    };

    // EXPECT_STREQ compares characters; EXPECT_EQ on two char pointers would compare their
    // addresses.
    for (const auto& [actual, expected] : texts)
        EXPECT_STREQ (actual, expected);
}
} // namespace
