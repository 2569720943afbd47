/*
 * Fixes the binary contract through which a browser and a plug-in call each other. The browser
 * passes its function table to NP_Initialize and has the plug-in's table filled by
 * NP_GetEntryPoints; later calls go through those pointers, with an NPP naming the instance.
 * Script calls travel from an NPObject through its NPClass callbacks, carrying NPIdentifier names
 * and NPVariant values. Field order, field width and enum values are all part of the contract, and
 * the assertions at the end stop the build when a size or table length drifts.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/** The NPAPI types a browser and a plug-in agree on, written for this project from the binary layout the
    browsers use on 32-bit Windows. Both the library and the test browser include this one header, so the two
    sides cannot drift apart. It has no Win32 dependency, so the scripting bridge built on it also compiles
    natively (for the sanitizers and the fuzzer); the sizes asserted at the end are the Win32 ones.

    Functions reached through the two function tables and the NPClass entries use the C calling convention;
    only the three exported entry points use the Windows API convention (NPAPI_ENTRY).
*/

#if defined(_WIN32) && ! defined(_WIN64)
#define NPAPI_ENTRY __stdcall
#else
#define NPAPI_ENTRY
#endif

// C linkage keeps C++ name mangling off the exported entry points, which the browser looks up by
// name.
extern "C"
{
    typedef int16_t NPError;
    typedef int16_t NPReason;
    // This is a byte, not a bool, and can hold values other than 0 and 1, so test it against zero.
    // The scripting functions further down use the real bool instead.
    typedef unsigned char NPBool;
    typedef char* NPMIMEType;
    typedef char NPUTF8;
    // An opaque handle the browser makes for a property or method name or an integer index. The
    // browser gives the same handle for the same name, so identifiers are compared as pointers,
    // without fetching their text.
    typedef void* NPIdentifier;

    // Both sides hold a pointer to this one structure for the life of an instance, and each side
    // leaves the other's field alone.
    struct NPP_t
    {
        void* pdata; // owned by the plug-in
        void* ndata; // owned by the browser
    };
    typedef NPP_t* NPP;

    // The fixed underlying type lets an enumerator be returned directly as an NPError, with the
    // 16-bit width the function tables expect.
    enum NPErrorCode : NPError
    {
        NPERR_NO_ERROR = 0,
        NPERR_GENERIC_ERROR = 1,
        NPERR_INVALID_INSTANCE_ERROR = 2,
        NPERR_INVALID_FUNCTABLE_ERROR = 3,
        NPERR_MODULE_LOAD_FAILED_ERROR = 4,
        NPERR_OUT_OF_MEMORY_ERROR = 5,
        NPERR_INVALID_PLUGIN_ERROR = 6,
        NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
        NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
        NPERR_INVALID_PARAM = 9,
        NPERR_INVALID_URL = 10,
        NPERR_FILE_NOT_FOUND = 11,
        NPERR_NO_DATA = 12,
        NPERR_STREAM_NOT_SEEKABLE = 13
    };

    // Tells destroystream and urlnotify how a transfer ended; only NPRES_DONE means that the data
    // arrived completely.
    enum NPReasonCode : NPReason
    {
        NPRES_DONE = 0,
        NPRES_NETWORK_ERR = 1,
        NPRES_USER_BREAK = 2
    };

    enum NPInstanceMode : uint16_t
    {
        NP_EMBED = 1,
        NP_FULL = 2
    };

    // The plug-in picks one of these in newstream by writing it through the stype pointer, which
    // is why the type is 16 bits wide. The two file modes lead to an asfile call once the data is
    // on disk.
    enum NPStreamType : uint16_t
    {
        NP_NORMAL = 1,
        NP_SEEK = 2,
        NP_ASFILE = 3,
        NP_ASFILEONLY = 4
    };

    /** What the browser asks of the plug-in through NPP_GetValue. */
    enum NPPVariable : int
    {
        NPPVpluginNameString = 1,
        NPPVpluginDescriptionString = 2,
        NPPVpluginWindowBool = 3,
        NPPVpluginTransparentBool = 4,
        NPPVjavaClass = 5,
        NPPVpluginWindowSize = 6,
        NPPVpluginTimerInterval = 7,
        // The numbering jumps from 7 to 10 here. The values are written out because the browser
        // sends the number itself, so closing the gap would change the meaning of each later
        // request.
        NPPVpluginScriptableInstance = 10,
        NPPVpluginScriptableIID = 11,
        NPPVjavascriptPushCallerBool = 12,
        NPPVpluginKeepLibraryInMemory = 13,
        NPPVpluginNeedsXEmbed = 14,
        // The answer is an NPObject* stored through the void pointer, and it carries a reference
        // that the browser releases later. JucePluginInstance::getScriptableObject makes that
        // object and adds the reference.
        NPPVpluginScriptableNPObject = 15,
        NPPVformValue = 16
    };

    /** What the plug-in asks of the browser through NPN_GetValue. */
    enum NPNVariable : int
    {
        NPNVxDisplay = 1,
        NPNVxtAppContext = 2,
        NPNVnetscapeWindow = 3,
        NPNVjavascriptEnabledBool = 4,
        NPNVasdEnabledBool = 5,
        NPNVisOfflineBool = 6,
        NPNVserviceManager = 10,
        NPNVDOMElement = 11,
        NPNVDOMWindow = 12,
        NPNVToolkit = 13,
        NPNVSupportsXEmbedBool = 14,
        // An object obtained through this or the next variable comes with a reference for the
        // plug-in, which has to give it back through releaseobject.
        NPNVWindowNPObject = 15,
        NPNVPluginElementNPObject = 16
    };

    enum NPWindowType : int32_t
    {
        NPWindowTypeWindow = 1,
        NPWindowTypeDrawable = 2
    };

    // The order is top, left, bottom, right in 16-bit fields, whereas a Win32 RECT starts with
    // left and uses 32-bit fields, so the two cannot be cast to each other.
    struct NPRect
    {
        uint16_t top, left, bottom, right;
    };

    struct NPWindow
    {
        void* window; // the HWND on Windows
        int32_t x, y;
        // These are unsigned, while JUCE sizes are int, so the holder clamps them: 4294967295
        // becomes 2147483647 rather than -1.
        uint32_t width, height;
        NPRect clipRect;
        int32_t type; // an NPWindowType
    };

    struct NPStream
    {
        void* pdata;
        void* ndata;
        const char* url;
        // The expected length in bytes, or zero when the browser does not know it, so zero does
        // not mean an empty stream.
        uint32_t end;
        uint32_t lastmodified;
        void* notifyData;
        const char* headers;
    };

    // State a plug-in may hand over in destroy and get back in a later newp for the same page. The
    // browser frees the buffer, so it has to come from memalloc.
    struct NPSavedData
    {
        int32_t len;
        void* buf;
    };

    // Declared but not defined, so it can be passed on as a pointer while its fields stay out of
    // reach.
    struct NPPrint;

    //==============================================================================
    // Scripting objects

    struct NPObject;
    struct NPClass;

    // The text need not end in a zero byte, so read exactly UTF8Length bytes. The count is bytes,
    // not characters: a single e with an acute accent has length 2.
    struct NPString
    {
        const NPUTF8* UTF8Characters;
        uint32_t UTF8Length; // bytes, no terminator counted
    };

    // The 32-bit underlying type fixes the width of the tag at the start of NPVariant. Void and
    // null have no union member; the tag alone is their value.
    enum NPVariantType : int32_t
    {
        NPVariantType_Void = 0,
        NPVariantType_Null = 1,
        NPVariantType_Bool = 2,
        NPVariantType_Int32 = 3,
        NPVariantType_Double = 4,
        NPVariantType_String = 5,
        NPVariantType_Object = 6
    };

    // A tagged value: read only the union member that type names. Arguments stay the caller's,
    // whereas a result passes to the caller, who releases it with releasevariantvalue.
    struct NPVariant
    {
        NPVariantType type;
        union
        {
            bool boolValue;
            int32_t intValue;
            double doubleValue;
            // In a result, the characters have to come from memalloc, since the receiver frees
            // them through the browser.
            NPString stringValue;
            NPObject* objectValue;
        } value;
    };

    typedef NPObject* (*NPAllocateFunctionPtr) (NPP, NPClass*);
    // Runs when the last reference goes. It has to free the memory the same way the class's
    // allocate obtained it.
    typedef void (*NPDeallocateFunctionPtr) (NPObject*);
    // Called when the instance goes while references to the object remain. The memory has to stay
    // valid until deallocate, as the page may still hold the object.
    typedef void (*NPInvalidateFunctionPtr) (NPObject*);
    typedef bool (*NPHasMethodFunctionPtr) (NPObject*, NPIdentifier);
    // The uint32_t is the number of arguments in the array. The last parameter receives the
    // result, which the caller may use only when the function returns true.
    typedef bool (*NPInvokeFunctionPtr) (NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*);
    typedef bool (*NPInvokeDefaultFunctionPtr) (NPObject*, const NPVariant*, uint32_t, NPVariant*);
    typedef bool (*NPHasPropertyFunctionPtr) (NPObject*, NPIdentifier);
    typedef bool (*NPGetPropertyFunctionPtr) (NPObject*, NPIdentifier, NPVariant*);
    typedef bool (*NPSetPropertyFunctionPtr) (NPObject*, NPIdentifier, const NPVariant*);
    typedef bool (*NPRemovePropertyFunctionPtr) (NPObject*, NPIdentifier);
    // The callee allocates the identifier array with memalloc and stores its length through the
    // last parameter; the caller frees the array.
    typedef bool (*NPEnumerationFunctionPtr) (NPObject*, NPIdentifier**, uint32_t*);
    typedef bool (*NPConstructFunctionPtr) (NPObject*, const NPVariant*, uint32_t, NPVariant*);

    enum NPClassVersion : uint32_t
    {
        NP_CLASS_STRUCT_VERSION_ENUM = 2, // enumerate present
        NP_CLASS_STRUCT_VERSION_CTOR = 3  // enumerate and construct present
    };

    // Each object points to its class table instead of copying it, so the table has to outlive
    // every object made from it. structVersion tells the browser how far it may read: with version
    // 2 it stops after enumerate.
    struct NPClass
    {
        uint32_t structVersion;
        NPAllocateFunctionPtr allocate;
        NPDeallocateFunctionPtr deallocate;
        NPInvalidateFunctionPtr invalidate;
        NPHasMethodFunctionPtr hasMethod;
        NPInvokeFunctionPtr invoke;
        NPInvokeDefaultFunctionPtr invokeDefault;
        NPHasPropertyFunctionPtr hasProperty;
        NPGetPropertyFunctionPtr getProperty;
        NPSetPropertyFunctionPtr setProperty;
        NPRemovePropertyFunctionPtr removeProperty;
        NPEnumerationFunctionPtr enumerate; // structVersion 2 and later
        NPConstructFunctionPtr construct;   // structVersion 3 and later
    };

    /** Every scriptable object starts with these two fields; a plug-in's own object type extends it. */
    struct NPObject
    {
        NPClass* _class;
        // Changed through the browser's retainobject and releaseobject, so that reaching zero also
        // leads to deallocate. An object from createobject starts at 1.
        uint32_t referenceCount;
    };

    //==============================================================================
    // The plug-in's function table, filled in by NP_GetEntryPoints

    typedef NPError (*NPP_NewProcPtr) (NPMIMEType, NPP, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                                       NPSavedData*);
    typedef NPError (*NPP_DestroyProcPtr) (NPP, NPSavedData**);
    typedef NPError (*NPP_SetWindowProcPtr) (NPP, NPWindow*);
    // stype is an output of the plug-in and takes an NPStreamType.
    typedef NPError (*NPP_NewStreamProcPtr) (NPP, NPMIMEType, NPStream*, NPBool seekable, uint16_t* stype);
    typedef NPError (*NPP_DestroyStreamProcPtr) (NPP, NPStream*, NPReason);
    typedef void (*NPP_StreamAsFileProcPtr) (NPP, NPStream*, const char* fname);
    // Returns how many bytes the plug-in can take now; the browser asks this before it calls
    // write.
    typedef int32_t (*NPP_WriteReadyProcPtr) (NPP, NPStream*);
    // Returns the number of bytes taken, and a negative result makes the browser end the stream.
    typedef int32_t (*NPP_WriteProcPtr) (NPP, NPStream*, int32_t offset, int32_t len, void* buffer);
    typedef void (*NPP_PrintProcPtr) (NPP, NPPrint*);
    typedef int16_t (*NPP_HandleEventProcPtr) (NPP, void* event);
    // notifyData is the pointer the plug-in gave to geturlnotify or posturlnotify, returned
    // unchanged so that it can match the answer to its request.
    typedef void (*NPP_URLNotifyProcPtr) (NPP, const char* url, NPReason, void* notifyData);
    typedef NPError (*NPP_GetValueProcPtr) (NPP, NPPVariable, void* value);
    // The variable types cross over here: the browser sets one of its own variables, an
    // NPNVariable, while getvalue asks for an NPPVariable. The browser's table mirrors this.
    typedef NPError (*NPP_SetValueProcPtr) (NPP, NPNVariable, void* value);

    // The plug-in writes its functions into this table, which belongs to the browser.
    struct NPPluginFuncs
    {
        uint16_t size;
        uint16_t version;
        NPP_NewProcPtr newp;
        NPP_DestroyProcPtr destroy;
        NPP_SetWindowProcPtr setwindow;
        NPP_NewStreamProcPtr newstream;
        NPP_DestroyStreamProcPtr destroystream;
        NPP_StreamAsFileProcPtr asfile;
        NPP_WriteReadyProcPtr writeready;
        NPP_WriteProcPtr write;
        NPP_PrintProcPtr print;
        NPP_HandleEventProcPtr event;
        NPP_URLNotifyProcPtr urlnotify;
        void* javaClass;
        NPP_GetValueProcPtr getvalue;
        NPP_SetValueProcPtr setvalue;
    };

    //==============================================================================
    // The browser's function table, handed to NP_Initialize. Only the entries up to and including construct are
    // declared; later browsers append more, which a plug-in never reads.

    typedef NPError (*NPN_GetURLProcPtr) (NPP, const char* url, const char* window);
    // With file set, buf holds the path of a file to send; otherwise it holds the data itself, len
    // bytes long.
    typedef NPError (*NPN_PostURLProcPtr) (NPP, const char* url, const char* window, uint32_t len, const char* buf,
                                           NPBool file);
    typedef NPError (*NPN_RequestReadProcPtr) (NPStream*, void* rangeList);
    typedef NPError (*NPN_NewStreamProcPtr) (NPP, NPMIMEType, const char* window, NPStream**);
    typedef int32_t (*NPN_WriteProcPtr) (NPP, NPStream*, int32_t len, void* buffer);
    typedef NPError (*NPN_DestroyStreamProcPtr) (NPP, NPStream*, NPReason);
    typedef void (*NPN_StatusProcPtr) (NPP, const char* message);
    // The returned text stays the browser's, so the plug-in copies what it wants to keep and does
    // not free it.
    typedef const char* (*NPN_UserAgentProcPtr) (NPP);
    // Memory that one side allocates and the other frees has to come from here and go back through
    // memfree, because the two modules may use different C runtime heaps.
    typedef void* (*NPN_MemAllocProcPtr) (uint32_t size);
    typedef void (*NPN_MemFreeProcPtr) (void* ptr);
    typedef uint32_t (*NPN_MemFlushProcPtr) (uint32_t size);
    typedef void (*NPN_ReloadPluginsProcPtr) (NPBool reloadPages);
    typedef void* (*NPN_GetJavaEnvProcPtr)();
    typedef void* (*NPN_GetJavaPeerProcPtr) (NPP);
    typedef NPError (*NPN_GetURLNotifyProcPtr) (NPP, const char* url, const char* target, void* notifyData);
    typedef NPError (*NPN_PostURLNotifyProcPtr) (NPP, const char* url, const char* target, uint32_t len,
                                                 const char* buf, NPBool file, void* notifyData);
    typedef NPError (*NPN_GetValueProcPtr) (NPP, NPNVariable, void* value);
    typedef NPError (*NPN_SetValueProcPtr) (NPP, NPPVariable, void* value);
    typedef void (*NPN_InvalidateRectProcPtr) (NPP, NPRect*);
    typedef void (*NPN_InvalidateRegionProcPtr) (NPP, void* region);
    typedef void (*NPN_ForceRedrawProcPtr) (NPP);
    typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr) (const NPUTF8* name);
    // names and identifiers are parallel arrays of count entries, and the caller provides both.
    typedef void (*NPN_GetStringIdentifiersProcPtr) (const NPUTF8** names, int32_t count, NPIdentifier* identifiers);
    typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr) (int32_t value);
    typedef bool (*NPN_IdentifierIsStringProcPtr) (NPIdentifier);
    typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr) (NPIdentifier); // the caller frees the text with memfree
    typedef int32_t (*NPN_IntFromIdentifierProcPtr) (NPIdentifier);
    typedef NPObject* (*NPN_CreateObjectProcPtr) (NPP, NPClass*);
    typedef NPObject* (*NPN_RetainObjectProcPtr) (NPObject*);
    typedef void (*NPN_ReleaseObjectProcPtr) (NPObject*);
    typedef bool (*NPN_InvokeProcPtr) (NPP, NPObject*, NPIdentifier, const NPVariant* args, uint32_t count,
                                       NPVariant* result);
    typedef bool (*NPN_InvokeDefaultProcPtr) (NPP, NPObject*, const NPVariant* args, uint32_t count, NPVariant* result);
    typedef bool (*NPN_EvaluateProcPtr) (NPP, NPObject*, NPString* script, NPVariant* result);
    typedef bool (*NPN_GetPropertyProcPtr) (NPP, NPObject*, NPIdentifier, NPVariant* result);
    typedef bool (*NPN_SetPropertyProcPtr) (NPP, NPObject*, NPIdentifier, const NPVariant* value);
    typedef bool (*NPN_RemovePropertyProcPtr) (NPP, NPObject*, NPIdentifier);
    typedef bool (*NPN_HasPropertyProcPtr) (NPP, NPObject*, NPIdentifier);
    typedef bool (*NPN_HasMethodProcPtr) (NPP, NPObject*, NPIdentifier);
    // Frees the string or releases the object inside the variant, but not the NPVariant structure
    // itself, which may therefore live on the stack.
    typedef void (*NPN_ReleaseVariantValueProcPtr) (NPVariant*);
    typedef void (*NPN_SetExceptionProcPtr) (NPObject*, const NPUTF8* message);
    // Each push needs a matching pop, or the changed pop-up state outlasts the call it was meant
    // for.
    typedef void (*NPN_PushPopupsEnabledStateProcPtr) (NPP, NPBool enabled);
    typedef void (*NPN_PopPopupsEnabledStateProcPtr) (NPP);
    typedef bool (*NPN_EnumerateProcPtr) (NPP, NPObject*, NPIdentifier**, uint32_t* count);
    // The one browser function meant for calls from other threads: it runs the function later on
    // the plug-in thread, so userData has to live until then.
    typedef void (*NPN_PluginThreadAsyncCallProcPtr) (NPP, void (*function) (void*), void* userData);
    typedef bool (*NPN_ConstructProcPtr) (NPP, NPObject*, const NPVariant* args, uint32_t count, NPVariant* result);

    // Check size before using a late entry, because an older browser may hand over a shorter
    // table. On Win32, construct starts at 4 + 44 * 4 = 180, so it is present only when size is at
    // least 184.
    struct NPNetscapeFuncs
    {
        uint16_t size;
        // Version 0.27 is therefore plain 27, while 1.2 would be 256 + 2 = 258.
        uint16_t version; // the major version is the high byte
        NPN_GetURLProcPtr geturl;
        NPN_PostURLProcPtr posturl;
        NPN_RequestReadProcPtr requestread;
        NPN_NewStreamProcPtr newstream;
        NPN_WriteProcPtr write;
        NPN_DestroyStreamProcPtr destroystream;
        NPN_StatusProcPtr status;
        NPN_UserAgentProcPtr uagent;
        NPN_MemAllocProcPtr memalloc;
        NPN_MemFreeProcPtr memfree;
        NPN_MemFlushProcPtr memflush;
        NPN_ReloadPluginsProcPtr reloadplugins;
        NPN_GetJavaEnvProcPtr getJavaEnv;
        NPN_GetJavaPeerProcPtr getJavaPeer;
        NPN_GetURLNotifyProcPtr geturlnotify;
        NPN_PostURLNotifyProcPtr posturlnotify;
        NPN_GetValueProcPtr getvalue;
        NPN_SetValueProcPtr setvalue;
        NPN_InvalidateRectProcPtr invalidaterect;
        NPN_InvalidateRegionProcPtr invalidateregion;
        NPN_ForceRedrawProcPtr forceredraw;
        NPN_GetStringIdentifierProcPtr getstringidentifier;
        NPN_GetStringIdentifiersProcPtr getstringidentifiers;
        NPN_GetIntIdentifierProcPtr getintidentifier;
        NPN_IdentifierIsStringProcPtr identifierisstring;
        NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
        NPN_IntFromIdentifierProcPtr intfromidentifier;
        NPN_CreateObjectProcPtr createobject;
        NPN_RetainObjectProcPtr retainobject;
        NPN_ReleaseObjectProcPtr releaseobject;
        NPN_InvokeProcPtr invoke;
        NPN_InvokeDefaultProcPtr invokeDefault;
        NPN_EvaluateProcPtr evaluate;
        NPN_GetPropertyProcPtr getproperty;
        NPN_SetPropertyProcPtr setproperty;
        NPN_RemovePropertyProcPtr removeproperty;
        NPN_HasPropertyProcPtr hasproperty;
        NPN_HasMethodProcPtr hasmethod;
        NPN_ReleaseVariantValueProcPtr releasevariantvalue;
        NPN_SetExceptionProcPtr setexception;
        NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
        NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
        NPN_EnumerateProcPtr enumerate;
        NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
        NPN_ConstructProcPtr construct;
    };

    //==============================================================================
    // The three exported entry points

    NPError NPAPI_ENTRY NP_GetEntryPoints (NPPluginFuncs* pluginFuncs);
    // The calling convention has to match the browser's, because with __stdcall the called
    // function removes the arguments from the stack; a mismatch would leave the stack pointer
    // wrong.
    NPError NPAPI_ENTRY NP_Initialize (NPNetscapeFuncs* browserFuncs);
    NPError NPAPI_ENTRY NP_Shutdown();
}

/** The table version a browser of this generation announces: 0.27 (major in the high byte). */
constexpr uint16_t npapiBrowserTableVersion = 27;
/** The plug-in table version this plug-in announces. */
constexpr uint16_t npapiPluginTableVersion = 19;

// The layout both sides must agree on. The sizes are those of 32-bit Windows; natively only the layout that does
// not depend on the pointer size is checked.
static_assert (sizeof (NPError) == 2 && sizeof (NPReason) == 2 && sizeof (NPBool) == 1, "basic NPAPI types");
// The scripting callbacks return bool and NPVariant stores one, so another width would make the
// two sides read different bytes.
static_assert (sizeof (bool) == 1, "NPAPI's bool is one byte");
// Compares the two offsets instead of naming a number, because alignment puts the first pointer at
// 4 in a 32-bit build and at 8 in a 64-bit one.
static_assert (offsetof (NPNetscapeFuncs, geturl) == offsetof (NPPluginFuncs, newp), "table headers");
// The distance from the first entry to the last is one less than their number, hence 44 for 45.
// Two swapped entries keep this distance, so the order itself has to be checked by hand.
static_assert (offsetof (NPNetscapeFuncs, construct) - offsetof (NPNetscapeFuncs, geturl) == 44 * sizeof (void*),
               "browser table: 45 entries up to construct");
static_assert (offsetof (NPPluginFuncs, setvalue) - offsetof (NPPluginFuncs, newp) == 13 * sizeof (void*),
               "plug-in table: 14 entries");
static_assert (offsetof (NPClass, construct) - offsetof (NPClass, allocate) == 11 * sizeof (void*),
               "NPClass: 12 entries after the version");

#if defined(_WIN32) && ! defined(_WIN64)
// Two 16-bit fields and 45 pointers: 4 + 45 * 4 = 184.
static_assert (sizeof (NPNetscapeFuncs) == 184, "NPNetscapeFuncs is 184 bytes on Win32");
// Likewise 4 + 14 * 4 = 60.
static_assert (sizeof (NPPluginFuncs) == 60, "NPPluginFuncs is 60 bytes on Win32");
// Handle 4, position 8, size 8, clip rectangle 8 and type 4 add up to 32.
static_assert (sizeof (NPWindow) == 32, "NPWindow is 32 bytes on Win32");
static_assert (sizeof (NPObject) == 8, "NPObject is 8 bytes on Win32");
static_assert (sizeof (NPString) == 8, "NPString is 8 bytes on Win32");
// The double aligns the union to 8 bytes, so 4 bytes of padding follow the 4-byte tag: 4 + 4 + 8 =
// 16.
static_assert (sizeof (NPVariant) == 16 && offsetof (NPVariant, value) == 8, "NPVariant is 16 bytes on Win32");
// The version and 12 pointers: 4 + 12 * 4 = 52.
static_assert (sizeof (NPClass) == 52, "NPClass is 52 bytes on Win32");
static_assert (sizeof (NPP_t) == 8, "NPP is two pointers");
#endif
