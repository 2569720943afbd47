#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Reads the browser's native messages from a byte stream: each one a 32-bit unsigned length in the
    machine's byte order, then that many bytes of UTF-8 JSON.

    A message longer than the limit is read past (its bytes are consumed and dropped, so the next
    message is found where it starts) and reported as tooLarge with its length; a stream that ends
    inside a header or a body is reported as truncated, and one that ends between messages as
    endOfInput. Nothing is interpreted here: the bytes go to BridgeMessage.

    Threads: one reader per stream, used by one thread at a time.
*/
class NativeMessageReader
{
public:
    /** Reads up to `size` bytes into `buffer`; returns how many were read, 0 at the end of the stream. */
    using ByteSource = std::function<size_t (void* buffer, size_t size)>;

    enum class Outcome
    {
        message,
        tooLarge,
        truncated,
        endOfInput
    };

    NativeMessageReader (ByteSource source, juce::uint32 maximumLength);

    /** Reads the next message into `body` (outcome message), or says why there is none. `length` is the
        announced length of the message (also for tooLarge and truncated).
    */
    Outcome readNext (juce::MemoryBlock& body, juce::uint32& length);

    /** The machine-order header for a body of the given length. */
    static void writeHeader (juce::uint32 length, juce::uint8 header[4]) noexcept;

private:
    /** Reads exactly `size` bytes (or into nowhere when buffer is nullptr); false when the stream ends first. */
    bool readExactly (void* buffer, size_t size);

    ByteSource source;
    const juce::uint32 maximumLength;

    JUCE_DECLARE_NON_COPYABLE (NativeMessageReader)
};
