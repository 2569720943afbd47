/*
 * Turns the status numbers of the calling runtime into text for the log. The two functions keep no
 * state, and their numbers overlap: 4 is "inProgress" for a call but "loginFailed" for a login, so
 * each code must go to its own function.
 */
#include "protocol/StatusCodes.h"

juce::String callStatusName (int code)
{
    // Switching on a plain int lets unlisted values through: 13 gives "finished", 15 gives "15".
    switch (code)
    {
        case CallStatus::initializing:
            return "initializing";
        case CallStatus::ringingIn:
            return "ringingIn";
        case CallStatus::ringingOut:
            return "ringingOut";
        case CallStatus::inProgress:
            return "inProgress";
        case CallStatus::finished:
            return "finished";
        case CallStatus::canceled:
            return "canceled";
        case CallStatus::confirming:
            return "confirming";
        case CallStatus::unknown:
            return "unknown";
        default:
            return juce::String (code);
    }
}

juce::String loginStatusName (int code)
{
    // An enumerator added without a case here is logged as its number.
    switch (code)
    {
        case LoginStatus::loggedOut:
            return "loggedOut";
        case LoginStatus::loggedIn:
            return "loggedIn";
        case LoginStatus::loginFailAlreadyLoggedIn:
            return "loginFailAlreadyLoggedIn";
        case LoginStatus::loginFailed:
            return "loginFailed";
        case LoginStatus::loginNeedLogin:
            return "loginNeedLogin";
        case LoginStatus::loginUnknown:
            return "loginUnknown";
        default:
            return juce::String (code);
    }
}
