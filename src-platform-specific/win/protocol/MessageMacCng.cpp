#include "protocol/MessageMac.h"
#include "protocol/SecureWipe.h"

#include <windows.h>
#include <bcrypt.h>

#include <mutex>

/*  A CNG SHA-1 provider opened for HMAC and one hash object prepared with the key. Each MAC is computed on
    a duplicate of the prepared object (BCryptDuplicateHash, available on every CNG version, unlike reusable
    hash objects), held in a second buffer owned here. Both buffers hold key-dependent state and are wiped
    when their hash objects are destroyed.
*/
class MessageMac::Pimpl
{
public:
    Pimpl (const void* key, size_t keySize)
    {
        // HMAC pads a short key with zeros to the block, so the empty key is the same key as one zero byte;
        // the library is given the latter, as it may refuse an empty one.
        static const UCHAR zero = 0;

        if (keySize == 0)
        {
            key = &zero;
            keySize = 1;
        }

        if (key == nullptr || keySize > (size_t)std::numeric_limits<ULONG>::max() ||
            ! BCRYPT_SUCCESS (
                BCryptOpenAlgorithmProvider (&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)))
            return;

        DWORD objectLength = 0, hashLength = 0;
        ULONG got = 0;

        if (! BCRYPT_SUCCESS (BCryptGetProperty (algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength,
                                                 (ULONG)sizeof (objectLength), &got, 0)) ||
            ! BCRYPT_SUCCESS (BCryptGetProperty (algorithm, BCRYPT_HASH_LENGTH, (PUCHAR)&hashLength,
                                                 (ULONG)sizeof (hashLength), &got, 0)) ||
            hashLength != (DWORD)macSize)
            return;

        objectSize = objectLength;
        preparedObject.calloc (objectSize);
        workObject.calloc (objectSize);

        valid = BCRYPT_SUCCESS (BCryptCreateHash (algorithm, &prepared, preparedObject.get(), objectLength,
                                                  static_cast<PUCHAR> (const_cast<void*> (key)), (ULONG)keySize, 0));
    }

    ~Pimpl()
    {
        if (prepared != nullptr)
            BCryptDestroyHash (prepared);

        if (preparedObject != nullptr)
            secureWipe (preparedObject.get(), objectSize);

        if (algorithm != nullptr)
            BCryptCloseAlgorithmProvider (algorithm, 0);
    }

    bool compute (const void* data, size_t size, juce::uint8* out)
    {
        if (! valid || size > (size_t)std::numeric_limits<ULONG>::max())
            return false;

        const std::lock_guard<std::mutex> lock (mutex);
        BCRYPT_HASH_HANDLE work = nullptr;

        if (! BCRYPT_SUCCESS (BCryptDuplicateHash (prepared, &work, workObject.get(), (ULONG)objectSize, 0)))
            return false;

        const auto ok =
            BCRYPT_SUCCESS (BCryptHashData (work, static_cast<PUCHAR> (const_cast<void*> (data)), (ULONG)size, 0)) &&
            BCRYPT_SUCCESS (BCryptFinishHash (work, out, (ULONG)macSize, 0));

        BCryptDestroyHash (work);
        secureWipe (workObject.get(), objectSize);
        return ok;
    }

    bool valid = false;

private:
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE prepared = nullptr;
    juce::HeapBlock<UCHAR> preparedObject, workObject;
    size_t objectSize = 0;
    std::mutex mutex;
};

MessageMac::MessageMac (const void* key, size_t keySize)
    : pimpl (std::make_unique<Pimpl> (key, keySize))
{
}

MessageMac::~MessageMac() = default;

bool MessageMac::isValid() const noexcept
{
    return pimpl->valid;
}

bool MessageMac::compute (const void* data, size_t size, juce::uint8* mac) const noexcept
{
    return pimpl->compute (data, size, mac);
}
