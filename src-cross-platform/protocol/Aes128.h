#pragma once

#include <juce_core/juce_core.h>

/** One AES-128 key schedule (FIPS-197), for one direction only.

    The block functions use the usual table-driven form: four precomputed 32-bit tables for the
    encryption rounds and four for the decryption rounds, built at compile time. A decryption
    schedule is the "equivalent inverse cipher" schedule, so both directions run the same shape of
    round. After construction the object is only read, so one schedule may be used from several
    threads at once.
*/
class Aes128
{
public:
    static constexpr int blockSize = 16;
    static constexpr int keySize = 16;
    static constexpr int rounds = 10;
    static constexpr int scheduleWords = 4 * (rounds + 1);

    enum class Direction
    {
        encryption,
        decryption
    };

    /** Expands the 16 key bytes into the schedule for the given direction. */
    Aes128 (const juce::uint8* key, Direction direction) noexcept;
    ~Aes128();

    Direction getDirection() const noexcept
    {
        return direction;
    }

    /** Encrypts one 16-byte block; needs an encryption schedule. in and out may be the same block. */
    void encryptBlock (const juce::uint8* in, juce::uint8* out) const noexcept;

    /** Decrypts one 16-byte block; needs a decryption schedule. in and out may be the same block. */
    void decryptBlock (const juce::uint8* in, juce::uint8* out) const noexcept;

    /** Word i of the schedule (FIPS-197 w[i] for an encryption schedule), for checking the expansion. */
    juce::uint32 getScheduleWord (int index) const noexcept;

private:
    std::array<juce::uint32, scheduleWords> schedule;
    Direction direction;

    JUCE_DECLARE_NON_COPYABLE (Aes128)
};
