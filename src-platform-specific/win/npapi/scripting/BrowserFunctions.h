#pragma once

#include "win/npapi/NPAPIDeclarations.h"

/** The process's copy of the browser's function table, and the calls the NPAPI host makes through it.

    NP_Initialize copies the browser's table into one fixed block of the 184 bytes this plug-in knows (the
    entries up to and including construct); bytes the browser's table did not supply stay zero. Every call
    into the browser goes through the functions below, never through the browser's own table.

    A browser may leave entries empty (an older or smaller table, or a zero pointer). An empty entry is
    treated as the browser answering nothing: void, false, a null pointer or empty text, and an error code
    where the entry returns one. Nothing is ever called through a null pointer.

    Threads: the browser's plug-in thread only, as NPAPI prescribes; there is no lock.
*/
class BrowserFunctions
{
public:
    /** NP_Initialize's work: checks the table (3 when it is missing, 8 for another major version, leaving the
        copy as it was) and otherwise copies the first min (size, 184) bytes into a zeroed copy; returns 0.
    */
    static NPError install (const NPNetscapeFuncs* browserTable);

    /** True once a table has been installed. */
    static bool isInstalled() noexcept;

    /** The copy as it stands (all zero before the first install). */
    static const NPNetscapeFuncs& getTable() noexcept;

    /** Forgets the table, as though the library had just been loaded. */
    static void reset() noexcept;

    //==============================================================================
    static const char* userAgent (NPP);
    static void* memAlloc (uint32_t size);
    static void memFree (void* block);
    static NPError getValue (NPP, NPNVariable, void* value);
    static NPIdentifier getStringIdentifier (const NPUTF8* name);
    static NPUTF8* utf8FromIdentifier (NPIdentifier);
    static NPObject* createObject (NPP, NPClass*);
    static NPObject* retainObject (NPObject*);
    static void releaseObject (NPObject*);
    static bool invoke (NPP, NPObject*, NPIdentifier, const NPVariant* args, uint32_t count, NPVariant* result);
    static bool getProperty (NPP, NPObject*, NPIdentifier, NPVariant* result);
    static bool setProperty (NPP, NPObject*, NPIdentifier, const NPVariant* value);
    static bool removeProperty (NPP, NPObject*, NPIdentifier);
    static bool hasMethod (NPP, NPObject*, NPIdentifier);
    static void releaseVariantValue (NPVariant*);

private:
    BrowserFunctions() = delete;
};
