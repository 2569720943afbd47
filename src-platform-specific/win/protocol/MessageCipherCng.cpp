#include "protocol/MessageCipher.h"
#include "protocol/SecureWipe.h"

#include <windows.h>
#include <bcrypt.h>

#include <mutex>

/*  A CNG AES provider in CBC chaining mode and one symmetric key prepared from the key bytes. Each call
    works on a duplicate of the prepared key (BCryptDuplicateKey), so that no chaining state carries over
    from one message to the next: Wine's CNG keeps the running chain inside the key and restarts it only
    when it is given a vector other than the last one, and here every message starts from the same vector.
    Both key objects (the expanded schedule) live in memory owned here and are wiped after their keys are
    destroyed. Calls pass no padding flag: whole blocks only. CNG overwrites the vector it is given with
    the last ciphertext block, so each call passes a copy.
*/
class MessageCipher::Pimpl
{
public:
    Pimpl (const juce::uint8* key, Direction d)
        : encrypting (d == Direction::encryption)
    {
        if (key == nullptr ||
            ! BCRYPT_SUCCESS (BCryptOpenAlgorithmProvider (&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0)))
            return;

        DWORD objectLength = 0;
        ULONG got = 0;

        if (! BCRYPT_SUCCESS (BCryptSetProperty (algorithm, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CBC,
                                                 (ULONG)sizeof (BCRYPT_CHAIN_MODE_CBC), 0)) ||
            ! BCRYPT_SUCCESS (BCryptGetProperty (algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength,
                                                 (ULONG)sizeof (objectLength), &got, 0)))
            return;

        keyObjectSize = objectLength;
        preparedObject.calloc (keyObjectSize);
        workObject.calloc (keyObjectSize);

        valid = BCRYPT_SUCCESS (BCryptGenerateSymmetricKey (algorithm, &prepared, preparedObject.get(), objectLength,
                                                            const_cast<PUCHAR> (key), (ULONG)keySize, 0));

        // One block at once, so that a cipher the system cannot run (Wine without its GnuTLS, which it loads
        // only at the first block) shows here, where CryptUtils reports it, not at the first message.
        UCHAR block[blockSize] = {};
        valid = valid && process (block, block, sizeof (block), block);
        secureWipe (block, sizeof (block));
    }

    ~Pimpl()
    {
        if (prepared != nullptr)
            BCryptDestroyKey (prepared);

        if (preparedObject != nullptr)
            secureWipe (preparedObject.get(), keyObjectSize);

        if (algorithm != nullptr)
            BCryptCloseAlgorithmProvider (algorithm, 0);
    }

    bool process (const juce::uint8* initialVector, const juce::uint8* in, size_t length, juce::uint8* out)
    {
        if (! valid || length % blockSize != 0 || length > (size_t)std::numeric_limits<ULONG>::max())
            return false;

        UCHAR chain[blockSize];
        std::memcpy (chain, initialVector, sizeof (chain));
        ULONG written = 0;
        auto* input = const_cast<PUCHAR> (in);

        const std::lock_guard<std::mutex> lock (mutex);
        BCRYPT_KEY_HANDLE work = nullptr;

        if (! BCRYPT_SUCCESS (BCryptDuplicateKey (prepared, &work, workObject.get(), (ULONG)keyObjectSize, 0)))
            return false;

        const auto status = encrypting ? BCryptEncrypt (work, input, (ULONG)length, nullptr, chain, blockSize, out,
                                                        (ULONG)length, &written, 0)
                                       : BCryptDecrypt (work, input, (ULONG)length, nullptr, chain, blockSize, out,
                                                        (ULONG)length, &written, 0);

        BCryptDestroyKey (work);
        secureWipe (workObject.get(), keyObjectSize);
        return BCRYPT_SUCCESS (status) && written == (ULONG)length;
    }

    bool valid = false;

private:
    const bool encrypting;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE prepared = nullptr;
    juce::HeapBlock<UCHAR> preparedObject, workObject;
    size_t keyObjectSize = 0;
    std::mutex mutex;
};

MessageCipher::MessageCipher (const juce::uint8* key, Direction d)
    : pimpl (std::make_unique<Pimpl> (key, d))
    , direction (d)
{
}

MessageCipher::~MessageCipher() = default;

bool MessageCipher::isValid() const noexcept
{
    return pimpl->valid;
}

bool MessageCipher::process (const juce::uint8* initialVector, const juce::uint8* in, size_t length,
                             juce::uint8* out) const noexcept
{
    return pimpl->process (initialVector, in, length, out);
}
