/*
 * Runs AES-128-CBC through OpenSSL's EVP interface for one key and one direction. The constructor
 * does the key setup and records in valid whether it worked; process() then needs only an initial
 * vector and data, and refuses to run while valid is false. MessageCipher itself just forwards to
 * its Pimpl.
 */
#include "protocol/MessageCipher.h"

#include <openssl/evp.h>

#include <mutex>

/*  One EVP context per direction, set up with the key once; each call only sets the initial vector again.
    EVP_CIPHER_CTX_free cleanses the key schedule.
*/
class MessageCipher::Pimpl
{
public:
    Pimpl (const juce::uint8* key, Direction direction)
        : cipher (EVP_CIPHER_fetch (nullptr, "AES-128-CBC", nullptr))
        , context (EVP_CIPHER_CTX_new())
    {
        const int encrypting = direction == Direction::encryption ? 1 : 0;

        // The key is tested first because OpenSSL takes a null key to mean that the present one
        // stays. With padding off, the output is as long as the input.
        valid = key != nullptr && cipher != nullptr && context != nullptr &&
                EVP_CipherInit_ex2 (context, cipher, key, nullptr, encrypting, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding (context, 0) == 1;
    }

    ~Pimpl()
    {
        EVP_CIPHER_CTX_free (context);
        EVP_CIPHER_free (cipher);
    }

    bool process (const juce::uint8* initialVector, const juce::uint8* in, size_t length, juce::uint8* out)
    {
        if (! valid || length % blockSize != 0 || length > (size_t)std::numeric_limits<int>::max())
            return false;

        // The context holds the chaining state of a run, so threads must take turns.
        const std::lock_guard<std::mutex> lock (mutex);
        int written = 0, finalWritten = 0;

        // The null cipher and key and the -1 keep what the constructor set.
        return EVP_CipherInit_ex2 (context, nullptr, nullptr, initialVector, -1, nullptr) == 1 &&
               EVP_CipherUpdate (context, out, &written, in, (int)length) == 1 &&
               EVP_CipherFinal_ex (context, out + written, &finalWritten) == 1 &&
               (size_t)written + (size_t)finalWritten == length;
    }

    bool valid = false;

private:
    EVP_CIPHER* cipher;
    EVP_CIPHER_CTX* context;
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
