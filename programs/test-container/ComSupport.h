#pragma once

#include <windows.h>
#include <oleauto.h>

#include "win/system/ComObject.h"

#include <functional>
#include <map>
#include <string>
#include <utility>

/*  Small COM helpers for the container: an owning interface pointer, BSTR and VARIANT texts, and a
    script-visible object whose members are C++ functions. Everything here runs on the container's
    one apartment thread.
*/

/** Owns one reference on an interface. */
template <typename Interface>
class ComPtr
{
public:
    ComPtr() = default;
    ComPtr (const ComPtr&) = delete;
    ComPtr (ComPtr&& other) noexcept
        : pointer (other.detach())
    {
    }
    ComPtr& operator= (const ComPtr&) = delete;

    ~ComPtr()
    {
        reset();
    }

    void reset()
    {
        if (pointer != nullptr)
            pointer->Release();

        pointer = nullptr;
    }

    /** For a call that writes a new reference. */
    Interface** out()
    {
        reset();
        return &pointer;
    }

    /** Gives up the reference without releasing it. */
    Interface* detach() noexcept
    {
        auto* p = pointer;
        pointer = nullptr;
        return p;
    }

    void** outVoid()
    {
        return reinterpret_cast<void**> (out());
    }

    Interface* get() const noexcept
    {
        return pointer;
    }

    Interface* operator->() const noexcept
    {
        return pointer;
    }

    explicit operator bool() const noexcept
    {
        return pointer != nullptr;
    }

private:
    Interface* pointer = nullptr;
};

/** A VARIANT's value as text (empty for what has none). */
std::wstring textOf (const VARIANT& value);

/** A BSTR copy of a text, for an output parameter. */
BSTR allocText (const std::wstring& text);

/** An object that script sees as an IDispatch with named methods and values.

    A method receives the arguments in script order (the reversed DISPPARAMS order undone), each a
    copy by value (references read through), and may write the result. A value member answers a property get with a copy
   of its VARIANT. Unknown names give DISP_E_UNKNOWNNAME. The object lives while references exist.
*/
class ScriptObject : public ComObject<ComInterface<IDispatch, IID_IDispatch>>
{
public:
    using Method = std::function<HRESULT (const VARIANT* arguments, UINT count, VARIANT* result)>;

    ScriptObject() = default;
    ~ScriptObject() override;

    void addMethod (const std::wstring& name, Method method);

    /** A value member; an IDispatch in it gets one reference of the object's. */
    void addValue (const std::wstring& name, IDispatch* object);

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT*) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo**) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke (DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                      EXCEPINFO*, UINT*) override;

    /** Drops every member (and the references the values hold), so that cycles end. */
    void clear();

private:
    struct Member
    {
        std::wstring name;
        Method method;
        IDispatch* object = nullptr;
    };

    std::map<DISPID, Member> members;
};
