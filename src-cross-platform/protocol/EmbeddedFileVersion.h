#pragma once

#include <array>
#include <cstdint>

/** A program built for a platform without version resources embeds its file version as a
    VS_FIXEDFILEINFO-shaped record (13 little-endian 32-bit words, 52 bytes), which
    SystemUtils::getFileVersion finds by scanning the executable file:

        HY_EMBED_FILE_VERSION (2, 0, 0, 447);   // at namespace scope in one source file of the program

    Windows builds carry a real VERSIONINFO resource instead, so there the macro expands to nothing.
*/
namespace EmbeddedFileVersion
{
static constexpr std::uint32_t signature = 0xFEEF04BDu;
static constexpr std::uint32_t structureVersion = 0x00010000u;
static constexpr int recordWords = 13;
static constexpr int recordSize = recordWords * 4;

/** The record's words, in VS_FIXEDFILEINFO order (file and product versions both set). */
constexpr std::array<std::uint32_t, recordWords> makeRecord (int major, int minor, int build, int revision)
{
    const auto high = ((std::uint32_t)major << 16) | ((std::uint32_t)minor & 0xffffu);
    const auto low = ((std::uint32_t)build << 16) | ((std::uint32_t)revision & 0xffffu);

    return { signature,   structureVersion,
             high,
             low, // file version
             high,
             low,               // product version
             0x3fu,             // file flags mask
             0u,                // file flags
             0x00040004u,       // file OS: VOS_NT_WINDOWS32, the value Windows tools write
             0x00000001u,       // file type: VFT_APP
             0u,                // file subtype
             0u,          0u }; // file date
}
} // namespace EmbeddedFileVersion

#if defined(_WIN32)
#define HY_EMBED_FILE_VERSION(major, minor, build, revision) static_assert (true, "")
#else
// "used" keeps the otherwise unreferenced record in the executable. The words are stored in the
// target's byte order, which must be little-endian like the record the reader looks for.
#define HY_EMBED_FILE_VERSION(major, minor, build, revision)                                                           \
    [[gnu::used]] alignas (4) static constexpr std::array<std::uint32_t, 13> hyEmbeddedFileVersion =                   \
        EmbeddedFileVersion::makeRecord (major, minor, build, revision)
#endif
