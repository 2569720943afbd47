// Arbitrary browser variants through the scripting bridge: both value conversions and every NPClass entry of the
// plug-in's scriptable object, against the counting test browser. Nothing may read out of bounds, and every
// block and reference the bridge takes must be given back.

#include "../support/NPAPITestBrowser.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"
#include "win/npapi/scripting/NPVariantConversions.h"
#include "win/npapi/scripting/UserAgentRules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace
{
/** Reads the fuzzer's bytes as a sequence of choices. */
struct Input
{
    // Borrowed from the fuzzer; the pointer and the remaining size must move together.
    const uint8_t* data;
    size_t size;

    uint8_t byte()
    {
        // Used-up input reads as zeros, so a step that has begun can still finish, with void
        // variants and empty names.
        if (size == 0)
            return 0;

        --size;
        return *data++;
    }

    std::string text()
    {
        // std::min takes references, so size is looked at after byte() has used one. With 5 bytes
        // left and a first byte of 200, the length is 4, not 5.
        const size_t length = std::min<size_t> (byte(), size);
        std::string t (reinterpret_cast<const char*> (data), length);
        data += length;
        size -= length;
        return t;
    }
};

/** A browser variant of any kind; strings and objects are owned by the returned variant. */
NPVariant variantFrom (Input& in, NPAPITestBrowser& browser, int depth = 0)
{
    NPVariant v {};

    switch (in.byte() % 8)
    {
        case 0:
            v.type = NPVariantType_Void;
            break;
        case 1:
            v.type = NPVariantType_Null;
            break;
        case 2:
            v.type = NPVariantType_Bool;
            v.value.boolValue = (in.byte() & 1) != 0;
            break;
        case 3:
            v.type = NPVariantType_Int32;
            // Bits 16 to 23 stay zero, while the top byte lets the number be negative.
            v.value.intValue = (int32_t)(in.byte() | (in.byte() << 8) | (in.byte() << 24));
            break;
        case 4:
        {
            uint64_t bits = 0;

            for (int i = 0; i < 8; ++i)
                bits = (bits << 8) | in.byte();

            v.type = NPVariantType_Double;
            // Copies the raw bits, so NaNs, infinities and denormals turn up as well.
            std::memcpy (&v.value.doubleValue, &bits, sizeof (bits));
            break;
        }
        case 5:
            v = NPAPITestBrowser::stringVariant (in.text());
            break;
        case 6:
        {
            auto* page = browser.makePageObject();

            // Limits nesting: an object at depth 0 can hold one at depth 1 and that one another at
            // depth 2, which gets no property.
            if (depth < 2)
                NPAPITestBrowser::putProperty (page, in.text(), variantFrom (in, browser, depth + 1));

            // Returns a copy because the result and the arguments are released separately; handing
            // back args[0] itself would release it twice.
            const auto echo = [] (const std::vector<NPVariant>& args)
            { return args.empty() ? NPVariant {} : NPAPITestBrowser::copyVariant (args[0]); };
            page->methods[in.text()] = echo;
            // A fixed name beside the random one, so that callKept has a method to find.
            page->methods["call"] = echo;
            v.type = NPVariantType_Object;
            v.value.objectValue = page;
            break;
        }
        default:
            // NPAPI's own types are 0 to 6, so this gives 7 to 262, with the value left zeroed.
            v.type = (NPVariantType)(7 + in.byte());
            break; // a type no browser sends
    }

    return v;
}
} // namespace

// Uses the input twice: whole as a user agent string, then as choices for at most 16 calls on the
// plug-in's scriptable object. Each step draws a name, up to three arguments and the entry to
// call, then releases the result and the arguments. Objects stored by a step may live on into
// later ones, so the browser's counts are checked only after everything has been taken down.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The whole input as a user agent: the version after " AppleWebKit/" is read without overflow.
    const std::string userAgent (reinterpret_cast<const char*> (data), size);
    shouldRetainForUserAgent (userAgent.c_str());

    Input in { data, size };

    {
        NPAPITestBrowser browser;
        // Has to come before any wrapping or conversion, as the bridge reaches the browser through
        // this table.
        BrowserFunctions::install (&browser.table);

        juce::DynamicObject::Ptr pluginObject (new juce::DynamicObject());
        juce::var kept;
        pluginObject->setMethod ("keep",
                                 [&kept] (const juce::var::NativeFunctionArgs& a)
                                 {
                                     // Outlives the step: a later callKept uses the object after
                                     // the arguments that brought it were released, so the wrapper
                                     // must hold a reference of its own.
                                     kept = a.numArguments > 0 ? a.arguments[0] : juce::var();
                                     return kept;
                                 });
        pluginObject->setMethod ("callKept",
                                 [&kept] (const juce::var::NativeFunctionArgs& a)
                                 {
                                     if (auto* o = kept.getDynamicObject())
                                         return o->invokeMethod ("call", a);

                                     return kept;
                                 });

        auto* scriptable = wrapForBrowser (browser.npp(), juce::var (pluginObject.get()));
        // Calls go through the class's function pointers, the way a browser makes them.
        auto* c = scriptable->_class;

        for (int step = 0; step < 16 && in.size > 0; ++step)
        {
            const auto name = browser.intern (in.text().c_str());
            std::vector<NPVariant> args (in.byte() % 4);

            for (auto& a : args)
                a = variantFrom (in, browser);

            // Starts as void because several entries take no result, yet the release after the
            // switch runs for all of them.
            auto result = voidNPVariant();

            switch (in.byte() % 7)
            {
                case 0:
                    c->invoke (scriptable, name, args.data(), (uint32_t)args.size(), &result);
                    break;
                case 1:
                    c->invoke (scriptable, browser.intern ((in.byte() & 1) ? "keep" : "callKept"), args.data(),
                               (uint32_t)args.size(), &result);
                    break;
                case 2:
                    c->getProperty (scriptable, name, &result);
                    break;
                case 3:
                    // With no arguments drawn, the entry gets a null value pointer.
                    c->setProperty (scriptable, name, args.empty() ? nullptr : &args[0]);
                    break;
                case 4:
                    c->removeProperty (scriptable, name);
                    break;
                case 5:
                    c->hasMethod (scriptable, name);
                    c->hasProperty (scriptable, name);
                    break;
                default:
                {
                    // Both conversions directly, and back again.
                    for (auto& a : args)
                    {
                        NPVariant back;
                        npVariantFromVar (browser.npp(), varFromNPVariant (browser.npp(), &a), back);
                        // The converted value is separate from the argument it came from, which is
                        // released on its own after the switch.
                        BrowserFunctions::releaseVariantValue (&back);
                    }
                    break;
                }
            }

            BrowserFunctions::releaseVariantValue (&result);

            for (auto& a : args)
                NPAPITestBrowser::releaseVariant (&a);
        }

        // Everything that may still hold a page object goes before the counts are read: the kept
        // value, then properties set on the plug-in object, then the scriptable object and the
        // plug-in object itself.
        kept = juce::var();
        pluginObject->clear();
        BrowserFunctions::releaseObject (scriptable);
        pluginObject = nullptr;

        if (browser.liveBlocks != 0 || browser.liveObjects != 0)
            __builtin_trap();

        // Runs while the browser, and with it the installed table, still exists; both go at the
        // end of this block.
        BrowserFunctions::reset();
    }

    return 0;
}
