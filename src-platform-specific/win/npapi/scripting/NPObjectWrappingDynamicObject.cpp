/*
 * Lets page script use a plug-in object through the browser's NPClass function table. A browser
 * call arrives in one of the static entries; those that work on a member open the guard, find the
 * dynamic object and the name with targetOf, and convert between vars and variants on the way.
 * wrapForBrowser has the browser create the wrapper, which calls back into allocate, and only then
 * fills in the value; until that, the entries find no object and answer false. dropPageValues
 * stands outside the table and rids the wrapped object of page objects.
 */
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"

#include "diagnostics/Log.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/DynamicObjectWrappingNPObject.h"
#include "win/npapi/scripting/NPAPIEntryGuard.h"
#include "win/npapi/scripting/NPVariantConversions.h"

namespace
{
// Its address is the mark by which fromNPObject tells these wrappers from other NPObjects, so
// there must be just one. The entries stand in the order NPClass declares them; the null at the
// end is the construct entry.
NPClass wrapperClass = { NP_CLASS_STRUCT_VERSION_ENUM,
                         NPObjectWrappingDynamicObject::allocate,
                         NPObjectWrappingDynamicObject::deallocate,
                         NPObjectWrappingDynamicObject::invalidate,
                         NPObjectWrappingDynamicObject::hasMethod,
                         NPObjectWrappingDynamicObject::invoke,
                         NPObjectWrappingDynamicObject::invokeDefault,
                         NPObjectWrappingDynamicObject::hasProperty,
                         NPObjectWrappingDynamicObject::getProperty,
                         NPObjectWrappingDynamicObject::setProperty,
                         NPObjectWrappingDynamicObject::removeProperty,
                         NPObjectWrappingDynamicObject::enumerate,
                         nullptr };

/** The dynamic object behind an NPObject of the wrapper class, and the member name the browser asked for;
    no object when either is missing.
*/
struct Target
{
    NPObjectWrappingDynamicObject* wrapper = nullptr;
    juce::DynamicObject* object = nullptr;
    juce::Identifier name;

    explicit operator bool() const noexcept
    {
        return object != nullptr;
    }
};

// Resolves the wrapper, then its object, then the name, and hands back an empty Target when a step
// fails, so that a Target tests true only when all three are there. The object pointer is borrowed
// from the wrapper's value and adds no reference.
Target targetOf (NPObject* npObject, NPIdentifier id)
{
    Target target;
    target.wrapper = NPObjectWrappingDynamicObject::fromNPObject (npObject);

    if (target.wrapper == nullptr)
        return {};

    auto* object = target.wrapper->value.getDynamicObject();

    if (object == nullptr)
        return {};

    const auto name = identifierFromNP (id);

    if (name.isEmpty())
        return {};

    target.object = object;
    target.name = juce::Identifier (name);
    return target;
}
} // namespace

NPObjectWrappingDynamicObject::NPObjectWrappingDynamicObject (NPP instance) noexcept
    : NPObject { &wrapperClass, 0 }
    , npp (instance)
{
}

NPObjectWrappingDynamicObject::~NPObjectWrappingDynamicObject() = default;

NPClass* NPObjectWrappingDynamicObject::getClass() noexcept
{
    return &wrapperClass;
}

NPObjectWrappingDynamicObject* NPObjectWrappingDynamicObject::fromNPObject (NPObject* object) noexcept
{
    // The class pointer has to match before the cast: another NPObject has no npp or value behind
    // its header.
    if (object == nullptr || object->_class != &wrapperClass)
        return nullptr;

    return static_cast<NPObjectWrappingDynamicObject*> (object);
}

//==============================================================================
// The work of the entries, each called inside its entry's guard.
namespace
{
bool invokeMethod (NPObject* npObject, NPIdentifier id, const NPVariant* args, uint32_t count, NPVariant* result)
{
    const auto target = targetOf (npObject, id);

    // Checked first so that the page can tell a missing method, which answers false, from one that
    // ran and returned void.
    if (! target || ! target.object->hasMethod (target.name))
        return false;

    if (count > 0 && args == nullptr)
        return false;

    juce::Array<juce::var> arguments;
    // The count comes from the browser, so no more than 1024 places are reserved ahead: 3
    // arguments reserve 3, 5000 reserve 1024 and the array grows as the rest are added.
    arguments.ensureStorageAllocated ((int)std::min<uint32_t> (count, 1024));

    for (uint32_t i = 0; i < count; ++i)
        arguments.add (varFromNPVariant (target.wrapper->npp, args + i));

    // A copy keeps the object alive even if the call drops the wrapper's own reference to it.
    const auto self = target.wrapper->value;
    const auto returned = target.object->invokeMethod (
        target.name, juce::var::NativeFunctionArgs (self, arguments.begin(), arguments.size()));
    arguments.clear();

    if (result != nullptr)
        npVariantFromVar (target.wrapper->npp, returned, *result);

    return true;
}

bool readProperty (NPObject* npObject, NPIdentifier id, NPVariant* result)
{
    const auto target = targetOf (npObject, id);

    // A property that is absent answers false, while one that holds void answers true with a void
    // variant.
    if (! target || ! target.object->hasProperty (target.name))
        return false;

    if (result != nullptr)
        npVariantFromVar (target.wrapper->npp, target.object->getProperty (target.name), *result);

    return true;
}

bool writeProperty (NPObject* npObject, NPIdentifier id, const NPVariant* value)
{
    if (value == nullptr)
        return false;

    const auto target = targetOf (npObject, id);

    if (! target)
        return false;

    // No hasProperty test here, unlike reading and deleting, because the page may add a property
    // by writing a new name. A page object arrives as a DynamicObjectWrappingNPObject, the type
    // dropPageValues later looks for.
    target.object->setProperty (target.name, varFromNPVariant (target.wrapper->npp, value));
    return true;
}

bool deleteProperty (NPObject* npObject, NPIdentifier id)
{
    const auto target = targetOf (npObject, id);

    if (! target || ! target.object->hasProperty (target.name))
        return false;

    target.object->removeProperty (target.name);
    return true;
}
} // namespace

// Builds the wrapper with the instance alone; NPN_CreateObject has no way to pass the value, which
// wrapForBrowser stores afterwards.
NPObject* NPObjectWrappingDynamicObject::allocate (NPP npp, NPClass*)
{
    return npapiEntry ("NPClass allocate", (NPObject*)nullptr,
                       [&]() -> NPObject* { return new NPObjectWrappingDynamicObject (npp); });
}

// The unique_ptr deletes the wrapper, and the value with it, while the guard is open, because
// dropping the value can run plug-in destructors and release browser objects. An object of another
// class gives a null pointer and nothing is deleted.
void NPObjectWrappingDynamicObject::deallocate (NPObject* object)
{
    // Owned by the browser's reference count until this call.
    npapiEntry ("NPClass deallocate",
                [&] { std::unique_ptr<NPObjectWrappingDynamicObject> wrapper (fromNPObject (object)); });
}

// Nothing is let go here; the value stays until deallocate.
void NPObjectWrappingDynamicObject::invalidate (NPObject*) {}

bool NPObjectWrappingDynamicObject::hasMethod (NPObject* npObject, NPIdentifier id)
{
    return npapiEntry ("NPClass hasMethod", false,
                       [&]
                       {
                           const auto target = targetOf (npObject, id);
                           return target && target.object->hasMethod (target.name);
                       });
}

bool NPObjectWrappingDynamicObject::invoke (NPObject* npObject, NPIdentifier id, const NPVariant* args, uint32_t count,
                                            NPVariant* result)
{
    return npapiEntry ("NPClass invoke", false,
                       [&]
                       {
                           HY_SCOPE_TRACE;
                           return invokeMethod (npObject, id, args, count, result);
                       });
}

bool NPObjectWrappingDynamicObject::invokeDefault (NPObject*, const NPVariant*, uint32_t, NPVariant*)
{
    return false;
}

bool NPObjectWrappingDynamicObject::hasProperty (NPObject* npObject, NPIdentifier id)
{
    return npapiEntry ("NPClass hasProperty", false,
                       [&]
                       {
                           const auto target = targetOf (npObject, id);
                           return target && target.object->hasProperty (target.name);
                       });
}

bool NPObjectWrappingDynamicObject::getProperty (NPObject* npObject, NPIdentifier id, NPVariant* result)
{
    return npapiEntry ("NPClass getProperty", false, [&] { return readProperty (npObject, id, result); });
}

bool NPObjectWrappingDynamicObject::setProperty (NPObject* npObject, NPIdentifier id, const NPVariant* value)
{
    return npapiEntry ("NPClass setProperty", false, [&] { return writeProperty (npObject, id, value); });
}

bool NPObjectWrappingDynamicObject::removeProperty (NPObject* npObject, NPIdentifier id)
{
    return npapiEntry ("NPClass removeProperty", false, [&] { return deleteProperty (npObject, id); });
}

bool NPObjectWrappingDynamicObject::enumerate (NPObject*, NPIdentifier**, uint32_t*)
{
    return false;
}

void NPObjectWrappingDynamicObject::dropPageValues (NPObject* npObject)
{
    auto* wrapper = fromNPObject (npObject);

    // A copy: a removed value may hold the last reference to this very wrapper.
    const auto value = wrapper != nullptr ? wrapper->value : juce::var();
    auto* object = value.getDynamicObject();

    if (object == nullptr)
        return;

    // Names are gathered first because removing a property while walking the set would upset the
    // iteration. With a = 5 and self = a page object, only self is collected and removed.
    juce::Array<juce::Identifier> pageValues;

    for (const auto& property : object->getProperties())
        if (dynamic_cast<DynamicObjectWrappingNPObject*> (property.value.getDynamicObject()) != nullptr)
            pageValues.add (property.name);

    for (const auto& name : pageValues)
        object->removeProperty (name);
}

//==============================================================================
NPObject* wrapForBrowser (NPP npp, const juce::var& value)
{
    auto* object = BrowserFunctions::createObject (npp, NPObjectWrappingDynamicObject::getClass());

    // A null object fails this test too, so a refused creation falls through and null is returned.
    if (auto* wrapper = NPObjectWrappingDynamicObject::fromNPObject (object))
        wrapper->value = value;

    return object;
}
