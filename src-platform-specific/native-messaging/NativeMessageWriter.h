#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Writes native messages to the browser: the 32-bit machine-order length, then the UTF-8 JSON.

    A message whose JSON is longer than the browser accepts (1,048,576 bytes) is not written: the browser
    would close the port on it, so send() reports tooLarge and the caller tells the page instead. Each
    message is written whole under one lock, so messages from several threads never interleave; once a
    write has failed (the browser has gone) nothing more is written.

    Threads: any thread; send() is serialised.
*/
class NativeMessageWriter
{
public:
    /** Writes all the bytes and flushes; false when that failed. */
    using ByteSink = std::function<bool (const void* data, size_t size)>;

    /** The largest message a browser accepts from its host, in bytes of JSON. */
    static constexpr size_t browserLimit = 1048576;

    enum class Outcome
    {
        sent,
        tooLarge,
        failed
    };

    explicit NativeMessageWriter (ByteSink sink, size_t limit = browserLimit);

    Outcome send (const juce::String& json);

    /** The largest JSON, in bytes, that send() writes. */
    size_t getLimit() const noexcept
    {
        return limit;
    }

private:
    ByteSink sink;
    const size_t limit;
    bool broken = false;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (NativeMessageWriter)
};
