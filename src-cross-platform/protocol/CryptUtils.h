#pragma once

#include "protocol/MacKeyHolder.h"
#include "protocol/MessageCipher.h"

/** The keys of one connection to the calling runtime, and the protection of its messages.

    The 72-byte connection key holds, in order: the AES-128 key for plug-in -> runtime (16 bytes),
    the AES-128 key for runtime -> plug-in (16), the HMAC-SHA1 key for plug-in -> runtime (20) and
    the HMAC-SHA1 key for runtime -> plug-in (20). An object built from the key as published is the
    plug-in's end: it encrypts with the first pair and decrypts with the second. keyForRuntimeSide()
    gives the key an object needs to be the runtime's end.

    A protected message is the AES-128-CBC ciphertext of the padded plain bytes (pad value p, 1..16,
    repeated p times), encrypted from one fixed initial vector, followed by the HMAC-SHA1 of the
    ciphertext. Every message is encrypted from the same vector, so equal plain bytes give equal
    protected bytes; the peer depends on this form.

    AES and HMAC-SHA1 are the platform's (MessageCipher, MessageMac). Padding and its check are done
    here, not by a library padding mode, and only after the MAC has been verified (in constant time),
    so a bad pad is refused without a line of its own and cannot serve as a padding oracle.

    Threading: the two directions share no state, so encryptData() and decryptData() may run at the
    same time on different threads; calls on the same direction are serialised inside its cipher and
    MAC objects.
*/
class CryptUtils
{
public:
    static constexpr int keySize = 72;
    static constexpr int blockSize = MessageCipher::blockSize;
    static constexpr int macSize = MacKeyHolder::macSize;

    /** At most this many bytes are added to the plain bytes: a full pad block and the MAC. */
    static constexpr int maximumOverhead = blockSize + macSize;

    /** Why decryptData() refused a message, in the order in which the checks run. */
    enum class Refusal
    {
        none,
        inactive,     // no valid key was given
        empty,        // zero bytes
        tooShort,     // fewer bytes than a MAC
        macMismatch,  // the MAC does not match the ciphertext
        cipherLength, // ciphertext of 0 bytes or not a multiple of 16
        padding,      // last byte 0 or above 16, or the pad bytes differ from it
        emptyPlain    // only padding: no plain bytes left
    };

    CryptUtils (int keyLength, const void* keyBytes);
    virtual ~CryptUtils();

    bool isActive() const noexcept
    {
        return active;
    }

    /** Protects n plain bytes into out, which must hold n + 36 bytes. Fails when inactive or n is 0. */
    bool encryptData (const juce::uint8* plain, int n, juce::uint8* out, int& outLength) const;

    /** Verifies and decrypts m protected bytes into out, which must hold m bytes. On failure nothing
        useful is left in out and why (when given) says which check refused the message. */
    bool decryptData (const juce::uint8* data, int m, juce::uint8* out, int& outLength, Refusal* why = nullptr) const;

    /** The protected size of n plain bytes: 16 * (n / 16 + 1) + 20. */
    static int protectedSize (int n) noexcept;

    /** The key with the two directions swapped, so the runtime's outgoing keys are the plug-in's
        incoming ones. A key that is not 72 bytes is returned as it is. */
    static juce::MemoryBlock keyForRuntimeSide (const juce::MemoryBlock& key);

    /** A short English description of a refusal, for diagnostics. */
    static juce::String describeRefusal (Refusal why);

private:
    bool active = false;
    std::unique_ptr<MessageCipher> outgoingCipher, incomingCipher;
    MacKeyHolder outgoingMac, incomingMac;

    JUCE_DECLARE_NON_COPYABLE (CryptUtils)
};
