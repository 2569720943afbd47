/*
 * Asks the browser for its user agent text and for the address of the page. The address is reached
 * in two property reads, location on the window object and then href on what that gave. What a
 * step obtains is given back before the next result is judged, and a failed step ends in empty
 * text.
 */
#include "win/npapi/scripting/BrowserPageQueries.h"

#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPVariantConversions.h"

juce::String npapiUserAgent (NPP npp)
{
    if (! BrowserFunctions::isInstalled())
        return {};

    const auto* agent = BrowserFunctions::userAgent (npp);
    return textFromBrowserUTF8 (agent);
}

namespace
{
/** One property of a browser object into a variant the caller releases; false when the browser fails. */
bool readProperty (NPP npp, NPObject* object, const char* name, NPVariant& result)
{
    // Void first, so the caller can release the variant even if the browser fails without writing
    // it.
    result = voidNPVariant();
    return BrowserFunctions::getProperty (npp, object, BrowserFunctions::getStringIdentifier (name), &result);
}
} // namespace

juce::String npapiPageURL (NPP npp)
{
    if (npp == nullptr)
        return {};

    NPObject* window = nullptr;

    if (BrowserFunctions::getValue (npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || window == nullptr)
        return {};

    NPVariant location;
    const auto haveLocation = readProperty (npp, window, "location", location);
    BrowserFunctions::releaseObject (window);

    if (! haveLocation || location.type != NPVariantType_Object || location.value.objectValue == nullptr)
    {
        BrowserFunctions::releaseVariantValue (&location);
        return {};
    }

    NPVariant href;
    const auto haveHref = readProperty (npp, location.value.objectValue, "href", href);
    // Released only after the read, since href was asked of the object this variant holds.
    BrowserFunctions::releaseVariantValue (&location);

    juce::String address;

    if (haveHref && href.type == NPVariantType_String)
        address = varFromNPVariant (npp, &href).toString();

    BrowserFunctions::releaseVariantValue (&href);
    return address;
}
