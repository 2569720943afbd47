#pragma once

#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <new>

/** The number of live COM objects of this binary (the library, a program): every ComObject counts
    itself here from construction to destruction. An in-process server may be unloaded only while it
    is 0 (DllCanUnloadNow); a program can check that everything it handed out came back.

    Atomic: objects come and go on any apartment thread, and COM asks from any thread.
*/
struct ComObjectCount
{
    static long getLiveCount() noexcept
    {
        return live().load();
    }

    static void objectCreated() noexcept
    {
        ++live();
    }

    static void objectDestroyed() noexcept
    {
        --live();
    }

private:
    static std::atomic<long>& live() noexcept
    {
        static std::atomic<long> count { 0 }; // one per binary: the library's objects are not a program's
        return count;
    }
};

/** One interface a ComObject implements, and the interface ids QueryInterface answers with it (the
    interface's own id and any base interface ids it also stands for, such as IID_IOleWindow for
    IOleInPlaceObject). IID_IUnknown is answered by the first interface of the object.
*/
template <typename InterfaceType, const IID&... ids>
struct ComInterface
{
    using Interface = InterfaceType;

    static bool answers (REFIID riid) noexcept
    {
        return ((riid == ids) || ...);
    }
};

/** The IUnknown of a COM object, written once: a reference count, QueryInterface over the object's
    list of interfaces, and the binary's live-object count (ComObjectCount).

    A new object starts with one reference, its creator's, which the creator hands on or releases:
    QueryInterface during construction cannot delete it. The object is deleted by the Release that
    takes the count to 0. The count is atomic, so AddRef and Release may come from any thread; what
    else the object allows on which thread, its class says. None of the three throws.

    @code
    class Thing : public ComObject<ComInterface<IDispatch, IID_IDispatch>,
                                   ComInterface<IOleInPlaceObject, IID_IOleInPlaceObject, IID_IOleWindow>>
    @endcode
*/
template <typename... Interfaces>
class ComObject : public Interfaces::Interface...
{
public:
    ComObject() noexcept
    {
        ComObjectCount::objectCreated();
    }

    virtual ~ComObject()
    {
        ComObjectCount::objectDestroyed();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** out) override
    {
        if (out == nullptr)
            return E_POINTER;

        *out = riid == IID_IUnknown ? static_cast<IUnknown*> (firstInterface()) : find (riid);

        if (*out == nullptr)
            return E_NOINTERFACE;

        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return ++referenceCount;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const auto count = --referenceCount;

        if (count == 0)
            delete this;

        return count;
    }

    /** The references held now (for tests and diagnostics; stale as soon as read). */
    ULONG getReferenceCount() const noexcept
    {
        return referenceCount.load();
    }

private:
    template <typename First, typename...>
    struct FirstOf
    {
        using Type = typename First::Interface;
    };

    auto* firstInterface() noexcept
    {
        return static_cast<typename FirstOf<Interfaces...>::Type*> (this);
    }

    void* find (REFIID riid) noexcept
    {
        void* found = nullptr;
        ((found = (found == nullptr && Interfaces::answers (riid)) ? static_cast<typename Interfaces::Interface*> (this)
                                                                   : found),
         ...);
        return found;
    }

    std::atomic<ULONG> referenceCount { 1 };

    ComObject (const ComObject&) = delete;
    ComObject& operator= (const ComObject&) = delete;
};

/** Runs one COM entry's body and turns anything it throws into the HRESULT COM expects: nothing may
    unwind into the caller's frames (a browser, COM's own runtime). A failed allocation gives
    E_OUTOFMEMORY, anything else E_UNEXPECTED.
*/
template <typename Body>
HRESULT comEntry (Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}
