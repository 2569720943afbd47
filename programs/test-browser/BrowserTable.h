#pragma once

#include "NPAPIDeclarations.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

/** The browser's half of NPAPI: the function table handed to NP_Initialize, and the bookkeeping behind it.

    - Every entry up to and including construct is filled. The entries a plug-in of this kind has no business
      calling (URLs, streams, drawing, pop-ups, exceptions, evaluation, the Java and thread entries, and the
      scripting entries the library does not use) log the call through the Client and fail with their
      error answer, so that a test sees the call instead of a silent success.
    - String identifiers are interned: one NPIdentifier per text for the life of the table.
    - NPN_MemAlloc/NPN_MemFree keep a table of live blocks; freeing a pointer that is not a live block is
      reported as a fault, not passed to the heap.
    - NPObjects keep reference counts; calls on an object that is not alive (released to zero, or never made)
      are reported as faults and answered as failures instead of being followed.

    There is one table per process, as in a browser: the table's C functions find it through a process-wide
    pointer set while the object lives. Everything runs on the browser's thread (the one that pumps the
    window's messages); the table is not thread-safe, as NPAPI does not ask it to be.
*/
class BrowserTable
{
public:
    /** What the table needs from the rest of the browser. */
    struct Client
    {
        virtual ~Client() = default;

        /** The user agent text for an instance (or for no instance). */
        virtual const char* userAgentFor (NPP instance) = 0;

        /** The page's window object for the instance, with a new reference, or null. */
        virtual NPObject* windowObjectFor (NPP instance) = 0;

        /** A line for the transcript: an unexpected call or a fault of the plug-in. */
        virtual void browserNote (const juce::String& text) = 0;

        /** The plug-in asks the page something: "userAgent" for NPN_UserAgent, the property's name for
            NPN_GetProperty. Called before the answer is made, where a page's own code could run.
        */
        virtual void browserQuery (NPP instance, const std::string& what) = 0;
    };

    explicit BrowserTable (Client& client);
    ~BrowserTable();

    /** The table, filled, for NP_Initialize. */
    NPNetscapeFuncs* getTable() noexcept
    {
        return &table;
    }

    //==============================================================================
    // The same services for the browser's own code.

    void* allocate (size_t numBytes);
    void free (void* block);

    NPIdentifier getStringIdentifier (const char* utf8);
    /** The text of a string identifier made here; false for anything else. */
    bool getIdentifierText (NPIdentifier identifier, std::string& text) const;

    NPObject* createObject (NPP instance, NPClass* objectClass);
    NPObject* retain (NPObject* object);
    void release (NPObject* object);
    bool isLive (const NPObject* object) const;

    /** Frees what a variant owns (a string's block, an object's reference) and makes it void. */
    void releaseVariant (NPVariant& variant);

    /** A string variant holding a copy of the text in a block of this table. */
    NPVariant makeString (const std::string& utf8);

    int getNumLiveBlocks() const noexcept
    {
        return (int)blocks.size();
    }
    int getNumLiveObjects() const noexcept
    {
        return (int)objects.size();
    }
    /** Live objects whose class is the given one. */
    int getNumLiveObjectsOfClass (const NPClass* objectClass) const;

    int getNumUnexpectedCalls() const noexcept
    {
        return unexpectedCalls;
    }
    int getNumFaults() const noexcept
    {
        return faults;
    }

    /** The table in use; only valid while one exists. */
    static BrowserTable& current();

    //==============================================================================
    // For the table's C functions.

    Client& getClient() noexcept
    {
        return client;
    }
    void unexpected (const char* entry);
    void fault (const juce::String& what);
    bool isKnownIdentifier (NPIdentifier identifier) const;

    /** The object if it is alive and has a class; otherwise reports the fault (naming the entry) and gives null. */
    NPObject* liveObject (NPObject* object, const char* entry);

private:
    struct Identifier
    {
        bool isString;
        std::string text;
        int32_t number;
    };

    Client& client;
    NPNetscapeFuncs table {};
    std::map<std::string, std::unique_ptr<Identifier>> stringIdentifiers;
    std::unordered_set<const void*> knownIdentifiers;
    std::unordered_map<void*, size_t> blocks;
    std::unordered_set<const NPObject*> objects;
    int unexpectedCalls = 0;
    int faults = 0;

    JUCE_DECLARE_NON_COPYABLE (BrowserTable)
};
