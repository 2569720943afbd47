// The cost of one message on the link, side by side with OpenSSL in the same run:
//   Codec*     text -> frame and frame -> text through MessageCodec (byte form, protection, frame);
//   CryptUtils* the protection alone, on the plain bytes of the same messages;
//   OpenSsl*   AES-128-CBC plus HMAC-SHA1 over the same plain bytes (EVP, keys set up once).
// The sizes are those of the plain bytes (the Base64 byte form): 256 bytes and 4 KiB.
// Each of ours runs right before its OpenSSL counterpart of the same size, five times each, so that a change
// in the machine's load hits both alike; after the table the program prints ours / OpenSSL ratios of the
// median CPU times (on a shared machine the real time also counts the time the program was not running),
// the two headline figures (protect 256 B, verify + decrypt 4 KiB) first.

#include "protocol/MessageBytes.h"
#include "protocol/MessageCodec.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <utility>
#include <vector>
#include <string>

namespace
{
const juce::uint8 wireIv[16] = { 'H', 'a', 'l', 'c', 'y', 'r', 'a', ' ', 'R', 'P', 'C', ' ', 'I', 'V', ' ', '1' };

juce::MemoryBlock benchKey()
{
    juce::MemoryBlock key ((size_t)CryptUtils::keySize);
    juce::Random (42).fillBitsRandomly (key.getData(), key.getSize());
    return key;
}

/** A text whose byte form is exactly plainSize bytes (plainSize a multiple of 4 and of 16 / 3 * 4...). */
juce::String messageText (int plainSize)
{
    // 3 UTF-16 units -> 6 bytes -> 8 Base64 characters.
    const auto units = plainSize / 8 * 3;
    juce::String text = "OnCallQuality [string:";
    juce::Random random (plainSize);

    while (text.length() < units - 1)
        text << juce::String::charToString ((juce::juce_wchar) ('a' + random.nextInt (26)));

    return text + "]";
}

struct Fixture
{
    Fixture()
        : key (benchKey())
        , runtimeKey (CryptUtils::keyForRuntimeSide (key))
        , plugin ((int)key.getSize(), key.getData())
        , runtime ((int)runtimeKey.getSize(), runtimeKey.getData())
        , pluginCodec (plugin)
        , runtimeCodec (runtime)
    {
    }

    static Fixture& get()
    {
        static Fixture fixture;
        return fixture;
    }

    juce::MemoryBlock key, runtimeKey;
    CryptUtils plugin, runtime;
    MessageCodec pluginCodec, runtimeCodec;
};

void codecTextToFrame (benchmark::State& state)
{
    auto& f = Fixture::get();
    const auto text = messageText ((int)state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (f.pluginCodec.makeFrame (text));

    state.SetBytesProcessed ((int64_t)state.iterations() * state.range (0));
}

void codecFrameToText (benchmark::State& state)
{
    auto& f = Fixture::get();
    const auto text = messageText ((int)state.range (0));
    const auto frame = f.pluginCodec.makeFrame (text);
    juce::String received;

    for (auto _ : state)
    {
        if (! f.runtimeCodec.readFrame (frame.getData(), frame.getSize(), received))
            state.SkipWithError ("frame refused");

        benchmark::DoNotOptimize (received);
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * state.range (0));
}

void cryptUtilsEncrypt (benchmark::State& state)
{
    auto& f = Fixture::get();
    const auto plain = encodeMessageBytes (messageText ((int)state.range (0)));
    std::vector<juce::uint8> out (plain.getSize() + 40);
    int length = 0;

    for (auto _ : state)
    {
        f.plugin.encryptData (static_cast<const juce::uint8*> (plain.getData()), (int)plain.getSize(), out.data(),
                              length);
        benchmark::DoNotOptimize (out.data());
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * state.range (0));
}

void cryptUtilsDecrypt (benchmark::State& state)
{
    auto& f = Fixture::get();
    const auto plain = encodeMessageBytes (messageText ((int)state.range (0)));
    std::vector<juce::uint8> message (plain.getSize() + 40), out (plain.getSize() + 40);
    int length = 0;
    f.plugin.encryptData (static_cast<const juce::uint8*> (plain.getData()), (int)plain.getSize(), message.data(),
                          length);

    for (auto _ : state)
    {
        int plainLength = 0;

        if (! f.runtime.decryptData (message.data(), length, out.data(), plainLength))
            state.SkipWithError ("message refused");

        benchmark::DoNotOptimize (out.data());
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * state.range (0));
}

/** OpenSSL set up once per direction, as a long-lived connection would: cipher key and MAC key fixed. */
struct OpenSslDirection
{
    OpenSslDirection (const juce::uint8* cipherKey, const juce::uint8* macKey, bool encrypting)
    {
        cipher = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex (cipher, EVP_aes_128_cbc(), nullptr, cipherKey, wireIv, encrypting ? 1 : 0);

        mac = EVP_MAC_fetch (nullptr, "HMAC", nullptr);
        macContext = EVP_MAC_CTX_new (mac);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = { OSSL_PARAM_construct_utf8_string (OSSL_MAC_PARAM_DIGEST, digest, 0),
                                      OSSL_PARAM_construct_end() };
        EVP_MAC_init (macContext, macKey, 20, params);
    }

    ~OpenSslDirection()
    {
        EVP_MAC_CTX_free (macContext);
        EVP_MAC_free (mac);
        EVP_CIPHER_CTX_free (cipher);
    }

    void computeMac (const juce::uint8* data, size_t size, juce::uint8* out)
    {
        size_t length = 0;
        EVP_MAC_init (macContext, nullptr, 0, nullptr); // same key, fresh state
        EVP_MAC_update (macContext, data, size);
        EVP_MAC_final (macContext, out, &length, 20);
    }

    int encrypt (const juce::uint8* plain, int n, juce::uint8* out)
    {
        int length = 0, finalLength = 0;
        EVP_CipherInit_ex (cipher, nullptr, nullptr, nullptr, wireIv, 1);
        EVP_CipherUpdate (cipher, out, &length, plain, n);
        EVP_CipherFinal_ex (cipher, out + length, &finalLength);
        const auto cipherLength = length + finalLength;
        computeMac (out, (size_t)cipherLength, out + cipherLength);
        return cipherLength + 20;
    }

    int decrypt (const juce::uint8* data, int m, juce::uint8* out)
    {
        juce::uint8 expected[20];
        computeMac (data, (size_t)m - 20, expected);

        if (CRYPTO_memcmp (expected, data + m - 20, 20) != 0)
            return -1;

        int length = 0, finalLength = 0;
        EVP_CipherInit_ex (cipher, nullptr, nullptr, nullptr, wireIv, 0);
        EVP_CipherUpdate (cipher, out, &length, data, m - 20);

        if (EVP_CipherFinal_ex (cipher, out + length, &finalLength) != 1)
            return -1;

        return length + finalLength;
    }

    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* macContext = nullptr;
};

void openSslEncrypt (benchmark::State& state)
{
    const auto key = benchKey();
    auto* k = static_cast<const juce::uint8*> (key.getData());
    OpenSslDirection sender (k, k + 32, true);
    const auto plain = encodeMessageBytes (messageText ((int)state.range (0)));
    std::vector<juce::uint8> out (plain.getSize() + 40);

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (
            sender.encrypt (static_cast<const juce::uint8*> (plain.getData()), (int)plain.getSize(), out.data()));
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * state.range (0));
}

void openSslDecrypt (benchmark::State& state)
{
    const auto key = benchKey();
    auto* k = static_cast<const juce::uint8*> (key.getData());
    OpenSslDirection sender (k, k + 32, true), receiver (k, k + 32, false);
    const auto plain = encodeMessageBytes (messageText ((int)state.range (0)));
    std::vector<juce::uint8> message (plain.getSize() + 40), out (plain.getSize() + 40);
    const auto length =
        sender.encrypt (static_cast<const juce::uint8*> (plain.getData()), (int)plain.getSize(), message.data());

    for (auto _ : state)
    {
        if (receiver.decrypt (message.data(), length, out.data()) != (int)plain.getSize())
            state.SkipWithError ("OpenSSL refused the message");

        benchmark::DoNotOptimize (out.data());
    }

    state.SetBytesProcessed ((int64_t)state.iterations() * state.range (0));
}

constexpr int repetitions = 5;

// Registered in pairs, ours then OpenSSL's, of the same size (they run in this order).
[[maybe_unused]] const bool registered = []
{
    using Function = void (*) (benchmark::State&);
    const std::pair<Function, const char*> ours[] = { { codecTextToFrame, "codecTextToFrame" },
                                                      { codecFrameToText, "codecFrameToText" },
                                                      { cryptUtilsEncrypt, "cryptUtilsEncrypt" },
                                                      { cryptUtilsDecrypt, "cryptUtilsDecrypt" } };

    for (const int size : { 256, 4096 })
        for (const auto& [function, name] : ours)
        {
            const auto encrypting = std::string (name).find ("Encrypt") != std::string::npos ||
                                    std::string (name).find ("ToFrame") != std::string::npos;

            benchmark::RegisterBenchmark (name, function)
                ->Arg (size)
                ->Repetitions (repetitions)
                ->ReportAggregatesOnly();
            benchmark::RegisterBenchmark (encrypting ? "openSslEncrypt" : "openSslDecrypt",
                                          encrypting ? openSslEncrypt : openSslDecrypt)
                ->Arg (size)
                ->Repetitions (repetitions)
                ->ReportAggregatesOnly();
        }

    return true;
}();

/** The console table as usual, plus the median CPU time per iteration of every benchmark in the order they
    ran, by name and size ("cryptUtilsEncrypt/256"). */
class RecordingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
            if (! run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians.emplace_back (run.run_name.function_name + "/" + run.run_name.args, run.GetAdjustedCPUTime());
    }

    /** Ours / the OpenSSL reference that ran right after it (its pair), or -1 if either did not run. */
    double ratio (const std::string& ours, const std::string& theirs) const
    {
        for (size_t i = 0; i + 1 < medians.size(); ++i)
            if (medians[i].first == ours && medians[i + 1].first == theirs && medians[i + 1].second > 0)
                return medians[i].second / medians[i + 1].second;

        return -1.0;
    }

    std::vector<std::pair<std::string, double>> medians;
};
} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // The plain byte form must have the intended size, or the comparison would be off.
    for (const int size : { 256, 4096 })
        if ((int)encodeMessageBytes (messageText (size)).getSize() != size)
            std::printf ("warning: the %d-byte message has %d plain bytes\n", size,
                         (int)encodeMessageBytes (messageText (size)).getSize());

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    auto printRatio = [&reporter] (const char* label, const std::string& ours, const std::string& theirs)
    {
        const auto value = reporter.ratio (ours, theirs);

        if (value > 0)
            std::printf ("  %-58s %6.2f\n", label, value);
        else
            std::printf ("  %-58s %6s (not measured)\n", label, "-");
    };

    std::printf ("\nRatios of the median CPU time per message, ours / OpenSSL run right after it (higher = slower):\n");
    printRatio ("protect (encrypt + MAC) 256 B / OpenSSL AES-128-CBC + HMAC", "cryptUtilsEncrypt/256",
                "openSslEncrypt/256");
    printRatio ("verify + decrypt 4 KiB / OpenSSL AES-128-CBC + HMAC", "cryptUtilsDecrypt/4096", "openSslDecrypt/4096");

    for (const int size : { 256, 4096 })
        for (const auto& [ours, theirs] :
             { std::pair<const char*, const char*> { "codecTextToFrame", "openSslEncrypt" },
               { "codecFrameToText", "openSslDecrypt" },
               { "cryptUtilsEncrypt", "openSslEncrypt" },
               { "cryptUtilsDecrypt", "openSslDecrypt" } })
        {
            const auto suffix = "/" + std::to_string (size);
            const auto label = std::string (ours) + " / " + theirs + " " + std::to_string (size) + " bytes";
            printRatio (label.c_str(), ours + suffix, theirs + suffix);
        }

    return 0;
}
