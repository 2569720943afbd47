/*
 * Keeps a private copy of the browser's function table and forwards calls through it. A successful
 * install fills the copy; before that, and again after reset, its function pointers are null. Each
 * wrapper tests its pointer at the time of the call and, if it is null, gives a fallback result or
 * does nothing instead of jumping through it.
 */
#include "win/npapi/scripting/BrowserFunctions.h"

#include <algorithm>
#include <cstring>

namespace
{
struct InstalledTable
{
    NPNetscapeFuncs table {};
    bool installed = false;
};

InstalledTable& installedTable() noexcept
{
    static InstalledTable instance;
    return instance;
}

const NPNetscapeFuncs& table() noexcept
{
    return installedTable().table;
}
} // namespace

// A refused table leaves any earlier copy in force, because both checks come before the first
// write. A later successful call replaces the whole copy.
NPError BrowserFunctions::install (const NPNetscapeFuncs* browserTable)
{
    if (browserTable == nullptr)
        return NPERR_INVALID_FUNCTABLE_ERROR;

    // The high byte is the major version: 27 >> 8 is 0 and passes, 256 >> 8 is 1 and is refused.
    if ((browserTable->version >> 8) != 0)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;

    auto& installed = installedTable();
    // The smaller size wins, so a shorter browser table is not read past its end and a longer one
    // cannot overrun the copy.
    const auto bytes = std::min<size_t> (browserTable->size, sizeof (NPNetscapeFuncs));

    // Clearing first leaves entries beyond a short table null, which the wrappers test for, rather
    // than holding pointers from an earlier install.
    std::memset (&installed.table, 0, sizeof (installed.table));
    std::memcpy (&installed.table, browserTable, bytes);
    installed.installed = true;
    return NPERR_NO_ERROR;
}

bool BrowserFunctions::isInstalled() noexcept
{
    return installedTable().installed;
}

const NPNetscapeFuncs& BrowserFunctions::getTable() noexcept
{
    return table();
}

void BrowserFunctions::reset() noexcept
{
    // Clears the flag and the pointers together, so isInstalled and the wrappers agree.
    installedTable() = {};
}

//==============================================================================
const char* BrowserFunctions::userAgent (NPP npp)
{
    return table().uagent != nullptr ? table().uagent (npp) : nullptr;
}

void* BrowserFunctions::memAlloc (uint32_t size)
{
    return table().memalloc != nullptr ? table().memalloc (size) : nullptr;
}

void BrowserFunctions::memFree (void* block)
{
    if (table().memfree != nullptr && block != nullptr)
        table().memfree (block);
}

NPError BrowserFunctions::getValue (NPP npp, NPNVariable variable, void* value)
{
    return table().getvalue != nullptr ? table().getvalue (npp, variable, value) : (NPError)NPERR_GENERIC_ERROR;
}

NPIdentifier BrowserFunctions::getStringIdentifier (const NPUTF8* name)
{
    return table().getstringidentifier != nullptr ? table().getstringidentifier (name) : nullptr;
}

NPUTF8* BrowserFunctions::utf8FromIdentifier (NPIdentifier identifier)
{
    return table().utf8fromidentifier != nullptr ? table().utf8fromidentifier (identifier) : nullptr;
}

NPObject* BrowserFunctions::createObject (NPP npp, NPClass* objectClass)
{
    return table().createobject != nullptr ? table().createobject (npp, objectClass) : nullptr;
}

// Returns the same pointer, with no reference added, when the object or the browser's function is
// null.
NPObject* BrowserFunctions::retainObject (NPObject* object)
{
    if (table().retainobject != nullptr && object != nullptr)
        return table().retainobject (object);

    return object;
}

void BrowserFunctions::releaseObject (NPObject* object)
{
    if (table().releaseobject != nullptr && object != nullptr)
        table().releaseobject (object);
}

// False means either that the browser refused or that its function is absent; in the second case
// result is not written.
bool BrowserFunctions::invoke (NPP npp, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                               NPVariant* result)
{
    return table().invoke != nullptr && table().invoke (npp, object, name, args, count, result);
}

bool BrowserFunctions::getProperty (NPP npp, NPObject* object, NPIdentifier name, NPVariant* result)
{
    return table().getproperty != nullptr && table().getproperty (npp, object, name, result);
}

bool BrowserFunctions::setProperty (NPP npp, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    return table().setproperty != nullptr && table().setproperty (npp, object, name, value);
}

bool BrowserFunctions::removeProperty (NPP npp, NPObject* object, NPIdentifier name)
{
    return table().removeproperty != nullptr && table().removeproperty (npp, object, name);
}

bool BrowserFunctions::hasMethod (NPP npp, NPObject* object, NPIdentifier name)
{
    return table().hasmethod != nullptr && table().hasmethod (npp, object, name);
}

void BrowserFunctions::releaseVariantValue (NPVariant* variant)
{
    if (table().releasevariantvalue != nullptr && variant != nullptr)
        table().releasevariantvalue (variant);
}
