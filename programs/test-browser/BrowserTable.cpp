/*
 * Implements the function table a plug-in calls into, and tracks what those calls create. The C
 * entries carry no pointer to a BrowserTable, so they reach it through currentTable, which the
 * constructor sets and the destructor clears. Scripting entries first check the object and the
 * identifier against the table's sets of live objects and known identifiers, and then call the
 * function in the object's NPClass. Misuse is counted and noted through the Client, and the call
 * is answered with a failure where it has an answer. Memory, identifiers and reference counts go
 * through the same methods whether the plug-in or the browser's own code asks.
 */
#include "BrowserTable.h"

#include <cstdlib>
#include <cstring>

namespace
{
// Not owned here: it points at the one BrowserTable that exists, and is null otherwise.
BrowserTable* currentTable = nullptr;

BrowserTable& activeTable()
{
    return BrowserTable::current();
}

// Logs the call and hands back the entry's error answer. Result is spelled out where the constant
// alone would deduce another type: nullptr needs refuse<void*>, while false already deduces bool.
template <typename Result>
Result refuse (const char* entry, Result answer)
{
    activeTable().unexpected (entry);
    return answer;
}

//==============================================================================
// The entries the library uses.

const char* userAgent (NPP instance)
{
    // The query is announced before the text is fetched, since the client may act on the instance
    // in between.
    activeTable().getClient().browserQuery (instance, "userAgent");
    return activeTable().getClient().userAgentFor (instance);
}

void* memAlloc (uint32_t size)
{
    return activeTable().allocate (size);
}

void memFree (void* block)
{
    activeTable().free (block);
}

// A null value pointer is an invalid parameter; a variable not handled below gets a generic error,
// without a note in the transcript.
NPError getValue (NPP instance, NPNVariable variable, void* value)
{
    if (value == nullptr)
        return NPERR_INVALID_PARAM;

    if (variable == NPNVWindowNPObject)
    {
        // The client returns the window with a new reference, which passes to the plug-in, so it
        // must release the object. Without a window, null is stored and the call fails.
        auto* window = activeTable().getClient().windowObjectFor (instance);
        *static_cast<NPObject**> (value) = window;
        return window != nullptr ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    }

    if (variable == NPNVjavascriptEnabledBool)
    {
        *static_cast<NPBool*> (value) = 1;
        return NPERR_NO_ERROR;
    }

    return NPERR_GENERIC_ERROR;
}

NPIdentifier getStringIdentifier (const NPUTF8* name)
{
    return activeTable().getStringIdentifier (name);
}

// The copy includes the terminating zero, so "href" takes 5 bytes. It is an ordinary block of this
// table: the plug-in has to give it back through NPN_MemFree, and until then it counts as a live
// block.
NPUTF8* utf8FromIdentifier (NPIdentifier identifier)
{
    std::string text;

    if (! activeTable().getIdentifierText (identifier, text))
        return nullptr;

    auto* copy = static_cast<NPUTF8*> (activeTable().allocate (text.size() + 1));
    std::memcpy (copy, text.c_str(), text.size() + 1);
    return copy;
}

NPObject* createObject (NPP instance, NPClass* objectClass)
{
    return activeTable().createObject (instance, objectClass);
}

NPObject* retainObject (NPObject* object)
{
    return activeTable().retain (object);
}

void releaseObject (NPObject* object)
{
    activeTable().release (object);
}

// Common entry check of the scripting calls. The object is tested first, and the identifier only
// if the object is alive, so one call reports at most one fault. Null means the caller must answer
// false.
NPObject* scriptableTarget (NPObject* object, NPIdentifier identifier, const char* entry)
{
    auto* live = activeTable().liveObject (object, entry);

    if (live != nullptr && ! activeTable().isKnownIdentifier (identifier))
    {
        activeTable().fault (juce::String (entry) + " with an identifier this browser never made");
        return nullptr;
    }

    return live;
}

bool invoke (NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    auto* target = scriptableTarget (object, name, "NPN_Invoke");

    // A class may leave its invoke function out, which is a plain failure and not a fault. Null
    // arguments are accepted only with a count of 0.
    if (target == nullptr || target->_class->invoke == nullptr || (count > 0 && args == nullptr))
        return false;

    NPVariant ignored {};
    return target->_class->invoke (target, name, args, count, result != nullptr ? result : &ignored);
}

bool getProperty (NPP instance, NPObject* object, NPIdentifier name, NPVariant* result)
{
    auto* target = scriptableTarget (object, name, "NPN_GetProperty");

    if (target == nullptr || result == nullptr || target->_class->getProperty == nullptr)
        return false;

    // The client is told the property's name before the getter runs. This comes after the checks
    // above, so a call that fails them raises no query.
    std::string text;

    if (activeTable().getIdentifierText (name, text))
        activeTable().getClient().browserQuery (instance, text);

    // The query may have run page code that released the object.
    if (! activeTable().isLive (target))
        return false;

    // Set beforehand so that a getter which returns without writing a result leaves a void variant
    // instead of the caller's old contents.
    result->type = NPVariantType_Void;
    return target->_class->getProperty (target, name, result);
}

bool setProperty (NPP, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    auto* target = scriptableTarget (object, name, "NPN_SetProperty");

    if (target == nullptr || value == nullptr || target->_class->setProperty == nullptr)
        return false;

    return target->_class->setProperty (target, name, value);
}

bool removeProperty (NPP, NPObject* object, NPIdentifier name)
{
    auto* target = scriptableTarget (object, name, "NPN_RemoveProperty");
    return target != nullptr && target->_class->removeProperty != nullptr &&
           target->_class->removeProperty (target, name);
}

bool hasMethod (NPP, NPObject* object, NPIdentifier name)
{
    auto* target = scriptableTarget (object, name, "NPN_HasMethod");
    return target != nullptr && target->_class->hasMethod != nullptr && target->_class->hasMethod (target, name);
}

void releaseVariantValue (NPVariant* variant)
{
    // releaseVariant() leaves the variant void, so releasing the same variant twice does nothing
    // the second time.
    if (variant != nullptr)
        activeTable().releaseVariant (*variant);
}
} // namespace

//==============================================================================
BrowserTable::BrowserTable (Client& clientToUse)
    : client (clientToUse)
{
    // A second table would take over the pointer the C entries use, so the previous one must be
    // destroyed first.
    jassert (currentTable == nullptr);
    currentTable = this;

    // The size tells the plug-in how much of the structure it may read.
    table.size = (uint16_t)sizeof (NPNetscapeFuncs);
    table.version = npapiBrowserTableVersion;

    // The lambdas here capture nothing, which is what lets them convert to the plain C function
    // pointers of the table; that is why they go through activeTable() and not through this.
    table.geturl = [] (NPP, const char*, const char*) { return refuse<NPError> ("NPN_GetURL", NPERR_GENERIC_ERROR); };
    table.posturl = [] (NPP, const char*, const char*, uint32_t, const char*, NPBool)
    { return refuse<NPError> ("NPN_PostURL", NPERR_GENERIC_ERROR); };
    table.requestread = [] (NPStream*, void*) { return refuse<NPError> ("NPN_RequestRead", NPERR_GENERIC_ERROR); };
    table.newstream = [] (NPP, NPMIMEType, const char*, NPStream**)
    { return refuse<NPError> ("NPN_NewStream", NPERR_GENERIC_ERROR); };
    table.write = [] (NPP, NPStream*, int32_t, void*) { return refuse<int32_t> ("NPN_Write", -1); };
    table.destroystream = [] (NPP, NPStream*, NPReason)
    { return refuse<NPError> ("NPN_DestroyStream", NPERR_GENERIC_ERROR); };
    table.status = [] (NPP, const char*) { activeTable().unexpected ("NPN_Status"); };
    table.uagent = userAgent;
    table.memalloc = memAlloc;
    table.memfree = memFree;
    table.memflush = [] (uint32_t) { return refuse<uint32_t> ("NPN_MemFlush", 0); };
    table.reloadplugins = [] (NPBool) { activeTable().unexpected ("NPN_ReloadPlugins"); };
    table.getJavaEnv = []() { return refuse<void*> ("NPN_GetJavaEnv", nullptr); };
    table.getJavaPeer = [] (NPP) { return refuse<void*> ("NPN_GetJavaPeer", nullptr); };
    table.geturlnotify = [] (NPP, const char*, const char*, void*)
    { return refuse<NPError> ("NPN_GetURLNotify", NPERR_GENERIC_ERROR); };
    table.posturlnotify = [] (NPP, const char*, const char*, uint32_t, const char*, NPBool, void*)
    { return refuse<NPError> ("NPN_PostURLNotify", NPERR_GENERIC_ERROR); };
    table.getvalue = getValue;
    table.setvalue = [] (NPP, NPPVariable, void*) { return refuse<NPError> ("NPN_SetValue", NPERR_GENERIC_ERROR); };
    table.invalidaterect = [] (NPP, NPRect*) { activeTable().unexpected ("NPN_InvalidateRect"); };
    table.invalidateregion = [] (NPP, void*) { activeTable().unexpected ("NPN_InvalidateRegion"); };
    table.forceredraw = [] (NPP) { activeTable().unexpected ("NPN_ForceRedraw"); };
    // The leading :: picks the free function above. Without it the name would find the member
    // function getStringIdentifier, which does not fit a C function pointer; createObject below
    // has the same clash.
    table.getstringidentifier = ::getStringIdentifier;
    table.getstringidentifiers = [] (const NPUTF8**, int32_t, NPIdentifier*)
    { activeTable().unexpected ("NPN_GetStringIdentifiers"); };
    table.getintidentifier = [] (int32_t) { return refuse<NPIdentifier> ("NPN_GetIntIdentifier", nullptr); };
    table.identifierisstring = [] (NPIdentifier) { return refuse ("NPN_IdentifierIsString", false); };
    table.utf8fromidentifier = utf8FromIdentifier;
    table.intfromidentifier = [] (NPIdentifier) { return refuse<int32_t> ("NPN_IntFromIdentifier", -1); };
    table.createobject = ::createObject;
    table.retainobject = retainObject;
    table.releaseobject = releaseObject;
    table.invoke = ::invoke;
    table.invokeDefault = [] (NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*)
    { return refuse ("NPN_InvokeDefault", false); };
    table.evaluate = [] (NPP, NPObject*, NPString*, NPVariant*) { return refuse ("NPN_Evaluate", false); };
    table.getproperty = ::getProperty;
    table.setproperty = ::setProperty;
    table.removeproperty = ::removeProperty;
    table.hasproperty = [] (NPP, NPObject*, NPIdentifier) { return refuse ("NPN_HasProperty", false); };
    table.hasmethod = ::hasMethod;
    table.releasevariantvalue = releaseVariantValue;
    table.setexception = [] (NPObject*, const NPUTF8*) { activeTable().unexpected ("NPN_SetException"); };
    table.pushpopupsenabledstate = [] (NPP, NPBool) { activeTable().unexpected ("NPN_PushPopupsEnabledState"); };
    table.poppopupsenabledstate = [] (NPP) { activeTable().unexpected ("NPN_PopPopupsEnabledState"); };
    table.enumerate = [] (NPP, NPObject*, NPIdentifier**, uint32_t*) { return refuse ("NPN_Enumerate", false); };
    table.pluginthreadasynccall = [] (NPP, void (*) (void*), void*)
    { activeTable().unexpected ("NPN_PluginThreadAsyncCall"); };
    table.construct = [] (NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*)
    { return refuse ("NPN_Construct", false); };
}

BrowserTable::~BrowserTable()
{
    // Blocks still alive belong to whoever leaked them; they are freed here so the count was the report.
    for (auto& block : blocks)
        std::free (block.first);

    // Allows another table to be made later in the same process.
    currentTable = nullptr;
}

BrowserTable& BrowserTable::current()
{
    jassert (currentTable != nullptr);
    return *currentTable;
}

// Counts calls to entries the plug-in should not use at all, separately from fault(), which counts
// wrong use of the supported ones. Neither stops the program.
void BrowserTable::unexpected (const char* entry)
{
    ++unexpectedCalls;
    client.browserNote ("browser: the plug-in called " + juce::String (entry) +
                        ", which it must not use; answered as a failure");
}

void BrowserTable::fault (const juce::String& what)
{
    ++faults;
    client.browserNote ("browser: FAULT: " + what);
}

//==============================================================================
void* BrowserTable::allocate (size_t numBytes)
{
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested. The recorded size stays the requested one: allocate(0) gets 1 byte and records
    // 0.
    auto* block = std::malloc (numBytes > 0 ? numBytes : 1);

    if (block != nullptr)
        blocks[block] = numBytes;

    return block;
}

void BrowserTable::free (void* block)
{
    if (block == nullptr)
        return;

    // The pointer is only looked up, not followed, so a foreign or already freed address can be
    // tested. Freeing a block twice finds no entry the second time, unless the heap has handed out
    // the address again meanwhile.
    const auto found = blocks.find (block);

    if (found == blocks.end())
    {
        fault ("NPN_MemFree of a pointer that is not a live NPN_MemAlloc block");
        return;
    }

    blocks.erase (found);
    std::free (block);
}

// Gives equal texts the same pointer, so identifiers can be compared by address: asking for "href"
// twice returns one Identifier.
NPIdentifier BrowserTable::getStringIdentifier (const char* utf8)
{
    if (utf8 == nullptr)
    {
        fault ("NPN_GetStringIdentifier with no text");
        return nullptr;
    }

    // Indexing the map creates an empty slot for a new text, which the next step fills. The
    // Identifier is held by unique_ptr, so its address stays the same as the map grows.
    auto& slot = stringIdentifiers[utf8];

    if (slot == nullptr)
    {
        slot = std::make_unique<Identifier> (Identifier { true, utf8, 0 });
        knownIdentifiers.insert (slot.get());
    }

    return slot.get();
}

bool BrowserTable::isKnownIdentifier (NPIdentifier identifier) const
{
    // Compares the address alone, so an arbitrary pointer from the plug-in can be tested without
    // reading what it points at.
    return knownIdentifiers.count (identifier) > 0;
}

bool BrowserTable::getIdentifierText (NPIdentifier identifier, std::string& text) const
{
    if (! isKnownIdentifier (identifier))
        return false;

    // The cast is valid only because the address was found among the identifiers made here; keep
    // the check before it.
    const auto* known = static_cast<const Identifier*> (identifier);

    if (! known->isString)
        return false;

    text = known->text;
    return true;
}

//==============================================================================
NPObject* BrowserTable::createObject (NPP instance, NPClass* objectClass)
{
    if (objectClass == nullptr)
    {
        fault ("NPN_CreateObject with no class");
        return nullptr;
    }

    NPObject* object = nullptr;

    // A class with its own allocate function can return a larger structure that starts with an
    // NPObject. The fallback is zeroed memory from the C heap, which matches the std::free in
    // release().
    if (objectClass->allocate != nullptr)
        object = objectClass->allocate (instance, objectClass);
    else
        object = static_cast<NPObject*> (std::calloc (1, sizeof (NPObject)));

    if (object == nullptr)
        return nullptr;

    // Set after allocation, so whatever the class's function put in these two fields is replaced.
    // The caller receives the first reference. Until the insert below the object does not count as
    // alive, so retaining it through the table from within its allocate function is reported as a
    // fault.
    object->_class = objectClass;
    object->referenceCount = 1;
    objects.insert (object);
    return object;
}

bool BrowserTable::isLive (const NPObject* object) const
{
    return object != nullptr && objects.count (object) > 0;
}

// A null object gives null without a fault; a non-null pointer outside the live set is a fault.
NPObject* BrowserTable::liveObject (NPObject* object, const char* entry)
{
    if (object == nullptr)
        return nullptr;

    // The order matters: the set lookup comes first, so _class is read only from an object known
    // to be alive.
    if (! isLive (object) || object->_class == nullptr)
    {
        fault (juce::String (entry) + " on an NPObject that is not alive");
        return nullptr;
    }

    return object;
}

int BrowserTable::getNumLiveObjectsOfClass (const NPClass* objectClass) const
{
    int count = 0;

    // Reads through each stored pointer, so an object has to leave the set before its memory is
    // freed, as release() arranges.
    for (const auto* object : objects)
        if (object->_class == objectClass)
            ++count;

    return count;
}

// Returns the pointer it was given even after a fault; the count changes only for a live object.
NPObject* BrowserTable::retain (NPObject* object)
{
    if (liveObject (object, "NPN_RetainObject") != nullptr)
        ++object->referenceCount;

    return object;
}

void BrowserTable::release (NPObject* object)
{
    if (liveObject (object, "NPN_ReleaseObject") == nullptr)
        return;

    // With a count of 2, the first release leaves 1 and stops here; the second reaches 0 and
    // destroys the object.
    if (--object->referenceCount > 0)
        return;

    // Removed before the deallocate function runs. That function may call back into the table to
    // release other objects, and a further release of this one is then reported as a fault instead
    // of destroying it twice.
    objects.erase (object);

    if (object->_class->deallocate != nullptr)
        object->_class->deallocate (object);
    else
        std::free (object);
}

// A string's characters must be a block of this table, or free() reports a fault. Other types own
// nothing and are only reset.
void BrowserTable::releaseVariant (NPVariant& variant)
{
    if (variant.type == NPVariantType_String)
        free (const_cast<NPUTF8*> (variant.value.stringValue.UTF8Characters));
    else if (variant.type == NPVariantType_Object)
        release (variant.value.objectValue);

    variant.type = NPVariantType_Void;
    variant.value.objectValue = nullptr;
}

// The copy has no terminating zero; readers must use the stored length. "abc" takes 3 bytes.
NPVariant BrowserTable::makeString (const std::string& utf8)
{
    NPVariant variant {};
    auto* copy = static_cast<NPUTF8*> (allocate (utf8.size()));

    // Void means out of memory, not empty text: allocate() gives a block even for size 0, so an
    // empty string still becomes a string variant of length 0.
    if (copy == nullptr)
        return variant;

    if (! utf8.empty())
        std::memcpy (copy, utf8.data(), utf8.size());

    variant.type = NPVariantType_String;
    variant.value.stringValue = { copy, (uint32_t)utf8.size() };
    return variant;
}
