// Any text handed as a function signature must yield a name without reading out of bounds.

#include "diagnostics/Log.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string signature (reinterpret_cast<const char*> (data), size);
    const auto name = qualifiedFunctionName (signature.c_str());

    // A parsed name is a piece of the signature, so never longer than it.
    if (name.getNumBytesAsUTF8() > signature.size() &&
        juce::CharPointer_UTF8::isValidString (signature.c_str(), (int)size))
        __builtin_trap();

    return 0;
}
