/*  The ActiveX control as the browser drives it: its interfaces, safety options, site handling,
    property bag, rectangle and script calls. The site is the test container's own (a client site,
    an in-place site and a service provider with a browser object).
*/

#include "ContainerSite.h"
#include "support/LogCapture.h"

#include "diagnostics/LoggerRegistry.h"
#include "win/activex/JuceActiveXObject.h"
#include "win/activex/JuceActiveXObjectFactory.h"

#include <gtest/gtest.h>

namespace
{
constexpr const wchar_t* pageAddress = L"https://www.halcyra.com/calls/a%20page.html";
constexpr const wchar_t* userAgent = L"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko";

/** A control made by the class factory, as COM makes it: one reference, the test's. */
ComPtr<IUnknown> makeControl()
{
    auto* factory = new JuceActiveXObjectFactory(); // with its creator's reference
    ComPtr<IUnknown> control;
    EXPECT_EQ (factory->CreateInstance (nullptr, IID_IUnknown, control.outVoid()), S_OK);
    factory->Release();
    return control;
}

// The cast through void* adjusts nothing, so it relies on the control answering IID_IUnknown with
// the address of its IDispatch base. Should QueryInterface hand out another base, this would point
// to the wrong place. The reference is valid while control holds the object.
JuceActiveXObject& objectOf (const ComPtr<IUnknown>& control)
{
    return *static_cast<JuceActiveXObject*> (static_cast<IDispatch*> (static_cast<void*> (control.get())));
}

// Gives a pointer without a reference of its own, usable only while control lives and never to be
// released by the test. It is meant for interfaces the control does answer, because the pointer is
// used straight away.
template <typename Interface>
Interface* as (const ComPtr<IUnknown>& control, REFIID iid)
{
    Interface* pointer = nullptr;
    EXPECT_EQ (control->QueryInterface (iid, reinterpret_cast<void**> (&pointer)), S_OK);
    pointer->Release(); // the control keeps its own reference alive for the test
    return pointer;
}

/** The container's site with its browser object; released at the end of the test. */
struct TestSite
{
    TestSite()
        : site (new ContainerSite (nullptr, browser))
    {
        // The site keeps the browser from here on, so releasing the site at the end lets go of
        // both.
        browser->Release();
    }

    ~TestSite()
    {
        site->Release();
    }

    IUnknown* unknown() const
    {
        // The site implements several COM interfaces, each with its own IUnknown base, so the cast
        // names one of them. It gives the same pointer on each call, which the test that sets the
        // same site twice needs.
        return static_cast<IOleClientSite*> (site);
    }

    // Must stay above site: members are initialised in the order of their declaration, and the
    // site's constructor is given the browser.
    Browser* browser = new Browser (pageAddress, userAgent);
    ContainerSite* site;
};

class ActiveXControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoggerRegistry::deleteInstance(); // a fresh registry: no logger of an earlier test
        capture.attach();
    }

    void TearDown() override
    {
        // Runs while capture still exists, since the fixture's members are destroyed after
        // TearDown.
        LoggerRegistry::deleteInstance();
    }

    LogCapture capture;
};
} // namespace

// IPersist is refused although IPersistPropertyBag derives from it: the control answers the listed
// interfaces, not their bases in general.
TEST_F (ActiveXControlTest, QueryInterfaceAnswersItsSixInterfacesAndRefusesOthers)
{
    auto control = makeControl();

    struct Case
    {
        const IID* iid;
        HRESULT expected;
    };

    const Case cases[] = {
        { &IID_IUnknown, S_OK },
        { &IID_IDispatch, S_OK },
        { &IID_IObjectWithSite, S_OK },
        { &IID_IObjectSafety, S_OK },
        { &IID_IOleInPlaceObject, S_OK },
        { &IID_IOleWindow, S_OK },
        { &IID_IPersistPropertyBag, S_OK },
        { &IID_IOleObject, E_NOINTERFACE },
        { &IID_IPersist, E_NOINTERFACE },
    };

    for (const auto& c : cases)
    {
        // A value that is not null, so the check below shows that a refusal really clears the
        // pointer.
        void* out = reinterpret_cast<void*> (1);
        EXPECT_EQ (control->QueryInterface (*c.iid, &out), c.expected);

        // A successful QueryInterface added a reference, which has to be given back.
        if (c.expected == S_OK)
            static_cast<IUnknown*> (out)->Release();
        else
            EXPECT_EQ (out, nullptr);
    }

    // IOleInPlaceObject derives from IOleWindow, so both requests must lead to the same base of
    // the control.
    EXPECT_EQ (as<IOleWindow> (control, IID_IOleWindow),
               static_cast<IOleWindow*> (as<IOleInPlaceObject> (control, IID_IOleInPlaceObject)));
    EXPECT_EQ (control->QueryInterface (IID_IDispatch, nullptr), E_POINTER);
}

TEST_F (ActiveXControlTest, SafetyOptionsAreTheControlsOwnForItsInterfacesOnly)
{
    auto control = makeControl();
    auto* safety = as<IObjectSafety> (control, IID_IObjectSafety);

    for (const auto* iid : { &IID_IUnknown, &IID_IDispatch, &IID_IPersistPropertyBag })
    {
        DWORD supported = 0, enabled = 0;
        EXPECT_EQ (safety->GetInterfaceSafetyOptions (*iid, &supported, &enabled), S_OK);
        EXPECT_EQ (supported, 3u);
        EXPECT_EQ (enabled, 3u);
    }

    // Starting from 7 shows that the refusal writes zeros rather than leaving the caller's values.
    DWORD supported = 7, enabled = 7;
    EXPECT_EQ (safety->GetInterfaceSafetyOptions (IID_IOleObject, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ (supported, 0u);
    EXPECT_EQ (enabled, 0u);
    EXPECT_EQ (safety->GetInterfaceSafetyOptions (IID_IDispatch, nullptr, nullptr), E_POINTER);

    struct Case
    {
        const IID* iid;
        DWORD mask, enabled;
        HRESULT expected;
    };

    // The mask decides: any bit outside the supported 3 fails the call, even when the enabled
    // value itself is 3, as in the sixth case. Within the mask, switching options off (3, 0) is
    // accepted too. An interface the control does not answer gives E_NOINTERFACE.
    const Case cases[] = {
        { &IID_IDispatch, 3, 3, S_OK },
        { &IID_IDispatch, 1, 1, S_OK },
        { &IID_IDispatch, 3, 0, S_OK },
        { &IID_IPersistPropertyBag, 2, 2, S_OK },
        { &IID_IDispatch, INTERFACE_USES_DISPEX, INTERFACE_USES_DISPEX, E_FAIL },
        { &IID_IDispatch, 3 | INTERFACE_USES_SECURITY_MANAGER, 3, E_FAIL },
        { &IID_IOleObject, 1, 1, E_NOINTERFACE },
    };

    for (const auto& c : cases)
        EXPECT_EQ (safety->SetInterfaceSafetyOptions (*c.iid, c.mask, c.enabled), c.expected) << c.mask;
}

TEST_F (ActiveXControlTest, AFinalReleaseWithoutSetSiteNullGivesTheSiteBack)
{
    auto control = makeControl();
    // Holds one reference, the test's; SetSite adds the control's.
    auto* bareSite = new ScriptObject();

    EXPECT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (bareSite), S_OK);
    control.reset(); // the browser drops the control without SetSite(NULL)
    // A count of 0 proves that the control's destruction dropped its reference; a leaked one would
    // leave 1.
    EXPECT_EQ (bareSite->Release(), 0u);
}

// With nested frames the innermost address counts, not the address of the top page: in the third
// case the outer frame shares the page's host, yet the inner frame's address is expected.
TEST_F (ActiveXControlTest, ThePageAddressIsTheAddressOfTheDocumentHoldingTheControl)
{
    struct Case
    {
        const char* what;
        std::vector<std::wstring> frames; // outermost first
        std::wstring expected;
    };

    const Case cases[] = {
        { "the page itself", {}, pageAddress },
        { "a frame from another site", { L"https://evil.example/frame.html" }, L"https://evil.example/frame.html" },
        { "a frame in a frame",
          { L"https://www.halcyra.com/calls/outer.html", L"https://evil.example/inner.html" },
          L"https://evil.example/inner.html" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto control = makeControl();
        auto* browser = new Browser (pageAddress, userAgent);
        auto* site = new ContainerSite (nullptr, browser, c.frames);
        // The site holds the browser now, so the test's own reference can go.
        browser->Release();
        ASSERT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (static_cast<IOleClientSite*> (site)),
                   S_OK);
        auto* plugin = objectOf (control).getHolder()->getPlugin();

        // The address is read in two ways, directly from the browser and through the plug-in's raw
        // address, and both must agree.
        EXPECT_EQ (getActiveXBrowserURL (plugin), juce::String (c.expected.c_str()));
        EXPECT_EQ (plugin->getRawBrowserURL(), juce::String (c.expected.c_str()));
        EXPECT_EQ (getActiveXUserAgent (plugin), juce::String (userAgent));
        // The control lets go of the site first; the release after it then drops the test's own
        // reference.
        EXPECT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (nullptr), S_OK);
        site->Release();
    }
}

// A name gets its ID even without a site, and the failure comes only with the call. The same call
// succeeds once a site is set, as the last test shows, so the missing site is the cause here.
TEST_F (ActiveXControlTest, ScriptCallsBeforeASiteFindNoMember)
{
    auto control = makeControl();
    auto* dispatch = as<IDispatch> (control, IID_IDispatch);

    // GetIDsOfNames takes non-const strings, hence the cast on the literal.
    LPOLESTR name = const_cast<LPOLESTR> (L"heartBeat");
    DISPID id = 0;
    ASSERT_EQ (dispatch->GetIDsOfNames (IID_NULL, &name, 1, 0, &id), S_OK);

    DISPPARAMS none = {};
    VARIANT result;
    VariantInit (&result);
    EXPECT_EQ (dispatch->Invoke (id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
               DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ (dispatch->GetTypeInfoCount (nullptr), E_NOTIMPL);
}

TEST_F (ActiveXControlTest, LoadWithoutTheLogParameterStoresEmptyTextAndAddsNoLogger)
{
    auto control = makeControl();
    // The bag holds a parameter, just not the log one, so this tests a missing name and not an
    // empty bag.
    auto* bag = new PropertyBag (std::vector<std::pair<std::wstring, std::wstring>> { { L"other", L"x" } });

    EXPECT_EQ (as<IPersistPropertyBag> (control, IID_IPersistPropertyBag)->Load (bag, nullptr), S_OK);
    bag->Release();

    EXPECT_TRUE (objectOf (control).getEmbedParameter().isEmpty());
    EXPECT_EQ (LoggerRegistry::getInstance()->findLogger ("webplugin"), nullptr);
    // The parameter text is logged even when it is empty.
    EXPECT_TRUE (capture.contains ("TRACE", "EMBED Params: "));
    // A null bag is accepted as well.
    EXPECT_EQ (as<IPersistPropertyBag> (control, IID_IPersistPropertyBag)->Load (nullptr, nullptr), S_OK);
}

TEST_F (ActiveXControlTest, ASiteGivesAHolderThatReadsTheBrowserAndTheSameSiteAgainChangesNothing)
{
    auto control = makeControl();
    auto& object = objectOf (control);
    auto* withSite = as<IObjectWithSite> (control, IID_IObjectWithSite);
    TestSite site;
    // The count covers the whole process, so the test compares it with its value before the site
    // was set instead of with fixed numbers.
    const auto holdersBefore = JuceActiveXObject::getActiveHolderCount();

    ASSERT_EQ (withSite->SetSite (site.unknown()), S_OK);
    auto* holder = object.getHolder();
    // Stops the test here, because the lines below use the holder.
    ASSERT_NE (holder, nullptr);
    EXPECT_TRUE (site.site->wasActivatedInPlace());
    EXPECT_EQ (JuceActiveXObject::getActiveHolderCount(), holdersBefore + 1);

    // The page address exactly as the browser gives it (the core judges and unescapes it).
    EXPECT_EQ (getActiveXBrowserURL (holder->getPlugin()), juce::String (pageAddress));
    EXPECT_EQ (getActiveXUserAgent (holder->getPlugin()), juce::String (userAgent));
    EXPECT_EQ (holder->getPlugin()->getRawBrowserURL(), juce::String (pageAddress));
    EXPECT_EQ (holder->getPlugin()->getBrowserURL(), BrowserHostQueries::unescapeAddress (pageAddress));

    // Setting the same site again must keep the holder: the pointer and the count stay the same,
    // and the creation line appears once in the log, not twice.
    EXPECT_EQ (withSite->SetSite (site.unknown()), S_OK);
    EXPECT_EQ (object.getHolder(), holder);
    EXPECT_EQ (JuceActiveXObject::getActiveHolderCount(), holdersBefore + 1);
    EXPECT_EQ (capture.count ("TRACE", "Creating browserPlugin()"), 1);

    // Removing the site ends the holder, so the holder pointer must not be used after this line.
    EXPECT_EQ (withSite->SetSite (nullptr), S_OK);
    EXPECT_EQ (object.getHolder(), nullptr);
    EXPECT_EQ (JuceActiveXObject::getActiveHolderCount(), holdersBefore);
    EXPECT_TRUE (capture.contains ("TRACE", "releasing existing site..."));
}

// With no site to let go of, the "releasing existing site..." line that the test above expects
// must not appear.
TEST_F (ActiveXControlTest, SetSiteNullWithoutASiteLogsNothingButItsScope)
{
    auto control = makeControl();
    EXPECT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (nullptr), S_OK);
    EXPECT_EQ (capture.messages ("TRACE").size(), 0u);
}

// SetSite succeeds and keeps the object even though it cannot host a control in place; the
// plug-in's holder is what stays away.
TEST_F (ActiveXControlTest, ASiteWithoutAnInPlaceSiteIsKeptButGivesNoHolder)
{
    auto control = makeControl();
    auto* withSite = as<IObjectWithSite> (control, IID_IObjectWithSite);
    auto* bareSite = new ScriptObject();

    EXPECT_EQ (withSite->SetSite (bareSite), S_OK);
    EXPECT_EQ (objectOf (control).getHolder(), nullptr);

    ComPtr<IUnknown> back;
    EXPECT_EQ (withSite->GetSite (IID_IDispatch, back.outVoid()), S_OK);
    // Compared as plain addresses: back is typed as IUnknown but holds the IDispatch pointer that
    // the site's QueryInterface gave.
    EXPECT_EQ (static_cast<void*> (back.get()), static_cast<void*> (static_cast<IDispatch*> (bareSite)));
    // Has to come before the final count, since the reference held by back would keep it from
    // reaching 0.
    back.reset();

    EXPECT_EQ (withSite->SetSite (nullptr), S_OK);
    EXPECT_EQ (bareSite->Release(), 0u); // the control gave its reference back
}

TEST_F (ActiveXControlTest, GetSiteForAnInterfaceTheSiteLacksGivesTheSitesErrorAndNoPointer)
{
    auto control = makeControl();
    auto* withSite = as<IObjectWithSite> (control, IID_IObjectWithSite);
    void* out = reinterpret_cast<void*> (1);

    EXPECT_EQ (withSite->GetSite (IID_IOleClientSite, &out), E_FAIL); // no site yet
    EXPECT_EQ (out, nullptr);

    TestSite site;
    ASSERT_EQ (withSite->SetSite (site.unknown()), S_OK);
    // Set again because the call before cleared it; otherwise the null check below would prove
    // nothing.
    out = reinterpret_cast<void*> (1);
    // Here the error is the site's own answer, unlike the E_FAIL above, which the control gives
    // when it has no site to ask.
    EXPECT_EQ (withSite->GetSite (IID_IOleObject, &out), E_NOINTERFACE);
    EXPECT_EQ (out, nullptr);
    EXPECT_EQ (withSite->GetSite (IID_IOleClientSite, nullptr), E_POINTER);
    EXPECT_EQ (withSite->SetSite (nullptr), S_OK);
}

TEST_F (ActiveXControlTest, SetObjectRectsGivesTheHolderThePositionRectangle)
{
    auto control = makeControl();
    auto* inPlace = as<IOleInPlaceObject> (control, IID_IOleInPlaceObject);
    const RECT position { 10, 20, 110, 70 };

    EXPECT_EQ (inPlace->SetObjectRects (&position, &position), S_OK); // no holder yet: still S_OK

    TestSite site;
    ASSERT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (site.unknown()), S_OK);
    EXPECT_EQ (inPlace->SetObjectRects (&position, &position), S_OK);
    // RECT holds edges, the holder's bounds a size: 110 - 10 = 100 wide and 70 - 20 = 50 high. The
    // rectangle given before the site existed is not relied on; it is sent again above.
    EXPECT_EQ (objectOf (control).getHolder()->getBounds(), juce::Rectangle<int> (10, 20, 100, 50));

    // Not null beforehand, so the test can tell that GetWindow writes a null window while still
    // returning S_OK.
    HWND window = reinterpret_cast<HWND> (1);
    EXPECT_EQ (inPlace->GetWindow (&window), S_OK);
    EXPECT_EQ (window, nullptr); // the holder never gets a native window
    EXPECT_EQ (inPlace->InPlaceDeactivate(), E_NOTIMPL);
    EXPECT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (nullptr), S_OK);
}

TEST_F (ActiveXControlTest, ScriptReachesThePluginsScriptObjectThroughTheControl)
{
    auto control = makeControl();
    TestSite site;
    ASSERT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (site.unknown()), S_OK);
    auto* dispatch = as<IDispatch> (control, IID_IDispatch);

    // IDispatch treats names after the first as parameter names of that member. The control gives
    // each name an ID that can be called by itself, and both are used that way below.
    LPOLESTR names[] = { const_cast<LPOLESTR> (L"heartBeat"), const_cast<LPOLESTR> (L"tryLogin") };
    DISPID ids[2] = {};
    ASSERT_EQ (dispatch->GetIDsOfNames (IID_NULL, names, 2, 0, ids), S_OK);

    DISPPARAMS none = {};
    VARIANT result;
    VariantInit (&result);
    EXPECT_EQ (dispatch->Invoke (ids[0], IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    // heartBeat answers with the integer 1, so the call has passed through the control to the
    // plug-in's script object and back.
    EXPECT_EQ (result.vt, VT_INT);
    EXPECT_EQ (result.intVal, 1);

    // Before setup the plug-in has no tryLogin: the name is accepted, the call is not.
    EXPECT_EQ (dispatch->Invoke (ids[1], IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
               DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ (as<IObjectWithSite> (control, IID_IObjectWithSite)->SetSite (nullptr), S_OK);
}
