#pragma once

/** A four-part version (major.minor.build.revision) as read from an executable's version record or
    parsed from text. A version that cannot be read or parsed is all zeros and invalid.
*/
struct FileVersion
{
    int major = 0, minor = 0, build = 0, revision = 0;
    bool valid = false;

    /** The validity rule every producer applies: a positive major number and no negative part. */
    static bool partsAreValid (int major, int minor, int build, int revision) noexcept
    {
        return major > 0 && minor >= 0 && build >= 0 && revision >= 0;
    }
};
