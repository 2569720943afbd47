// decryptData on arbitrary bytes with a fixed key: it must refuse or accept without reading or
// writing outside the given buffers. Inputs that start with a 0x01 byte get a valid MAC appended
// first, so the fuzzer also reaches the length, padding and decryption code behind the MAC check.

#include "protocol/CryptUtils.h"
#include "protocol/MessageMac.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
const juce::MemoryBlock& fuzzKey()
{
    static const juce::MemoryBlock key = []
    {
        juce::MemoryBlock k ((size_t)CryptUtils::keySize);

        for (int i = 0; i < CryptUtils::keySize; ++i)
            k[i] = (char)(juce::uint8) (0x3b + 11 * i);

        return k;
    }();

    return key;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const CryptUtils crypt ((int)fuzzKey().getSize(), fuzzKey().getData());

    if (size > 1 << 20)
        return 0;

    // Exactly sized copies, so that the sanitizer sees any access past the end.
    std::vector<juce::uint8> input;

    if (size > 0 && data[0] == 0x01)
    {
        input.assign (data + 1, data + size);
        const auto* incomingMacKey = static_cast<const juce::uint8*> (fuzzKey().getData()) + 52;
        juce::uint8 mac[MessageMac::macSize];

        if (! MessageMac::computeWithKey (incomingMacKey, 20, input.data(), input.size(), mac))
            __builtin_trap();

        input.insert (input.end(), mac, mac + sizeof (mac));
    }
    else
    {
        input.assign (data, data + size);
    }

    std::vector<juce::uint8> out (input.size());
    int outLength = -1;
    auto why = CryptUtils::Refusal::none;
    const auto* in = input.empty() ? nullptr : input.data();

    if (crypt.decryptData (in, (int)input.size(), out.data(), outLength, &why))
    {
        if (why != CryptUtils::Refusal::none || outLength <= 0 || (size_t)outLength > input.size() - 21)
            __builtin_trap();
    }
    else if (why == CryptUtils::Refusal::none)
    {
        __builtin_trap();
    }

    return 0;
}
