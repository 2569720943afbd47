/*
 * Builds header and body into one frame, then passes it to the sink under the lock; a failure
 * there is remembered in broken for later calls.
 */
#include "native-messaging/NativeMessageWriter.h"
#include "native-messaging/NativeMessageReader.h"

NativeMessageWriter::NativeMessageWriter (ByteSink byteSink, size_t maximum)
    : sink (std::move (byteSink))
    , limit (maximum)
{
}

NativeMessageWriter::Outcome NativeMessageWriter::send (const juce::String& json)
{
    const auto bytes = json.getNumBytesAsUTF8();

    // Tested before anything is allocated; a text of exactly limit bytes still passes.
    if (bytes > limit)
        return Outcome::tooLarge;

    // Header and body in one write, so that a reader never sees one without the other.
    juce::MemoryBlock frame (4 + bytes);
    NativeMessageReader::writeHeader ((juce::uint32)bytes, static_cast<juce::uint8*> (frame.getData()));
    frame.copyFrom (json.toRawUTF8(), 4, bytes);

    // Taken only now, so threads wait for each other's writes but not for the copying.
    const juce::ScopedLock sl (lock);

    if (broken)
        return Outcome::failed;

    if (! sink (frame.getData(), frame.getSize()))
    {
        broken = true;
        return Outcome::failed;
    }

    return Outcome::sent;
}
