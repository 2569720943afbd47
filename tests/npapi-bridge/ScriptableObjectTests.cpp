// The NPClass entries of the plug-in's scriptable object, the page-object wrapper, and the page queries, all
// through a browser table that calls the class entries as a browser does.

#include "support/NPAPITestBrowser.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/BrowserPageQueries.h"
#include "win/npapi/scripting/DynamicObjectWrappingNPObject.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"
#include "win/npapi/scripting/NPVariantConversions.h"

#include <gtest/gtest.h>

namespace
{
// The fixture plays both sides: it builds a plug-in object with two methods and a property, wraps
// it in an NPObject, and lets the tests call that object's class entries as a browser would.
// Arguments and results cross the value conversions on the way, so results that hold a string must
// be released by the test. Page objects made by the test browser go the other way, wrapped as
// dynamic objects for the plug-in. TearDown releases the scriptable object, checks that no object
// or block is left, and only then empties the table.
class ScriptableObjectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (BrowserFunctions::install (&browser.table), NPERR_NO_ERROR);

        pluginObject = new juce::DynamicObject();
        // With no argument echo answers void, so it can also be called with a count of 0.
        pluginObject->setMethod ("echo", [] (const juce::var::NativeFunctionArgs& a)
                                 { return a.numArguments > 0 ? a.arguments[0] : juce::var(); });
        pluginObject->setMethod ("nothing", [] (const juce::var::NativeFunctionArgs&) { return juce::var(); });
        pluginObject->setProperty ("version", "2.0.0.447");
        scriptable = wrapForBrowser (browser.npp(), juce::var (pluginObject.get()));
        ASSERT_NE (scriptable, nullptr);
    }

    void TearDown() override
    {
        // The release goes through the installed table and must come before the counts are read
        // and before the reset.
        BrowserFunctions::releaseObject (scriptable);
        pluginObject = nullptr;
        EXPECT_EQ (browser.liveObjects, 0) << "NPObjects left behind";
        EXPECT_EQ (browser.liveBlocks, 0) << "blocks from NPN_MemAlloc left behind";
        BrowserFunctions::reset();
    }

    // Names are interned by the test browser, so asking twice for one name gives the same
    // identifier.
    NPIdentifier id (const char* name)
    {
        return browser.intern (name);
    }

    NPAPITestBrowser browser;
    // The fixture and the NPObject share this one object, so a test can see directly what a class
    // entry changed.
    juce::DynamicObject::Ptr pluginObject;
    NPObject* scriptable = nullptr;
};

NPVariant intVariant (int value)
{
    NPVariant v {};
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
}
} // namespace

TEST_F (ScriptableObjectTest, EntriesAnswerAsThePluginObjectDoes)
{
    auto* c = scriptable->_class;
    const auto argument = intVariant (-1);
    auto result = voidNPVariant();

    EXPECT_TRUE (c->hasMethod (scriptable, id ("echo")));
    EXPECT_FALSE (c->hasMethod (scriptable, id ("missing")));
    EXPECT_TRUE (c->hasProperty (scriptable, id ("version")));
    EXPECT_FALSE (c->hasProperty (scriptable, id ("missing")));

    // The argument becomes a var for echo and its return value becomes an NPVariant again, so -1
    // crosses both conversions.
    ASSERT_TRUE (c->invoke (scriptable, id ("echo"), &argument, 1, &result));
    EXPECT_EQ (NPAPITestBrowser::describe (result), "int:-1");

    ASSERT_TRUE (c->invoke (scriptable, id ("nothing"), nullptr, 0, &result)) << "a void result still succeeds";
    EXPECT_EQ (NPAPITestBrowser::describe (result), "void");
    // The return value tells whether the method exists, not whether it produced something:
    // "nothing" succeeded with void, while an unknown name fails.
    EXPECT_FALSE (c->invoke (scriptable, id ("missing"), nullptr, 0, &result));

    ASSERT_TRUE (c->getProperty (scriptable, id ("version"), &result));
    EXPECT_EQ (NPAPITestBrowser::describe (result), "string:2.0.0.447");
    // A string result owns a block from the browser; the int and void results above had nothing to
    // release.
    BrowserFunctions::releaseVariantValue (&result);
    EXPECT_FALSE (c->getProperty (scriptable, id ("missing"), &result));

    const auto five = intVariant (5);
    EXPECT_TRUE (c->setProperty (scriptable, id ("created"), &five)) << "a new property is created";
    EXPECT_EQ ((int)pluginObject->getProperty ("created"), 5);
    EXPECT_TRUE (c->removeProperty (scriptable, id ("created")));
    // The second removal finds nothing and says so.
    EXPECT_FALSE (c->removeProperty (scriptable, id ("created")));

    EXPECT_FALSE (c->invokeDefault (scriptable, nullptr, 0, &result));
    NPIdentifier* names = nullptr;
    uint32_t count = 0;
    EXPECT_FALSE (c->enumerate (scriptable, &names, &count));
    // Structure version 2 covers the class entries up to enumerate; construct belongs to version
    // 3, so it stays null.
    EXPECT_EQ (c->structVersion, 2u);
    EXPECT_EQ (c->construct, nullptr);
}

TEST_F (ScriptableObjectTest, NullPointersFromTheBrowserAreRefusedNotRead)
{
    auto* c = scriptable->_class;
    auto result = voidNPVariant();

    // A count of 2 promises arguments that a null pointer cannot supply, so the call is refused;
    // with a count of 0 on the next line the same null pointer is fine.
    EXPECT_FALSE (c->invoke (scriptable, id ("echo"), nullptr, 2, &result)) << "arguments missing for a count";
    EXPECT_TRUE (c->invoke (scriptable, id ("echo"), nullptr, 0, nullptr)) << "no result wanted";
    // The property is a string, so a copy made for the missing result and then forgotten would
    // show up as a live block in TearDown.
    EXPECT_TRUE (c->getProperty (scriptable, id ("version"), nullptr));
    EXPECT_FALSE (c->setProperty (scriptable, id ("version"), nullptr));
    EXPECT_EQ (pluginObject->getProperty ("version").toString(), "2.0.0.447");
    EXPECT_FALSE (c->hasMethod (nullptr, id ("echo")));
    EXPECT_FALSE (c->invoke (nullptr, id ("echo"), nullptr, 0, &result));
    EXPECT_FALSE (c->hasMethod (scriptable, nullptr));
}

TEST_F (ScriptableObjectTest, AValueWithoutAnObjectAnswersFalseEverywhere)
{
    // Wrapping succeeds for any value tried here, even a plain 42; it is the class entries that
    // find no object inside and answer false.
    auto* empty = wrapForBrowser (browser.npp(), juce::var (42));
    ASSERT_NE (empty, nullptr);
    auto* c = empty->_class;
    auto result = voidNPVariant();
    const auto one = intVariant (1);

    EXPECT_FALSE (c->hasMethod (empty, id ("echo")));
    EXPECT_FALSE (c->invoke (empty, id ("echo"), &one, 1, &result));
    EXPECT_FALSE (c->hasProperty (empty, id ("version")));
    EXPECT_FALSE (c->getProperty (empty, id ("version"), &result));
    EXPECT_FALSE (c->setProperty (empty, id ("version"), &one));
    EXPECT_FALSE (c->removeProperty (empty, id ("version")));
    BrowserFunctions::releaseObject (empty);
}

TEST_F (ScriptableObjectTest, APageFunctionIsCalledThroughOneWrapperWithFreshArgumentsEachTime)
{
    auto* page = browser.makePageObject();
    // The stub ignores its arguments and returns 3; the browser object itself records each call as
    // text for the checks below.
    page->methods["call"] = [] (const std::vector<NPVariant>&) { return intVariant (3); };

    NPVariant pageValue {};
    pageValue.type = NPVariantType_Object;
    pageValue.value.objectValue = page;

    // The plug-in keeps the page object it was handed, then calls it twice.
    juce::var kept;
    pluginObject->setMethod ("keep",
                             [&kept] (const juce::var::NativeFunctionArgs& a)
                             {
                                 kept = a.arguments[0];
                                 return juce::var();
                             });
    auto result = voidNPVariant();
    ASSERT_TRUE (scriptable->_class->invoke (scriptable, id ("keep"), &pageValue, 1, &result));
    // A borrowed pointer, valid only as long as kept holds the wrapper.
    auto* wrapper = kept.getDynamicObject();
    ASSERT_NE (dynamic_cast<DynamicObjectWrappingNPObject*> (wrapper), nullptr);
    EXPECT_TRUE (wrapper->hasMethod ("call"));
    EXPECT_FALSE (wrapper->hasMethod ("other"));

    for (int i = 0; i < 2; ++i)
    {
        // The three kinds need different handling: the text needs a block, the number nothing, and
        // the object a new NPObject.
        const juce::var args[] = { "text", i, juce::var (new juce::DynamicObject()) };
        const auto answer = wrapper->invokeMethod ("call", juce::var::NativeFunctionArgs (kept, args, 3));
        EXPECT_EQ ((int)answer, 3);
        EXPECT_EQ (browser.liveBlocks, 0) << "the argument copies are released after each call";
    }

    ASSERT_EQ (page->calls.size(), 2u);
    // The second call has i = 1, so "int:1" shows that its arguments were converted anew and not
    // left over from the first.
    EXPECT_EQ (page->calls[1], (std::vector<std::string> { "string:text", "int:1", "object" }));
    EXPECT_TRUE (wrapper->invokeMethod ("other", juce::var::NativeFunctionArgs (kept, nullptr, 0)).isVoid());

    // Properties go to the browser object itself.
    wrapper->setProperty ("name", "value");
    EXPECT_TRUE (wrapper->hasProperty ("name"));
    EXPECT_EQ (wrapper->getProperty ("name").toString(), "value");
    wrapper->removeProperty ("name");
    EXPECT_FALSE (wrapper->hasProperty ("name"));
    EXPECT_TRUE (wrapper->getProperty ("name").isVoid());

    // The last use of wrapper is behind us; letting go of kept ends it and gives back its
    // reference, leaving the test's own.
    kept = juce::var();
    EXPECT_EQ (page->referenceCount, 1u);
    BrowserFunctions::releaseObject (page);
}

TEST_F (ScriptableObjectTest, ThePageAddressIsTheWindowsLocationHrefAsGiven)
{
    EXPECT_EQ (npapiPageURL (browser.npp()), juce::String()) << "no window object";

    browser.setPageAddress ("https://www.example.com/call%20page.html?who=a+b&x=%C3%A9");
    EXPECT_EQ (npapiPageURL (browser.npp()), "https://www.example.com/call%20page.html?who=a+b&x=%C3%A9");
    // The browser hands out its window with a reference added for the caller; a count of 1 means
    // the query released it and only the browser's own remains.
    EXPECT_EQ (browser.getWindow()->referenceCount, 1u) << "the window object is given back";
    EXPECT_EQ (npapiPageURL (nullptr), juce::String());

    // A location that is not an object, or a missing href, gives empty text.
    NPAPITestBrowser::putProperty (browser.getWindow(), "location", intVariant (1));
    EXPECT_EQ (npapiPageURL (browser.npp()), juce::String());
    // This location is an object but has no href, so the lookup fails one step later than before.
    auto* location = browser.makePageObject();
    NPVariant locationValue {};
    locationValue.type = NPVariantType_Object;
    locationValue.value.objectValue = location;
    NPAPITestBrowser::putProperty (browser.getWindow(), "location", locationValue);
    EXPECT_EQ (npapiPageURL (browser.npp()), juce::String());
    // The window and what it holds still count as live objects, so they must go before TearDown
    // checks the counter.
    browser.closeWindow();
}

TEST_F (ScriptableObjectTest, TheUserAgentIsTheBrowsersText)
{
    browser.userAgent = "Mozilla/5.0 AppleWebKit/537.36";
    EXPECT_EQ (npapiUserAgent (browser.npp()), "Mozilla/5.0 AppleWebKit/537.36");
    EXPECT_EQ (npapiUserAgent (nullptr), "Mozilla/5.0 AppleWebKit/537.36") << "asked without an instance";

    BrowserFunctions::reset();
    EXPECT_EQ (npapiUserAgent (browser.npp()), juce::String()) << "before NP_Initialize";
    // Installed again for TearDown, which releases the scriptable object through the table; with
    // an empty one the release would do nothing and the object would be counted as left behind.
    ASSERT_EQ (BrowserFunctions::install (&browser.table), NPERR_NO_ERROR);
}
