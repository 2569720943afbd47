/*
 * Gets a path's st_mode from stat, following symbolic links; on failure mode stays untouched.
 */
#include "core/FileModeBits.h"

#include <sys/stat.h>

bool FileModeBits::read (const juce::String& path, int& mode)
{
    struct stat status
    {
    };

    if (path.isEmpty() || ::stat (path.toRawUTF8(), &status) != 0)
        return false;

    mode = (int)status.st_mode;
    return true;
}
