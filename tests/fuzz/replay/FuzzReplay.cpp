// Runs a libFuzzer target's entry point over inputs made here, for the Windows build, which has no libFuzzer:
// the same target code then meets that build's own libraries (for the decryption target, CNG under Wine).
// The inputs are seeded random bytes of every length up to 600, each as it is and behind a 0x01 byte (the
// decryption target then appends a valid MAC, so its length, padding and decryption checks are reached).
// A target that finds a fault traps, which ends the program with a failure.

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

int main()
{
    std::mt19937 random (0x5eed);
    std::uniform_int_distribution<int> byte (0, 255);
    long inputs = 0;

    for (int round = 0; round < 2; ++round)
        for (size_t length = 0; length <= 600; ++length)
            for (const bool withMac : { false, true })
            {
                std::vector<uint8_t> input (length + (withMac ? 1 : 0));

                for (auto& b : input)
                    b = (uint8_t)byte (random);

                if (withMac)
                    input[0] = 0x01;
                else if (! input.empty() && input[0] == 0x01)
                    input[0] = 0x02;

                LLVMFuzzerTestOneInput (input.data(), input.size());
                ++inputs;
            }

    std::printf ("fuzz replay: %ld inputs, no fault found\n", inputs);
    return 0;
}
