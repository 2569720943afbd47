#pragma once

#include <juce_core/juce_core.h>

/** A named shared-memory section holding one line of UTF-16LE text, NUL-terminated, at offset 0:
    the form in which a client reads the runtime's connectivity info.

    Windows: a named file mapping backed by the paging file, alive while a handle to it is open.
    POSIX: the shm_open object "/" + name, mode 0600, removed again by withdraw().
*/
class SharedMemorySection
{
public:
    static constexpr size_t sectionSize = 4096;

    SharedMemorySection() = default;
    ~SharedMemorySection();

    /** Creates (or takes over) the section and writes the text. False if it cannot be created,
        belongs to another user, or the text does not fit. */
    bool publish (const juce::String& name, const juce::String& text);

    /** Empties the section if it still holds the text this object wrote, and gives it up
        (POSIX: unlinks it). Safe to call more than once. */
    void withdraw();

    bool isPublished() const noexcept
    {
        return view != nullptr;
    }

private:
    juce::String sectionName;
    juce::MemoryBlock written;
    void* view = nullptr;

#if JUCE_WINDOWS
    void* mapping = nullptr;
#else
    int fd = -1;
#endif

    JUCE_DECLARE_NON_COPYABLE (SharedMemorySection)
};
