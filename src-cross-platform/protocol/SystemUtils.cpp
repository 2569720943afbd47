#include "protocol/SystemUtils.h"
#include "protocol/EmbeddedFileVersion.h"
#include "diagnostics/Log.h"
#include "diagnostics/OsIdentity.h"

#include <climits>
#include <cstring>

//==============================================================================
// The parts that are the same on every system. The system-specific halves live in
// win/system/SystemUtilsWin32.cpp and posix/system/SystemUtilsPosix.cpp.

juce::String SystemUtils::getCommonDirectory()
{
    const auto separator = juce::File::getSeparatorString();
    return juce::File (getModuleDirectory()).getParentDirectory().getFullPathName() + separator + commonFolderName +
           separator;
}

juce::String SystemUtils::textOfUtf16Units (const void* littleEndianUnits, size_t maximumUnits)
{
    // Copied into a zero-terminated buffer first: JUCE's UTF-16 reader bounds a text by characters, not
    // code units, and looks one unit ahead after a high surrogate.
    const auto* bytes = static_cast<const juce::uint8*> (littleEndianUnits);
    juce::HeapBlock<juce::CharPointer_UTF16::CharType> units (maximumUnits + 1, true);

    for (size_t i = 0; i < maximumUnits; ++i)
    {
        const auto unit = (juce::CharPointer_UTF16::CharType)juce::ByteOrder::littleEndianShort (bytes + i * 2);

        if (unit == 0)
            break;

        units[i] = unit;
    }

    return juce::String (juce::CharPointer_UTF16 (units.get()));
}

juce::String SystemUtils::getRuntimeExeName()
{
#if JUCE_WINDOWS
    return "HalcyraVideoCalling.exe";
#else
    return "HalcyraVideoCalling";
#endif
}

juce::String SystemUtils::getProxyExeName()
{
#if JUCE_WINDOWS
    return "HalcyraVideoCallingProxy.exe";
#else
    return "HalcyraVideoCallingProxy";
#endif
}

juce::String SystemUtils::getRuntimeExePath()
{
    return getModuleDirectory() + juce::File::getSeparatorString() + getRuntimeExeName();
}

juce::String SystemUtils::getProxyExePath()
{
    return getModuleDirectory() + juce::File::getSeparatorString() + getProxyExeName();
}

//==============================================================================
juce::String SystemUtils::readFirstLine (const juce::String& path)
{
    constexpr int maximumLength = 255;

    if (path.isEmpty())
        return {};

    juce::FileInputStream in { juce::File (path) };

    if (in.failedToOpen())
        return {};

    // Text-mode reading of 8-bit text: each byte is one character, and CR LF reads as a single LF.
    juce::juce_wchar line[maximumLength + 1] = {};
    int length = 0;

    while (length < maximumLength && ! in.isExhausted())
    {
        auto c = (juce::juce_wchar) (juce::uint8)in.readByte();

        if (c == '\r' && ! in.isExhausted())
        {
            const auto next = (juce::juce_wchar) (juce::uint8)in.readByte();

            if (next == '\n')
                break;

            in.setPosition (in.getPosition() - 1);
        }

        if (c == '\n' || c == 0)
            break;

        line[length++] = c;
    }

    return juce::String (juce::CharPointer_UTF32 (line));
}

//==============================================================================
juce::String SystemUtils::quoteCommandLineArgument (const juce::String& argument)
{
    if (argument.isNotEmpty() && ! argument.containsAnyOf (" \t\n\v\""))
        return argument;

    // The C runtime's parser: 2n backslashes before a quote give n backslashes and end or start
    // quoting, 2n + 1 give n backslashes and a literal quote; backslashes elsewhere are literal.
    juce::String quoted ("\"");
    int pendingBackslashes = 0;

    for (auto p = argument.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c == '\\')
        {
            ++pendingBackslashes;
            continue;
        }

        if (c == '"')
            quoted << juce::String::repeatedString ("\\", pendingBackslashes * 2 + 1);
        else
            quoted << juce::String::repeatedString ("\\", pendingBackslashes);

        quoted << juce::String::charToString (c);
        pendingBackslashes = 0;
    }

    // Trailing backslashes are doubled so that they do not escape the closing quote.
    quoted << juce::String::repeatedString ("\\", pendingBackslashes * 2) << "\"";
    return quoted;
}

juce::String SystemUtils::buildCommandLine (const juce::String& path, const juce::StringArray& arguments)
{
    juce::StringArray quoted;

    for (auto& argument : arguments)
        quoted.add (quoteCommandLineArgument (argument));

    return "\"" + path + "\" " + quoted.joinIntoString (" ");
}

//==============================================================================
namespace
{
bool isVersionSeparator (juce::juce_wchar c) noexcept
{
    return c == '.' || c == ',';
}

// The classic decimal text-to-integer reading: leading white space and a sign, then digits up to
// the first other character; 0 without digits. Out-of-range values are clamped.
int readDecimal (juce::String::CharPointerType p) noexcept
{
    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;

    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }

    juce::int64 value = 0;

    for (; juce::CharacterFunctions::isDigit (*p); ++p)
    {
        value = value * 10 + (*p - '0');

        if (value > (juce::int64)INT_MAX + 1)
            value = (juce::int64)INT_MAX + 1;
    }

    if (negative)
        return (int)juce::jmax ((juce::int64)INT_MIN, -value);

    return (int)juce::jmin ((juce::int64)INT_MAX, value);
}

/** Moves past the next separator; false (and unchanged) when there is none. */
bool skipPastSeparator (juce::String::CharPointerType& p) noexcept
{
    for (auto q = p; ! q.isEmpty(); ++q)
    {
        if (isVersionSeparator (*q))
        {
            p = q + 1;
            return true;
        }
    }

    return false;
}
} // namespace

FileVersion SystemUtils::parseVersion (const juce::String& text)
{
    FileVersion version;
    const auto trimmed = text.trim();
    auto p = trimmed.getCharPointer();

    // readDecimal stops at the separator by itself, so each piece is read in place.
    auto piece = p;

    if (! skipPastSeparator (p))
        return version;

    version.major = readDecimal (piece);
    piece = p;

    if (! skipPastSeparator (p))
        return version;

    version.minor = readDecimal (piece);
    piece = p;

    if (! skipPastSeparator (p))
        return version;

    version.build = readDecimal (piece);
    version.revision = readDecimal (p); // the whole rest: "1.2.3.4.5" gives 4
    version.valid = FileVersion::partsAreValid (version.major, version.minor, version.build, version.revision);
    return version;
}

bool SystemUtils::versionsEqual (const FileVersion& a, const FileVersion& b) noexcept
{
    return a.major == b.major && a.minor == b.minor && a.build == b.build && a.revision == b.revision;
}

juce::String SystemUtils::versionToString (const FileVersion& version, const juce::String& separator)
{
    return juce::String (version.major) + separator + juce::String (version.minor) + separator +
           juce::String (version.build) + separator + juce::String (version.revision);
}

//==============================================================================
FileVersion SystemUtils::versionFromFixedFileInfo (const void* record52) noexcept
{
    const auto* bytes = static_cast<const juce::uint8*> (record52);

    if (juce::ByteOrder::littleEndianInt (bytes) != EmbeddedFileVersion::signature ||
        juce::ByteOrder::littleEndianInt (bytes + 4) != EmbeddedFileVersion::structureVersion)
        return {};

    return versionFromWords (juce::ByteOrder::littleEndianInt (bytes + 8),
                             juce::ByteOrder::littleEndianInt (bytes + 12));
}

FileVersion SystemUtils::versionFromWords (juce::uint32 high, juce::uint32 low) noexcept
{
    FileVersion version;
    version.major = (int)(high >> 16);
    version.minor = (int)(high & 0xffffu);
    version.build = (int)(low >> 16);
    version.revision = (int)(low & 0xffffu);
    version.valid = FileVersion::partsAreValid (version.major, version.minor, version.build, version.revision);
    return version;
}

FileVersion SystemUtils::findFixedFileInfo (const void* data, size_t size) noexcept
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    constexpr auto recordSize = (size_t)EmbeddedFileVersion::recordSize;

    if (bytes == nullptr || size < recordSize)
        return {};

    // The signature's first byte in little-endian order is 0xBD; the full check follows.
    for (const auto* p = bytes; p <= bytes + (size - recordSize); ++p)
    {
        p = static_cast<const juce::uint8*> (std::memchr (p, 0xBD, (size_t)(bytes + (size - recordSize) - p) + 1));

        if (p == nullptr)
            break;

        if (juce::ByteOrder::littleEndianInt (p) == EmbeddedFileVersion::signature &&
            juce::ByteOrder::littleEndianInt (p + 4) == EmbeddedFileVersion::structureVersion)
            return versionFromFixedFileInfo (p);
    }

    return {};
}

//==============================================================================
juce::String SystemUtils::portFileDistrust (const juce::String& path, int processId)
{
    const auto fileOwner = getFileOwnerSID (path);

    if (fileOwner.isEmpty())
        return "its owner cannot be read";

    if (! isTrustedOwnerSID (fileOwner))
        return "it belongs to " + fileOwner + ", not to this user";

    // A line naming no live process is harmless: the liveness check refuses it anyway.
    const auto processUser = processId > 0 ? getProcessUserSID (processId) : juce::String();

    if (processUser == "<unknown>")
        return "the user of process " + juce::String (processId) + " cannot be read";

    if (processUser.isNotEmpty() && processUser != getProcessUserSID ((int)currentOsProcessId()))
        return "process " + juce::String (processId) + " runs as " + processUser + ", not as this user";

    return {};
}

juce::String SystemUtils::readTrustedPortFile (const juce::String& path)
{
    const auto line = readFirstLine (path);

    if (line.isEmpty())
        return {};

    const auto distrust = portFileDistrust (path, readDecimal (line.getCharPointer()));

    if (distrust.isEmpty())
        return line;

    HY_LOG_ERROR ("Ignoring the port file " + path + ": " + distrust);
    return {};
}
