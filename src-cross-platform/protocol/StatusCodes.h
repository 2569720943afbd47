#pragma once

#include <juce_core/juce_core.h>

/*  The status numbers exchanged with the calling runtime, their log names, and the error codes the
    plug-in reports to the page through onError. All codes are 32-bit signed integers; any value
    without a row here is only logged, as its decimal number.
*/

/** The integer field of an "OnCallStatusChange" event. */
enum CallStatus : int
{
    initializing = 1,
    ringingIn = 2,
    ringingOut = 3,
    inProgress = 4,
    finished = 13,
    canceled = 14,
    confirming = 20,
    unknown = 100
};

/** The integer field of an "OnLoginStatusChange" event. */
enum LoginStatus : int
{
    loggedOut = 0,
    loggedIn = 2,
    loginFailAlreadyLoggedIn = 3,
    loginFailed = 4,
    loginNeedLogin = 11,
    loginUnknown = 100
};

/** The call status's name ("ringingIn", ...), or the code as decimal text when it has none. */
juce::String callStatusName (int code);

/** The login status's name ("loggedIn", ...), or the code as decimal text when it has none. */
juce::String loginStatusName (int code);

/** The fixed error-code texts handed to the page's onError, and the fixed message texts that go with some. */
struct ErrorCode
{
    static constexpr const char* wrongApiCall = "WRONG_API_CALL";
    static constexpr const char* callTimedOut = "CALL_TIMED_OUT";
    static constexpr const char* apiCallFailed = "API_CALL_FAILED";
    static constexpr const char* pluginDisconnected = "PLUGIN_DISCONNECTED";
    static constexpr const char* wrongVersion = "WRONG_VERSION";
    static constexpr const char* serverNotFound = "SERVER_NOT_FOUND";

    /** Every code above, as the page may receive it. */
    static constexpr const char* const all[] = { wrongApiCall,       callTimedOut, apiCallFailed,
                                                 pluginDisconnected, wrongVersion, serverNotFound };

    static constexpr const char* apiCallFailedMessage = "Failed to send message - no RPC connection";
    static constexpr const char* pluginDisconnectedMessage = "Plugin disconnected";
    static constexpr const char* serverNotFoundMessage = "missing RS executable";
};
