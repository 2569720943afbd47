#include "protocol/CryptUtils.h"
#include "protocol/SecureWipe.h"
#include "diagnostics/Log.h"

namespace
{
/*  The CBC initial vector of every message in both directions: the ASCII text "Halcyra RPC IV 1".
    It is part of the wire protocol (a runtime must use the same bytes), not a secret, and is never
    sent. Changing it breaks every existing runtime.
*/
constexpr juce::uint8 fixedInitialVector[MessageCipher::blockSize] = { 0x48, 0x61, 0x6c, 0x63, 0x79, 0x72, 0x61, 0x20,
                                                                       0x52, 0x50, 0x43, 0x20, 0x49, 0x56, 0x20, 0x31 };

constexpr int outgoingCipherKeyOffset = 0;
constexpr int incomingCipherKeyOffset = 16;
constexpr int outgoingMacKeyOffset = 32;
constexpr int incomingMacKeyOffset = 52;
constexpr int macKeySize = 20;
} // namespace

CryptUtils::CryptUtils (int keyLength, const void* keyBytes)
{
    if (keyLength != keySize || keyBytes == nullptr)
    {
        HY_LOG_TRACE ("CryptUtils: couldn't activate. Invalid key size =" + juce::String (keyLength));
        return;
    }

    auto* key = static_cast<const juce::uint8*> (keyBytes);

    outgoingCipher =
        std::make_unique<MessageCipher> (key + outgoingCipherKeyOffset, MessageCipher::Direction::encryption);
    incomingCipher =
        std::make_unique<MessageCipher> (key + incomingCipherKeyOffset, MessageCipher::Direction::decryption);

    active = outgoingCipher->isValid() && incomingCipher->isValid() &&
             outgoingMac.setKey (key + outgoingMacKeyOffset, macKeySize) &&
             incomingMac.setKey (key + incomingMacKeyOffset, macKeySize);

    if (! active)
        HY_LOG_ERROR ("CryptUtils: couldn't activate. The system's AES-128-CBC or HMAC-SHA1 is not available");
}

CryptUtils::~CryptUtils() = default;

int CryptUtils::protectedSize (int n) noexcept
{
    return blockSize * (n / blockSize + 1) + macSize;
}

bool CryptUtils::encryptData (const juce::uint8* plain, int n, juce::uint8* out, int& outLength) const
{
    if (! active || n <= 0 || n > std::numeric_limits<int>::max() - maximumOverhead || plain == nullptr ||
        out == nullptr)
        return false;

    const auto pad = blockSize - n % blockSize;
    const auto cipherLength = n + pad;

    // Pad in the output buffer and encrypt there in place, so no copy of the plain bytes is left elsewhere.
    std::memmove (out, plain, (size_t)n);
    std::memset (out + n, pad, (size_t)pad);

    if (! outgoingCipher->process (fixedInitialVector, out, (size_t)cipherLength, out) ||
        ! outgoingMac.computeMac (out, (size_t)cipherLength, out + cipherLength))
    {
        secureWipe (out, (size_t)cipherLength);
        HY_LOG_ERROR ("CryptUtils: the system's cryptography failed to protect a message");
        return false;
    }

    outLength = cipherLength + macSize;
    return true;
}

bool CryptUtils::decryptData (const juce::uint8* data, int m, juce::uint8* out, int& outLength, Refusal* why) const
{
    auto refuse = [why] (Refusal reason)
    {
        if (why != nullptr)
            *why = reason;

        return false;
    };

    if (! active)
        return refuse (Refusal::inactive);

    if (m == 0)
        return refuse (Refusal::empty);

    if (m < macSize || data == nullptr || out == nullptr)
        return refuse (Refusal::tooShort);

    const auto cipherLength = m - macSize;

    if (! incomingMac.verifyMac (data, (size_t)cipherLength, data + cipherLength))
    {
        HY_LOG_TRACE ("MAC error");
        return refuse (Refusal::macMismatch);
    }

    if (cipherLength == 0 || cipherLength % blockSize != 0)
        return refuse (Refusal::cipherLength);

    if (! incomingCipher->process (fixedInitialVector, data, (size_t)cipherLength, out))
    {
        // Not the peer's fault and no rule of the protocol: the message is refused like a bad pad.
        secureWipe (out, (size_t)cipherLength);
        HY_LOG_ERROR ("CryptUtils: the system's cryptography failed to decrypt a message");
        return refuse (Refusal::padding);
    }

    // The MAC has already been checked, so these checks cannot serve as a padding oracle. The pad value's
    // range is checked first, then each of the last pad bytes (all of them, the farthest included).
    const int pad = out[cipherLength - 1];
    bool padValid = pad >= 1 && pad <= blockSize;

    for (int i = 1; padValid && i <= pad; ++i)
        padValid = out[cipherLength - i] == pad;

    if (! padValid)
    {
        secureWipe (out, (size_t)cipherLength);
        return refuse (Refusal::padding);
    }

    const auto plainLength = cipherLength - pad;

    if (plainLength == 0)
    {
        secureWipe (out, (size_t)cipherLength);
        return refuse (Refusal::emptyPlain);
    }

    std::memset (out + plainLength, 0, (size_t)pad);
    outLength = plainLength;

    if (why != nullptr)
        *why = Refusal::none;

    return true;
}

juce::MemoryBlock CryptUtils::keyForRuntimeSide (const juce::MemoryBlock& key)
{
    if (key.getSize() != (size_t)keySize)
        return key;

    juce::MemoryBlock swapped (key);
    auto* bytes = static_cast<juce::uint8*> (swapped.getData());
    std::swap_ranges (bytes + outgoingCipherKeyOffset, bytes + incomingCipherKeyOffset,
                      bytes + incomingCipherKeyOffset);
    std::swap_ranges (bytes + outgoingMacKeyOffset, bytes + incomingMacKeyOffset, bytes + incomingMacKeyOffset);
    return swapped;
}

juce::String CryptUtils::describeRefusal (Refusal why)
{
    switch (why)
    {
        case Refusal::none:
            return "accepted";
        case Refusal::inactive:
            return "no valid connection key (the key must be exactly 72 bytes)";
        case Refusal::empty:
            return "the protected message is empty";
        case Refusal::tooShort:
            return "the protected message is shorter than its 20-byte MAC";
        case Refusal::macMismatch:
            return "MAC mismatch: the message was altered, or protected with other keys or for the other direction";
        case Refusal::cipherLength:
            return "the ciphertext length is 0 or not a multiple of 16";
        case Refusal::padding:
            return "bad padding: the last plain byte is 0 or above 16, or the pad bytes differ from it";
        case Refusal::emptyPlain:
            return "the message holds only padding, no plain bytes";
    }

    return "unknown refusal";
}
