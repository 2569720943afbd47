#include "core/FileModeBits.h"

#include <sys/stat.h>
#include <sys/types.h>

bool FileModeBits::read (const juce::String& path, int& mode)
{
    // The wide form, so that any path the system accepts can be examined. The C runtime copies the
    // owner's bits into the group and other digits, so a writable file reads as 777 and a read-only
    // one as 555.
    struct _stat64 status
    {
    };

    if (path.isEmpty() || ::_wstat64 (path.toWideCharPointer(), &status) != 0)
        return false;

    mode = (int)status.st_mode;
    return true;
}
