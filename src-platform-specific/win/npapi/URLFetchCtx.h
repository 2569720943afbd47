#pragma once

#include <juce_core/juce_core.h>

/** Receives the outcome of one URL fetch made through NPN_GetURLNotify. */
class URLFetchListener
{
public:
    virtual ~URLFetchListener() = default;

    virtual void fetchSucceeded (const juce::String& url, const juce::String& received) = 0;
    virtual void fetchFailed (const juce::String& url) = 0;
};

/** One fetch's context, handed to the browser as the fetch's notify data: NPP_Write appends what the browser
    delivers, and NPP_URLNotify reports the outcome to the listener and deletes the context.

    Nothing in the plug-in starts a fetch yet; this is the receiving half. The listener is not owned and must
    outlive the fetch. Threads: the browser's plug-in thread only.
*/
struct URLFetchCtx
{
    explicit URLFetchCtx (URLFetchListener& fetchListener) noexcept
        : listener (fetchListener)
    {
    }

    /** Appends the chunk's bytes up to its first zero byte, each byte one character (the C runtime's default
        multibyte conversion).
    */
    void moreData (const void* buffer, size_t length);

    URLFetchListener& listener;
    juce::String data;

    JUCE_DECLARE_NON_COPYABLE (URLFetchCtx)
};
