#pragma once

#include "win/npapi/NPAPIDeclarations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

/** A small NPAPI browser for tests of the plug-in's scripting side: a browser function table whose entries
    behave as a browser's do, kept honest by counts a test can check.

    - String identifiers are interned (one identifier per text); NPN_UTF8FromIdentifier answers a copy from
      NPN_MemAlloc, as browsers do.
    - NPN_MemAlloc / NPN_MemFree count live blocks; a failing allocator can be switched on.
    - NPN_CreateObject calls the class's allocate and sets the count to 1; retain and release count, and release
      to 0 calls deallocate. Live objects are counted.
    - NPN_Invoke, GetProperty, SetProperty, RemoveProperty and HasMethod call the object's class entries.
    - NPN_ReleaseVariantValue frees strings and releases objects.
    - NPN_GetValue 15 gives the window object (a page object whose "location" holds an object with "href").
    - Page objects (makePageObject) keep properties, and their methods record each call's arguments.
    - onQuery, when set, runs as page script would inside NPN_UserAgent ("userAgent") and inside each
      NPN_GetProperty of a page object (the property's name), before the browser answers: a test can destroy
      the instance there, as a page that removes the plug-in's element does.

    Only one browser exists at a time (the entries are plain C functions that find it through a global). It runs
    on one thread.
*/
class NPAPITestBrowser
{
public:
    /** What a page object's method does with a call; it answers a variant the caller owns. Each call's arguments
        are also kept, described as text, in the object's calls.
    */
    using PageMethod = std::function<NPVariant (const std::vector<NPVariant>&)>;

    /** A script object of the page. */
    struct PageObject : NPObject
    {
        std::map<std::string, NPVariant> properties; // owned values
        std::map<std::string, PageMethod> methods;
        std::vector<std::vector<std::string>> calls; // each call's arguments, described

        ~PageObject()
        {
            for (auto& property : properties)
                NPAPITestBrowser::releaseVariant (&property.second);
        }
    };

    NPAPITestBrowser()
    {
        current() = this;

        table.size = sizeof (NPNetscapeFuncs);
        table.version = npapiBrowserTableVersion;
        table.uagent = [] (NPP) -> const char*
        {
            current()->query ("userAgent");
            return current()->userAgent.c_str();
        };
        table.memalloc = memAlloc;
        table.memfree = memFree;
        table.getvalue = getValue;
        table.getstringidentifier = [] (const NPUTF8* name) -> NPIdentifier { return current()->intern (name); };
        table.utf8fromidentifier = utf8FromIdentifier;
        table.createobject = createObject;
        table.retainobject = retainObject;
        table.releaseobject = releaseObject;
        table.invoke = invoke;
        table.getproperty = getProperty;
        table.setproperty = setProperty;
        table.removeproperty = removeProperty;
        table.hasproperty = [] (NPP, NPObject* o, NPIdentifier id) { return o->_class->hasProperty (o, id); };
        table.hasmethod = [] (NPP, NPObject* o, NPIdentifier id) { return o->_class->hasMethod (o, id); };
        table.releasevariantvalue = releaseVariant;
    }

    ~NPAPITestBrowser()
    {
        closeWindow();
        current() = nullptr;
    }

    /** Releases the window object, as a browser does when the page goes. */
    void closeWindow()
    {
        if (window != nullptr)
            releaseObject (window);

        window = nullptr;
    }

    NPNetscapeFuncs table {};
    NPP_t instance {};
    std::string userAgent = "Mozilla/5.0 (Windows NT 6.1; rv:52.0) Gecko/20100101 Firefox/52.0";
    bool failAllocations = false;
    std::function<void (const std::string& query)> onQuery;
    int liveBlocks = 0;
    int liveObjects = 0;

    NPP npp() noexcept
    {
        return &instance;
    }

    //==============================================================================
    NPIdentifier intern (const char* name)
    {
        if (name == nullptr)
            return nullptr;

        auto& slot = identifiers[name];

        if (slot == nullptr)
            slot = std::make_unique<std::string> (name);

        return slot.get();
    }

    static std::string nameOf (NPIdentifier id)
    {
        return id != nullptr ? *static_cast<std::string*> (id) : std::string();
    }

    /** A new page object with one reference, which the caller owns. */
    PageObject* makePageObject()
    {
        return static_cast<PageObject*> (createObject (npp(), &pageClass));
    }

    /** The window object NPN_GetValue 15 answers, made on first use with location.href set to the address. */
    void setPageAddress (const std::string& address)
    {
        if (window == nullptr)
            window = makePageObject();

        auto* location = makePageObject();
        setStringProperty (location, "href", address);

        NPVariant value {};
        value.type = NPVariantType_Object;
        value.value.objectValue = location; // the property takes the creation reference
        putProperty (window, "location", value);
    }

    PageObject* getWindow() const noexcept
    {
        return window;
    }

    void setStringProperty (PageObject* object, const std::string& name, const std::string& text)
    {
        putProperty (object, name, stringVariant (text));
    }

    /** Stores an owned value under the name, releasing what was there. */
    static void putProperty (PageObject* object, const std::string& name, NPVariant value)
    {
        auto found = object->properties.find (name);

        if (found != object->properties.end())
            releaseVariant (&found->second);

        object->properties[name] = value;
    }

    /** A String variant in a block from the browser's allocator. */
    static NPVariant stringVariant (const std::string& text)
    {
        auto* block = static_cast<char*> (memAlloc ((uint32_t)text.size() + 1));
        std::memcpy (block, text.c_str(), text.size() + 1);

        NPVariant variant {};
        variant.type = NPVariantType_String;
        variant.value.stringValue = { block, (uint32_t)text.size() };
        return variant;
    }

    /** A short description of a variant for checks: "void", "null", "bool:true", "int:-1", "double:2.5",
        "string:text", "object".
    */
    static std::string describe (const NPVariant& v)
    {
        switch (v.type)
        {
            case NPVariantType_Void:
                return "void";
            case NPVariantType_Null:
                return "null";
            case NPVariantType_Bool:
                return v.value.boolValue ? "bool:true" : "bool:false";
            case NPVariantType_Int32:
                return "int:" + std::to_string (v.value.intValue);
            case NPVariantType_Double:
            {
                char text[64];
                std::snprintf (text, sizeof (text), "double:%g", v.value.doubleValue);
                return text;
            }
            case NPVariantType_String:
                return "string:" + std::string (v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
            case NPVariantType_Object:
                return "object";
        }

        return "bad";
    }

    //==============================================================================
    // The browser's entries
    static void* memAlloc (uint32_t size)
    {
        if (current()->failAllocations)
            return nullptr;

        ++current()->liveBlocks;
        return std::malloc (size == 0 ? 1 : size);
    }

    static void memFree (void* block)
    {
        if (block != nullptr)
        {
            --current()->liveBlocks;
            std::free (block);
        }
    }

    static NPError getValue (NPP, NPNVariable variable, void* value)
    {
        auto* browser = current();

        if (variable != NPNVWindowNPObject || browser->window == nullptr || value == nullptr)
            return NPERR_GENERIC_ERROR;

        *static_cast<NPObject**> (value) = retainObject (browser->window);
        return NPERR_NO_ERROR;
    }

    static NPUTF8* utf8FromIdentifier (NPIdentifier id)
    {
        if (id == nullptr)
            return nullptr;

        const auto name = nameOf (id);
        auto* copy = static_cast<NPUTF8*> (memAlloc ((uint32_t)name.size() + 1));

        if (copy != nullptr)
            std::memcpy (copy, name.c_str(), name.size() + 1);

        return copy;
    }

    static NPObject* createObject (NPP npp, NPClass* objectClass)
    {
        if (objectClass == nullptr)
            return nullptr;

        auto* object = objectClass->allocate != nullptr ? objectClass->allocate (npp, objectClass)
                                                        : static_cast<NPObject*> (std::calloc (1, sizeof (NPObject)));
        object->_class = objectClass;
        object->referenceCount = 1;
        ++current()->liveObjects;
        return object;
    }

    static NPObject* retainObject (NPObject* object)
    {
        if (object != nullptr)
            ++object->referenceCount;

        return object;
    }

    static void releaseObject (NPObject* object)
    {
        if (object == nullptr || --object->referenceCount != 0)
            return;

        --current()->liveObjects;

        if (object->_class->deallocate != nullptr)
            object->_class->deallocate (object);
        else
            std::free (object);
    }

    static bool invoke (NPP, NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t count, NPVariant* result)
    {
        return o->_class->invoke (o, id, args, count, result);
    }

    static bool getProperty (NPP, NPObject* o, NPIdentifier id, NPVariant* result)
    {
        if (o->_class == &current()->pageClass)
            current()->query (nameOf (id));

        return o->_class->getProperty (o, id, result);
    }

    void query (const std::string& what)
    {
        if (onQuery)
            onQuery (what);
    }

    static bool setProperty (NPP, NPObject* o, NPIdentifier id, const NPVariant* value)
    {
        return o->_class->setProperty (o, id, value);
    }

    static bool removeProperty (NPP, NPObject* o, NPIdentifier id)
    {
        return o->_class->removeProperty (o, id);
    }

    static void releaseVariant (NPVariant* v)
    {
        if (v->type == NPVariantType_String)
            memFree (const_cast<NPUTF8*> (v->value.stringValue.UTF8Characters));
        else if (v->type == NPVariantType_Object)
            releaseObject (v->value.objectValue);

        v->type = NPVariantType_Void;
    }

    /** A copy the receiver owns: strings copied, objects retained. */
    static NPVariant copyVariant (const NPVariant& v)
    {
        if (v.type == NPVariantType_String)
            return stringVariant (std::string (v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length));

        if (v.type == NPVariantType_Object)
            retainObject (v.value.objectValue);

        return v;
    }

private:
    static NPAPITestBrowser*& current()
    {
        static NPAPITestBrowser* browser = nullptr;
        return browser;
    }

    static PageObject* page (NPObject* o)
    {
        return static_cast<PageObject*> (o);
    }

    static NPClass makePageClass()
    {
        NPClass c {};
        c.structVersion = NP_CLASS_STRUCT_VERSION_CTOR;
        c.allocate = [] (NPP, NPClass*) -> NPObject* { return new PageObject(); };
        c.deallocate = [] (NPObject* o) { delete page (o); };
        c.hasMethod = [] (NPObject* o, NPIdentifier id) { return page (o)->methods.count (nameOf (id)) > 0; };
        c.invoke = [] (NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t count, NPVariant* result)
        {
            auto found = page (o)->methods.find (nameOf (id));

            if (found == page (o)->methods.end())
                return false;

            std::vector<NPVariant> arguments (args, args + count);
            std::vector<std::string> described;

            for (auto& a : arguments)
                described.push_back (describe (a));

            page (o)->calls.push_back (described);
            *result = found->second (arguments);
            return true;
        };
        c.hasProperty = [] (NPObject* o, NPIdentifier id) { return page (o)->properties.count (nameOf (id)) > 0; };
        c.getProperty = [] (NPObject* o, NPIdentifier id, NPVariant* result)
        {
            auto found = page (o)->properties.find (nameOf (id));

            if (found == page (o)->properties.end())
                return false;

            *result = copyVariant (found->second);
            return true;
        };
        c.setProperty = [] (NPObject* o, NPIdentifier id, const NPVariant* value)
        {
            putProperty (page (o), nameOf (id), copyVariant (*value));
            return true;
        };
        c.removeProperty = [] (NPObject* o, NPIdentifier id)
        {
            auto found = page (o)->properties.find (nameOf (id));

            if (found == page (o)->properties.end())
                return false;

            releaseVariant (&found->second);
            page (o)->properties.erase (found);
            return true;
        };
        return c;
    }

    std::map<std::string, std::unique_ptr<std::string>> identifiers;
    NPClass pageClass = makePageClass();
    PageObject* window = nullptr;
};
