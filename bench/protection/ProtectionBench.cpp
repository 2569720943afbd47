// The message protection timed by a small loop of its own, for the Windows build, where Google Benchmark is
// not available (natively ProtocolBench measures the same beside OpenSSL): protect (encrypt + MAC) and
// verify + decrypt of 256-byte and 4 KiB messages through CryptUtils, with the platform's cryptography.
// Each figure is the median of 15 samples of about 20 ms, in nanoseconds per message; the median keeps
// a sample in which the program was not running from moving the figure. The build's own library is the
// implementation, so there is no reference beside it here: docs/performance.md sets these figures beside
// OpenSSL's, measured natively on the same machine right after.

#include "protocol/CryptUtils.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

/** Median nanoseconds per call of operation, over samples of about 20 ms each. */
template <typename Operation>
double medianNanoseconds (Operation&& operation)
{
    // Calibrate: how many calls take about 20 ms.
    long calls = 1;

    for (;;)
    {
        const auto start = Clock::now();

        for (long i = 0; i < calls; ++i)
            operation();

        if (Clock::now() - start >= std::chrono::milliseconds (20) || calls > (1L << 24))
            break;

        calls *= 2;
    }

    std::vector<double> samples;

    for (int sample = 0; sample < 15; ++sample)
    {
        const auto start = Clock::now();

        for (long i = 0; i < calls; ++i)
            operation();

        const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
        samples.push_back (elapsed.count() / (double)calls);
    }

    std::sort (samples.begin(), samples.end());
    return samples[samples.size() / 2];
}
} // namespace

int main()
{
    juce::MemoryBlock key ((size_t)CryptUtils::keySize);
    juce::Random (42).fillBitsRandomly (key.getData(), key.getSize());
    const auto runtimeKey = CryptUtils::keyForRuntimeSide (key);
    const CryptUtils plugin ((int)key.getSize(), key.getData());
    const CryptUtils runtime ((int)runtimeKey.getSize(), runtimeKey.getData());

    if (! plugin.isActive() || ! runtime.isActive())
    {
        std::fprintf (stderr, "ProtectionBench: the platform's AES-128-CBC or HMAC-SHA1 is not available\n");
        return 1;
    }

    // Half a second of work first: under Wine the processes Wine starts beside a program (its server,
    // services) are still busy at the start and would share the first figure's samples.
    {
        std::vector<juce::uint8> plain (256), out (256 + 40);
        const auto until = Clock::now() + std::chrono::milliseconds (500);
        int length = 0;

        while (Clock::now() < until)
            plugin.encryptData (plain.data(), (int)plain.size(), out.data(), length);
    }

    std::printf ("Message protection through CryptUtils, median ns per message (15 samples of about 20 ms):\n");

    for (const int size : { 256, 4096 })
    {
        std::vector<juce::uint8> plain ((size_t)size), message ((size_t)size + 40), out ((size_t)size + 40);
        juce::Random (size).fillBitsRandomly (plain.data(), plain.size());
        int messageLength = 0, plainLength = 0;

        if (! plugin.encryptData (plain.data(), size, message.data(), messageLength) ||
            ! runtime.decryptData (message.data(), messageLength, out.data(), plainLength) || plainLength != size)
        {
            std::fprintf (stderr, "ProtectionBench: a %d-byte message did not come back\n", size);
            return 1;
        }

        auto failures = 0;
        const auto protect = medianNanoseconds (
            [&]
            {
                int length = 0;
                failures += plugin.encryptData (plain.data(), size, out.data(), length) ? 0 : 1;
            });
        const auto verify = medianNanoseconds (
            [&]
            {
                int length = 0;
                failures += runtime.decryptData (message.data(), messageLength, out.data(), length) ? 0 : 1;
            });

        if (failures != 0)
        {
            std::fprintf (stderr, "ProtectionBench: %d calls failed\n", failures);
            return 1;
        }

        std::printf ("  protect (encrypt + MAC) %4d B: %9.0f ns\n", size, protect);
        std::printf ("  verify + decrypt        %4d B: %9.0f ns\n", size, verify);
    }

    return 0;
}
