/*
 * Places a text in named shared memory and clears it again. publish() encodes the text, keeps a
 * copy of the bytes and writes them into the mapped section; withdraw() compares the section with
 * that copy to tell whether the content is still its own. A non-null view marks the published
 * state, and the failure paths in publish() leave it null.
 */
#include "SharedMemorySection.h"
#include "protocol/SecureWipe.h"

#include <cstring>

#if JUCE_WINDOWS
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
juce::MemoryBlock utf16LittleEndianWithTerminator (const juce::String& text)
{
    juce::MemoryBlock bytes;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        auto c = (juce::uint32)p.getAndAdvance();

        auto appendUnit = [&bytes] (juce::uint32 unit)
        {
            // Low byte first whatever the machine's own byte order: 0x41 becomes 41 00.
            const juce::uint8 pair[2] = { (juce::uint8) (unit & 0xff), (juce::uint8) (unit >> 8) };
            bytes.append (pair, 2);
        };

        if (c >= 0x10000)
        {
            // Characters beyond 16 bits become a surrogate pair: 0x1f600 less 0x10000 is 0xf600,
            // whose upper bits 0x3d give 0xd83d and whose lower ten bits 0x200 give 0xde00.
            c -= 0x10000;
            appendUnit (0xd800 + (c >> 10));
            appendUnit (0xdc00 + (c & 0x3ff));
        }
        else
        {
            appendUnit (c);
        }
    }

    const juce::uint8 terminator[2] = { 0, 0 };
    bytes.append (terminator, 2);
    return bytes;
}
} // namespace

SharedMemorySection::~SharedMemorySection()
{
    withdraw();
}

bool SharedMemorySection::publish (const juce::String& name, const juce::String& text)
{
    // Gives up an earlier publication while its view and byte copy are still there to compare.
    withdraw();
    written = utf16LittleEndianWithTerminator (text);

    // The limit counts bytes with the terminator: 4096 bytes hold 2047 UTF-16 units and the
    // closing zero.
    if (written.getSize() > sectionSize)
        return false;

    sectionName = name;

#if JUCE_WINDOWS
    mapping = CreateFileMappingW (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, (DWORD)sectionSize,
                                  name.toWideCharPointer());

    if (mapping == nullptr)
        return false;

    view = MapViewOfFile (mapping, FILE_MAP_WRITE, 0, 0, sectionSize);

    if (view == nullptr)
    {
        CloseHandle (mapping);
        mapping = nullptr;
        return false;
    }
#else
    const auto objectName = "/" + name;
    fd = shm_open (objectName.toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (fd < 0)
        return false;

    // A section left by a crashed runtime of the same user is taken over; one owned by anybody else is not
    // written, and its mode is narrowed to the user in case it was created with a wider umask.
    struct stat status
    {
    };

    // A new object has length zero, and touching a mapping beyond the object's end raises SIGBUS,
    // so the size is set before mapping.
    if (fstat (fd, &status) != 0 || status.st_uid != geteuid() || fchmod (fd, 0600) != 0 ||
        ftruncate (fd, (off_t)sectionSize) != 0)
    {
        close (fd);
        fd = -1;
        return false;
    }

    view = mmap (nullptr, sectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    if (view == MAP_FAILED)
    {
        // MAP_FAILED is not null, so view is reset or isPublished() would report true.
        view = nullptr;
        close (fd);
        fd = -1;
        shm_unlink (objectName.toRawUTF8());
        return false;
    }
#endif

    // Clears what a section taken over may still hold, so no tail of a longer old line remains
    // after the new text.
    std::memset (view, 0, sectionSize);
    std::memcpy (view, written.getData(), written.getSize());
    return true;
}

void SharedMemorySection::withdraw()
{
    // Covers a call before publish(), after a failed one, and a repeated one.
    if (view == nullptr)
        return;

    // Another runtime may have written its own line since; that one stays.
    const auto stillOurs = std::memcmp (view, written.getData(), written.getSize()) == 0;

    // Clearing comes before unlinking because a client that already has the section mapped keeps
    // seeing its memory after the name is gone.
    if (stillOurs)
        std::memset (view, 0, sectionSize);

#if JUCE_WINDOWS
    UnmapViewOfFile (view);
    CloseHandle (mapping);
    mapping = nullptr;
#else
    munmap (view, sectionSize);
    close (fd);
    fd = -1;

    // Unlinking a section that now holds another runtime's line would hide it from new clients.
    if (stillOurs)
        shm_unlink (("/" + sectionName).toRawUTF8());
#endif

    view = nullptr;
    // RuntimePublisher passes a line containing the key, so the copy is wiped before its memory is
    // released, and only after the comparison above.
    secureWipe (written.getData(), written.getSize());
    written.reset();
}
