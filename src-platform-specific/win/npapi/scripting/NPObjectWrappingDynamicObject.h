#pragma once

#include <juce_core/juce_core.h>

#include "win/npapi/NPAPIDeclarations.h"

/** A plug-in value (normally a var holding a DynamicObject: the plug-in's script object, or an object one of its
    methods returned) presented to the browser as an NPObject, so that page script can call its methods and read
    and write its properties.

    Only the browser creates one, through NPN_CreateObject with getClass() (wrapForBrowser does that), and only
    the class's deallocate entry destroys it: it lives as long as the browser holds a reference, and the value it
    holds lives as long. The browser counts the references.

    Every NPClass entry answers false when the value holds no object, when the browser passes a null pointer it
    must not (an object, arguments with a positive count, a value to write), or when the name is unknown to the
    browser. A call the object carries out reports success whatever it returns. Nothing is logged beyond the scope
    trace of invoke, and no script exception is raised. Each entry is a guarded NPAPI entry (NPAPIEntryGuard.h):
    an exception inside makes it answer false (allocate: null) with an ERROR line, and never reaches the browser.

    Threads: the browser's plug-in thread only.
*/
struct NPObjectWrappingDynamicObject : public NPObject
{
    explicit NPObjectWrappingDynamicObject (NPP instance) noexcept;
    virtual ~NPObjectWrappingDynamicObject();

    /** The one class of these objects (structure version 2: enumerate present, no construct). */
    static NPClass* getClass() noexcept;

    /** The wrapper behind an NPObject of this class, or nullptr for any other object. */
    static NPObjectWrappingDynamicObject* fromNPObject (NPObject*) noexcept;

    /** The instance it was created for; every conversion it makes uses it. */
    const NPP npp;

    /** Void until wrapForBrowser stores the wrapped value. */
    juce::var value;

    //==============================================================================
    // The NPClass entries
    static NPObject* allocate (NPP, NPClass*);
    static void deallocate (NPObject*);
    static void invalidate (NPObject*);
    static bool hasMethod (NPObject*, NPIdentifier);
    static bool invoke (NPObject*, NPIdentifier, const NPVariant* args, uint32_t count, NPVariant* result);
    static bool invokeDefault (NPObject*, const NPVariant* args, uint32_t count, NPVariant* result);
    static bool hasProperty (NPObject*, NPIdentifier);
    static bool getProperty (NPObject*, NPIdentifier, NPVariant* result);
    static bool setProperty (NPObject*, NPIdentifier, const NPVariant* value);
    static bool removeProperty (NPObject*, NPIdentifier);
    static bool enumerate (NPObject*, NPIdentifier** names, uint32_t* count);

    /** Removes from the wrapped object every property whose value is a page object (a browser NPObject the page
        stored there, "plugin.self = plugin" among them). Such a value holds a reference the browser's collector
        cannot see, so a page object that leads back to this one would keep both alive for good; the instance
        breaks those cycles when it is destroyed. Does nothing for any other object.
    */
    static void dropPageValues (NPObject*);

private:
    JUCE_DECLARE_NON_COPYABLE (NPObjectWrappingDynamicObject)
};

/** Asks the browser for a new NPObjectWrappingDynamicObject for the instance and stores a copy of the value in
    it. The object comes with the one reference NPN_CreateObject gives, which the caller owns; null when the
    browser creates no object.
*/
NPObject* wrapForBrowser (NPP npp, const juce::var& value);
