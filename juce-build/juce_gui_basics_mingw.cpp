// juce_gui_basics for 32-bit MinGW (see README.md). Compiled with -fpermissive.

#define JUCE_CORE_INCLUDE_OBJC_HELPERS 1
#define JUCE_CORE_INCLUDE_COM_SMART_PTR 1
#define JUCE_CORE_INCLUDE_JNI_HELPERS 1
#define JUCE_CORE_INCLUDE_NATIVE_HEADERS 1
#define JUCE_EVENTS_INCLUDE_WIN32_MESSAGE_WINDOW 1

// The graphics interfaces first, while __uuidof is still the compiler's own (JUCE redefines it).
#ifndef NOMINMAX
 #define NOMINMAX
#endif
#ifndef STRICT
 #define STRICT 1
#endif
#include <winsock2.h>
#include <windows.h>
#include <combaseapi.h>
#include <dxgi.h>
#include <d2d1.h>
#include <dwrite.h>
#include <type_traits>

#include <juce_core/juce_core.h>

namespace juce
{
// Interfaces JUCE uses without declaring their ids; the generic UUIDGetter would hand out the zero id.
JUCE_DECLARE_UUID_GETTER (::IDXGIFactory, "7b7166ec-21c7-44ae-b21a-c9ae321ae369")
JUCE_DECLARE_UUID_GETTER (::ID2D1Factory, "06152247-6f50-465a-9245-118bfd3b6007")
JUCE_DECLARE_UUID_GETTER (::IDWriteFactory, "b859ee5a-d838-4b5b-a2e8-1adc7d93db48")
JUCE_DECLARE_UUID_GETTER (::IDWritePixelSnapping, "eaf3a2da-ecf4-4d24-b644-b34f6842024b")
} // namespace juce

// MinGW's IID_PPV_ARGS applies __uuidof to an expression; JUCE's __uuidof needs a type.
#undef IID_PPV_ARGS
#define IID_PPV_ARGS(pp)                                                                         \
    ::juce::UUIDGetter<std::remove_pointer_t<std::remove_pointer_t<decltype (pp)>>>::get(),      \
        reinterpret_cast<void**> (pp)

#include <juce_gui_basics/juce_gui_basics.cpp>
