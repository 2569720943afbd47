#pragma once

#include "ComSupport.h"

#include <activscp.h>

#include <functional>
#include <map>
#include <string>

/** Runs a page's scripts in Wine's JScript (or VBScript) engine, as Internet Explorer does: the control is a
    named item under its element id, and a host window object gives the page setTimeout,
    clearTimeout, close, console.log and document.getElementById as globals. A console.log from any
    thread other than the apartment thread is marked in its line and remembered (ranOffApartment()).

    setTimeout takes a function or, as Internet Explorer's does, a text of code in the page's language.
    Timers are Win32 timers on the container's window, so they and every page function run on the
    apartment thread when the container's message loop dispatches them. close() and a script error
    end the loop (see finished()). Lines the page logs, and script errors, go to the print function.
*/
/** IActiveScriptSite's id (the MinGW import library lacks it). */
inline const IID iidActiveScriptSite = {
    0xdb01a1e3, 0xa42b, 0x11cf, { 0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64 }
};

class ScriptHost : public ComObject<ComInterface<IActiveScriptSite, iidActiveScriptSite>>
{
public:
    using Print = std::function<void (const std::wstring& line)>;

    enum class Language
    {
        jscript,
        vbscript
    };

    ScriptHost (HWND window, std::wstring elementId, IDispatch* control, Print print,
                Language language = Language::jscript);
    ~ScriptHost() override;

    /** Starts the engine; false with a reason when it is not there. */
    bool start (std::wstring& problem);

    /** Runs one script block; false when it fails to parse or run. */
    bool run (const std::wstring& script);

    /** Calls a global function of the page without arguments, if the page has one by that name;
        false when it has none or the call fails.
    */
    bool callGlobal (const std::wstring& name);

    /** The container window's procedure hands WM_TIMER here. */
    void timerFired (UINT_PTR id);

    /** Closes the engine and drops pending timers and every page object the host holds. */
    void close();

    bool finished() const noexcept
    {
        return closeRequested || scriptFailed;
    }

    bool hadScriptError() const noexcept
    {
        return scriptFailed;
    }

    /** Whether page code ever ran off the apartment thread (it must not). */
    bool ranOffApartment() const noexcept
    {
        return offApartment;
    }

    HRESULT STDMETHODCALLTYPE GetLCID (LCID* out) override;
    HRESULT STDMETHODCALLTYPE GetItemInfo (LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetDocVersionString (BSTR* out) override;
    HRESULT STDMETHODCALLTYPE OnScriptTerminate (const VARIANT*, const EXCEPINFO*) override;
    HRESULT STDMETHODCALLTYPE OnStateChange (SCRIPTSTATE) override;
    HRESULT STDMETHODCALLTYPE OnScriptError (IActiveScriptError* error) override;
    HRESULT STDMETHODCALLTYPE OnEnterScript() override;
    HRESULT STDMETHODCALLTYPE OnLeaveScript() override;

private:
    void buildWindowObject();

    HWND window;
    std::wstring elementId;
    IDispatch* control;
    Print print;
    ScriptObject* windowObject = nullptr;
    Language language;
    IActiveScript* engine = nullptr;
    IActiveScriptParse32* parser = nullptr;
    std::map<UINT_PTR, IDispatch*> timers;       // id -> the page function, with one reference
    std::map<UINT_PTR, std::wstring> codeTimers; // id -> the code text to run (setTimeout ("code", ms))
    UINT_PTR nextTimer = 1;
    const DWORD apartmentThread = GetCurrentThreadId();
    bool closeRequested = false, scriptFailed = false, offApartment = false;
};
