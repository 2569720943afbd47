/*
 * Hosts a script engine for one page whose scripts see two named items, the control and a
 * host-built window object. The constructor builds the window object, start() creates and connects
 * the engine, and only after that may run() be called. While page code runs, the engine calls back
 * into GetItemInfo() to resolve the items and into OnScriptError() to report failures. setTimeout
 * files each request in one of two maps under ids from one shared counter, and timerFired() takes
 * it out again. The flags for a script error and a close request are never reset, so one error
 * makes later run() and callGlobal() calls return false.
 */
#include "ScriptHost.h"

#include <utility>

namespace
{
// Wine's JScript and the interface ids the MinGW import library lacks.
const CLSID clsidJScript = { 0xf414c260, 0x6ac0, 0x11cf, { 0xb6, 0xd1, 0x00, 0xaa, 0x00, 0xbb, 0xbb, 0x58 } };
const CLSID clsidVBScript = { 0xb54f3741, 0x5b07, 0x11cf, { 0xa4, 0xb0, 0x00, 0xaa, 0x00, 0x4a, 0x55, 0xe8 } };
const IID iidActiveScriptParse32 = { 0xbb1a2ae2, 0xa4f9, 0x11cf, { 0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64 } };
const IID iidActiveScript = { 0xbb1a2ae1, 0xa4f9, 0x11cf, { 0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64 } };

constexpr const wchar_t* windowItem = L"window";
} // namespace

ScriptHost::ScriptHost (HWND w, std::wstring id, IDispatch* c, Print p, Language l)
    : window (w)
    , elementId (std::move (id))
    , control (c)
    , print (std::move (p))
    , language (l)
{
    // The host owns this reference until its destructor, because getElementById and GetItemInfo()
    // may hand the control out at any time before then.
    control->AddRef();
    buildWindowObject();
}

ScriptHost::~ScriptHost()
{
    close();
    control->Release();
}

void ScriptHost::buildWindowObject()
{
    windowObject = new ScriptObject();

    windowObject->addMethod (L"setTimeout",
                             [this] (const VARIANT* arguments, UINT count, VARIANT* result)
                             {
                                 // A string argument is code text and an object is a function.
                                 // Anything else, a null object included, is refused below before
                                 // an id is used up or a timer is set.
                                 const bool isCode = count > 0 && arguments[0].vt == VT_BSTR;

                                 if (count < 1 ||
                                     (! isCode && (arguments[0].vt != VT_DISPATCH || arguments[0].pdispVal == nullptr)))
                                     return E_INVALIDARG;

                                 // A missing delay or one that is no number gives 0, which
                                 // SetTimer below replaces with USER_TIMER_MINIMUM; "250" stays
                                 // 250 ms.
                                 const auto delay = count > 1 ? _wtoi (textOf (arguments[1]).c_str()) : 0;
                                 const auto id = nextTimer++;

                                 if (isCode)
                                 {
                                     codeTimers[id] = textOf (arguments[0]);
                                 }
                                 else
                                 {
                                     // The script may drop its function as soon as setTimeout
                                     // returns, so the map needs its own reference. clearTimeout,
                                     // timerFired() or close() gives it back.
                                     arguments[0].pdispVal->AddRef();
                                     timers[id] = arguments[0].pdispVal;
                                 }

                                 SetTimer (window, id, (UINT)(delay > 0 ? delay : USER_TIMER_MINIMUM), nullptr);

                                 if (result != nullptr)
                                 {
                                     result->vt = VT_I4;
                                     result->lVal = (LONG)id;
                                 }

                                 return S_OK;
                             });

    windowObject->addMethod (L"clearTimeout",
                             [this] (const VARIANT* arguments, UINT count, VARIANT*)
                             {
                                 if (count < 1)
                                     return S_OK;

                                 // An id belongs to one map at most, since both draw from
                                 // nextTimer. An unknown or already fired id matches neither map
                                 // and the call still succeeds, as pages expect.
                                 const auto id = (UINT_PTR)_wtoi (textOf (arguments[0]).c_str());
                                 const auto found = timers.find (id);

                                 if (found != timers.end())
                                 {
                                     KillTimer (window, id);
                                     found->second->Release();
                                     timers.erase (found);
                                 }

                                 if (codeTimers.erase (id) > 0)
                                     KillTimer (window, id);

                                 return S_OK;
                             });

    windowObject->addMethod (L"close",
                             [this] (const VARIANT*, UINT, VARIANT*)
                             {
                                 // Only a flag is set here, because this runs inside a script call
                                 // and tearing the engine down now would pull it out from under
                                 // its own caller.
                                 closeRequested = true;
                                 PostMessageW (window, WM_NULL, 0, 0); // wake the loop
                                 return S_OK;
                             });

    auto* console = new ScriptObject();
    console->addMethod (L"log",
                        [this] (const VARIANT* arguments, UINT count, VARIANT*)
                        {
                            std::wstring line;

                            // Arguments are joined by single spaces, so log ("a", "b") prints "a
                            // b" and a call without arguments prints an empty line.
                            for (UINT i = 0; i < count; ++i)
                                line += (i > 0 ? L" " : L"") + textOf (arguments[i]);

                            if (GetCurrentThreadId() == apartmentThread)
                            {
                                print (L"page: " + line);
                            }
                            else
                            {
                                offApartment = true;
                                print (L"page (off the apartment thread!): " + line);
                            }
                            return S_OK;
                        });

    auto* document = new ScriptObject();
    document->addMethod (L"getElementById",
                         [this] (const VARIANT* arguments, UINT count, VARIANT* result)
                         {
                             // With nowhere to store the answer, the method leaves before AddRef;
                             // a reference taken here would have no owner to release it.
                             if (result == nullptr)
                                 return S_OK;

                             VariantInit (result);

                             if (count > 0 && textOf (arguments[0]) == elementId)
                             {
                                 // The result VARIANT owns its pointer, so the caller's
                                 // VariantClear balances this reference.
                                 control->AddRef();
                                 result->vt = VT_DISPATCH;
                                 result->pdispVal = control;
                             }
                             else
                             {
                                 result->vt = VT_NULL;
                             }

                             return S_OK;
                         });

    // The window object keeps what is added to it, so the creating references to console and
    // document are released below. The one to windowObject stays with the host until close().
    windowObject->addValue (L"console", console);
    windowObject->addValue (L"document", document);
    windowObject->addValue (L"window", windowObject);
    console->Release();
    document->Release();
}

bool ScriptHost::start (std::wstring& problem)
{
    if (FAILED (CoCreateInstance (language == Language::vbscript ? clsidVBScript : clsidJScript, nullptr,
                                  CLSCTX_INPROC_SERVER, iidActiveScript, reinterpret_cast<void**> (&engine))))
    {
        problem = language == Language::vbscript ? L"the VBScript engine cannot be created"
                                                 : L"the JScript engine cannot be created";
        return false;
    }

    // The chain stops at the first failure, and its order matters: the site must be set before
    // items are named, as the engine asks the site for them. Only the window item has
    // SCRIPTITEM_GLOBALMEMBERS, which lets a page write setTimeout without a prefix. Pointers
    // obtained before a failure stay in the members until close() releases them.
    if (FAILED (engine->QueryInterface (iidActiveScriptParse32, reinterpret_cast<void**> (&parser))) ||
        FAILED (engine->SetScriptSite (this)) || FAILED (parser->InitNew()) ||
        FAILED (engine->AddNamedItem (windowItem, SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS)) ||
        FAILED (engine->AddNamedItem (elementId.c_str(), SCRIPTITEM_ISVISIBLE)) ||
        FAILED (engine->SetScriptState (SCRIPTSTATE_CONNECTED)))
    {
        problem = L"the script engine refuses the page's items";
        return false;
    }

    return true;
}

bool ScriptHost::run (const std::wstring& script)
{
    // The engine may fill in these strings and the caller then owns them. They start as null,
    // which SysFreeString accepts, so they can be freed on every path.
    EXCEPINFO exception = {};
    const auto result = parser->ParseScriptText (script.c_str(), nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE,
                                                 nullptr, &exception);
    SysFreeString (exception.bstrSource);
    SysFreeString (exception.bstrDescription);
    SysFreeString (exception.bstrHelpFile);
    return SUCCEEDED (result) && ! scriptFailed;
}

bool ScriptHost::callGlobal (const std::wstring& name)
{
    // A null item name asks the engine for its global namespace, where the page's top-level
    // functions live.
    ComPtr<IDispatch> globals;

    if (engine == nullptr || FAILED (engine->GetScriptDispatch (nullptr, globals.out())))
        return false;

    auto* text = const_cast<LPOLESTR> (name.c_str());
    DISPID id = DISPID_UNKNOWN;

    if (FAILED (globals->GetIDsOfNames (IID_NULL, &text, 1, 0, &id)))
        return false;

    DISPPARAMS none = {};
    VARIANT result;
    VariantInit (&result);
    const auto called = globals->Invoke (id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    VariantClear (&result);
    return SUCCEEDED (called) && ! scriptFailed;
}

void ScriptHost::timerFired (UINT_PTR id)
{
    // Win32 timers repeat until killed, whereas setTimeout must fire once.
    KillTimer (window, id);
    const auto code = codeTimers.find (id);

    if (code != codeTimers.end())
    {
        // The text is copied and its entry erased before the code runs, because that code may call
        // setTimeout or clearTimeout and change the map.
        const auto text = code->second;
        codeTimers.erase (code);
        run (text);
        return;
    }

    const auto found = timers.find (id);

    if (found == timers.end())
        return;

    // The map's reference passes to this local pointer. If the function clears its own id,
    // clearTimeout finds nothing and cannot release it a second time; the release at the end is
    // the only one.
    auto* function = found->second;
    timers.erase (found);

    DISPPARAMS none = {};
    VARIANT result;
    VariantInit (&result);
    function->Invoke (DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    VariantClear (&result);
    function->Release();
}

// Safe to repeat: the maps are left empty and each pointer is null after its release. Page
// functions are released before the engine that made them is closed.
void ScriptHost::close()
{
    for (auto& timer : timers)
    {
        KillTimer (window, timer.first);
        timer.second->Release();
    }

    timers.clear();

    for (auto& timer : codeTimers)
        KillTimer (window, timer.first);

    codeTimers.clear();

    if (parser != nullptr)
        std::exchange (parser, nullptr)->Release();

    if (engine != nullptr)
    {
        engine->Close();
        std::exchange (engine, nullptr)->Release();
    }

    if (windowObject != nullptr)
    {
        windowObject->clear(); // it holds itself as "window"
        std::exchange (windowObject, nullptr)->Release();
    }
}

HRESULT STDMETHODCALLTYPE ScriptHost::GetLCID (LCID*)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ScriptHost::GetItemInfo (LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info)
{
    if (info != nullptr)
        *info = nullptr;

    // A request for type information alone is answered with "not found", since the items have none
    // to offer. If the object is wanted too, a null info is enough and the lookup goes on.
    if ((mask & SCRIPTINFO_IUNKNOWN) == 0)
        return (mask & SCRIPTINFO_ITYPEINFO) != 0 ? TYPE_E_ELEMENTNOTFOUND : S_OK;

    if (item == nullptr)
        return E_POINTER;

    *item = nullptr;

    // QueryInterface adds the reference that the engine receives with the item.
    if (name != nullptr && elementId == name)
        return control->QueryInterface (IID_IUnknown, reinterpret_cast<void**> (item));

    // After close() there is no window object, so this name is then reported as not found.
    if (name != nullptr && windowObject != nullptr && std::wstring (windowItem) == name)
        return windowObject->QueryInterface (IID_IUnknown, reinterpret_cast<void**> (item));

    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT STDMETHODCALLTYPE ScriptHost::GetDocVersionString (BSTR*)
{
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ScriptHost::OnScriptTerminate (const VARIANT*, const EXCEPINFO*)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptHost::OnStateChange (SCRIPTSTATE)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptHost::OnScriptError (IActiveScriptError* error)
{
    EXCEPINFO exception = {};
    DWORD context = 0;
    ULONG line = 0;
    LONG column = 0;

    if (error != nullptr)
    {
        error->GetExceptionInfo (&exception);
        error->GetSourcePosition (&context, &line, &column);
    }

    std::wstring description = exception.bstrDescription != nullptr ? exception.bstrDescription : L"(no description)";
    print (L"page: script error at line " + std::to_wstring (line + 1) + L": " + description);
    SysFreeString (exception.bstrSource);
    SysFreeString (exception.bstrDescription);
    SysFreeString (exception.bstrHelpFile);

    scriptFailed = true;
    // The container's loop may be waiting for a message, and this empty one lets it look at
    // finished() again.
    PostMessageW (window, WM_NULL, 0, 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptHost::OnEnterScript()
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptHost::OnLeaveScript()
{
    return S_OK;
}
