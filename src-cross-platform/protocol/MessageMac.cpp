#include "protocol/MessageMac.h"

// The rest of MessageMac is the platform's: src-platform-specific/*/protocol/MessageMac*.cpp.

bool MessageMac::computeWithKey (const void* key, size_t keySize, const void* data, size_t size, juce::uint8* mac)
{
    return MessageMac (key, keySize).compute (data, size, mac);
}
