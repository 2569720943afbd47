#pragma once

/*  The names of the functions a page's callback object may define (the second argument of setup), which
    the plug-in calls when the runtime reports something. Page authors write these names; docs/page-authors.md
    lists them and a test holds the guide to this list.
*/
namespace PageCallbackNames
{
constexpr const char* onConnected = "onConnected";
constexpr const char* onCallFinished = "onCallFinished";
constexpr const char* onCallCanceled = "onCallCanceled";
constexpr const char* onIncomingCall = "onIncomingCall";
constexpr const char* onOutGoingCall = "onOutGoingCall";
constexpr const char* onCallConnected = "onCallConnected";
constexpr const char* onCallConfirmation = "onCallConfirmation";
constexpr const char* onError = "onError";
constexpr const char* onCallMyVideoChange = "onCallMyVideoChange";
constexpr const char* onCallEndQualityStats = "onCallEndQualityStats";
constexpr const char* onCallQuality = "onCallQuality";

/** Every name above. */
constexpr const char* const all[] = { onConnected,         onCallFinished,        onCallCanceled,     onIncomingCall,
                                      onOutGoingCall,      onCallConnected,       onCallConfirmation, onError,
                                      onCallMyVideoChange, onCallEndQualityStats, onCallQuality };
} // namespace PageCallbackNames
