#include "protocol/MessageMac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <mutex>

/*  One EVP_MAC context holding the key; each call starts it again from the prepared key (init without a
    key). EVP_MAC_CTX_free cleanses the key and the prepared states.
*/
class MessageMac::Pimpl
{
public:
    Pimpl (const void* key, size_t keySize)
        : mac (EVP_MAC_fetch (nullptr, "HMAC", nullptr))
        , context (mac != nullptr ? EVP_MAC_CTX_new (mac) : nullptr)
    {
        // HMAC pads a short key with zeros to the block, so the empty key is the same key as one zero byte;
        // the library is given the latter, as it may refuse an empty one.
        static const juce::uint8 zero = 0;

        if (keySize == 0)
        {
            key = &zero;
            keySize = 1;
        }

        char digest[] = "SHA1";
        const OSSL_PARAM params[] = { OSSL_PARAM_construct_utf8_string (OSSL_MAC_PARAM_DIGEST, digest, 0),
                                      OSSL_PARAM_construct_end() };

        valid = key != nullptr && context != nullptr &&
                EVP_MAC_init (context, static_cast<const unsigned char*> (key), keySize, params) == 1 &&
                EVP_MAC_CTX_get_mac_size (context) == (size_t)macSize;
    }

    ~Pimpl()
    {
        EVP_MAC_CTX_free (context);
        EVP_MAC_free (mac);
    }

    bool compute (const void* data, size_t size, juce::uint8* out)
    {
        if (! valid)
            return false;

        const std::lock_guard<std::mutex> lock (mutex);
        size_t written = 0;

        return EVP_MAC_init (context, nullptr, 0, nullptr) == 1 &&
               EVP_MAC_update (context, static_cast<const unsigned char*> (data), size) == 1 &&
               EVP_MAC_final (context, out, &written, (size_t)macSize) == 1 && written == (size_t)macSize;
    }

    bool valid = false;

private:
    EVP_MAC* mac;
    EVP_MAC_CTX* context;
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
