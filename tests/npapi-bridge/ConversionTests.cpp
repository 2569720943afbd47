// The value and identifier conversions, against a browser table that counts blocks and references.

#include "support/NPAPITestBrowser.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/DynamicObjectWrappingNPObject.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"
#include "win/npapi/scripting/NPVariantConversions.h"

#include <gtest/gtest.h>

namespace
{
// The tests send values through npVariantFromVar and varFromNPVariant, and names through the
// identifier calls, while the test browser counts the blocks and objects it has handed out. SetUp
// installs that browser's table, so allocations and releases made by the conversions reach its
// counters. The helper out() takes one value to the browser side, describes it and releases it.
// TearDown expects no block to be left, so a test that keeps a converted string must release it
// itself.
class ConversionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no conversion runs without
        // a table.
        ASSERT_EQ (BrowserFunctions::install (&browser.table), NPERR_NO_ERROR);
    }

    void TearDown() override
    {
        EXPECT_EQ (browser.liveBlocks, 0) << "blocks from NPN_MemAlloc left behind";
        BrowserFunctions::reset();
    }

    std::string out (const juce::var& value)
    {
        // Left uninitialised on purpose of the check: the conversion has to write the type in
        // every case, void included, or describe would read garbage.
        NPVariant variant;
        npVariantFromVar (browser.npp(), value, variant);
        // The text is taken before the release, because a string variant's characters sit in a
        // block that the release gives back.
        const auto text = NPAPITestBrowser::describe (variant);
        BrowserFunctions::releaseVariantValue (&variant);
        return text;
    }

    // GoogleTest builds a new fixture for each test, so the counters start afresh every time.
    NPAPITestBrowser browser;
};

NPVariant variantOf (NPVariantType type)
{
    // The value part starts zeroed; the caller then fills the union member that matches the type.
    NPVariant v {};
    v.type = type;
    return v;
}
} // namespace

TEST_F (ConversionTest, BrowserValuesReachThePluginAsTheirVarKind)
{
    auto boolean = variantOf (NPVariantType_Bool);
    boolean.value.boolValue = true;
    auto minusOne = variantOf (NPVariantType_Int32);
    minusOne.value.intValue = -1;
    auto twoAndAHalf = variantOf (NPVariantType_Double);
    twoAndAHalf.value.doubleValue = 2.5;
    auto accented = variantOf (NPVariantType_String);
    accented.value.stringValue = { "caf\xc3\xa9!", 5 }; // the byte length ends before the "!"
    auto missingText = variantOf (NPVariantType_String);
    // A null pointer with a length of 3 must not be read; it arrives as void, not as an empty
    // string.
    missingText.value.stringValue = { nullptr, 3 };

    const auto voidVar = varFromNPVariant (browser.npp(), nullptr);
    EXPECT_TRUE (voidVar.isVoid());

    const auto fromVoid = variantOf (NPVariantType_Void);
    // Null and void both become a void var, so the plug-in cannot tell them apart.
    const auto fromNull = variantOf (NPVariantType_Null);
    EXPECT_TRUE (varFromNPVariant (browser.npp(), &fromVoid).isVoid());
    EXPECT_TRUE (varFromNPVariant (browser.npp(), &fromNull).isVoid());

    const auto b = varFromNPVariant (browser.npp(), &boolean);
    // The kind is checked apart from the value, since a var converts freely: an int var of 1 would
    // also read as true.
    EXPECT_TRUE (b.isBool() && (bool)b);
    const auto i = varFromNPVariant (browser.npp(), &minusOne);
    EXPECT_TRUE (i.isInt());
    EXPECT_EQ ((int)i, -1);
    const auto d = varFromNPVariant (browser.npp(), &twoAndAHalf);
    EXPECT_TRUE (d.isDouble());
    EXPECT_EQ ((double)d, 2.5);
    const auto s = varFromNPVariant (browser.npp(), &accented);
    EXPECT_TRUE (s.isString());
    EXPECT_EQ (s.toString(), juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")));
    EXPECT_TRUE (varFromNPVariant (browser.npp(), &missingText).isVoid());
}

TEST_F (ConversionTest, PluginValuesReachTheBrowserAsTheirNPAPIKind)
{
    const auto method =
        juce::var (juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); }));
    // Arrays and native functions have no NPAPI kind here, so both are expected to go out as void.
    juce::Array<juce::var> array { 1, 2 };

    // A 64-bit integer goes out as an int when it fits in 32 bits, as 5 does; 1 << 40 is
    // 1099511627776, which does not fit, so it becomes a double, printed with six digits. Text
    // stops at its first zero byte, so "ab\0cd" arrives as "ab".
    struct
    {
        juce::var value;
        std::string expected;
    } const cases[] = {
        { juce::var(), "void" },
        { method, "void" },
        { juce::var (array), "void" },
        { juce::var (7), "int:7" },
        { juce::var (-1), "int:-1" },
        { juce::var ((juce::int64)5), "int:5" },
        { juce::var ((juce::int64)1 << 40), "double:1.09951e+12" },
        { juce::var (true), "bool:true" },
        { juce::var (2.5), "double:2.5" },
        { juce::var ("hello"), "string:hello" },
        { juce::var (juce::String::fromUTF8 ("ab\0cd", 5)), "string:ab" },
        { juce::var (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"))), "string:\xc3\xa9" },
        { juce::var (new juce::DynamicObject()), "object" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (out (c.value), c.expected) << c.expected;

    // The object case created an NPObject; out() released it, and that was its last reference.
    EXPECT_EQ (browser.liveObjects, 0);
}

TEST_F (ConversionTest, AStringCopyIsZeroTerminatedAndSizedByItsBytes)
{
    NPVariant variant;
    npVariantFromVar (browser.npp(), juce::String (juce::CharPointer_UTF8 ("d\xc3\xa9j\xc3\xa0")), variant);

    ASSERT_EQ (variant.type, NPVariantType_String);
    // Four characters but six bytes: d and j take one each, the two accented letters two each.
    // Index 6 is therefore the terminator, which the length leaves out.
    EXPECT_EQ (variant.value.stringValue.UTF8Length, 6u);
    EXPECT_EQ (variant.value.stringValue.UTF8Characters[6], '\0');
    EXPECT_EQ (browser.liveBlocks, 1);
    BrowserFunctions::releaseVariantValue (&variant);
}

TEST_F (ConversionTest, NoBlockOrNoObjectFromTheBrowserGivesVoid)
{
    browser.failAllocations = true;
    EXPECT_EQ (out ("text"), "void");
    // Allocation works again from here, so the void results below come from the missing
    // createobject entry alone.
    browser.failAllocations = false;

    // A changed copy is installed in place of the first table; browser.table itself keeps its
    // entry.
    auto withoutObjects = browser.table;
    withoutObjects.createobject = nullptr;
    ASSERT_EQ (BrowserFunctions::install (&withoutObjects), NPERR_NO_ERROR);
    EXPECT_EQ (out (juce::var (new juce::DynamicObject())), "void");
    EXPECT_EQ (wrapForBrowser (browser.npp(), juce::var (new juce::DynamicObject())), nullptr);
}

TEST_F (ConversionTest, ABrowserObjectIsHeldByOneReferenceWhileTheVarLives)
{
    auto* page = browser.makePageObject();
    auto objectVariant = variantOf (NPVariantType_Object);
    objectVariant.value.objectValue = page;

    {
        // The inner block limits the life of the var, whose end must give back the wrapper's
        // reference.
        const auto value = varFromNPVariant (browser.npp(), &objectVariant);
        auto* wrapper = dynamic_cast<DynamicObjectWrappingNPObject*> (value.getDynamicObject());
        ASSERT_NE (wrapper, nullptr);
        EXPECT_EQ (wrapper->getBrowserObject(), page);
        // One reference is the test's own from makePageObject, the other is the wrapper's.
        EXPECT_EQ (page->referenceCount, 2u);
    }

    EXPECT_EQ (page->referenceCount, 1u);
    BrowserFunctions::releaseObject (page);
    EXPECT_EQ (browser.liveObjects, 0);
}

TEST_F (ConversionTest, AnObjectThatCrossesBackIsWrappedAgain)
{
    auto* page = browser.makePageObject();
    auto objectVariant = variantOf (NPVariantType_Object);
    objectVariant.value.objectValue = page;

    NPVariant back;
    // The var is a temporary, gone after this statement; the new NPObject has to hold the value
    // itself for the checks below to find it.
    npVariantFromVar (browser.npp(), varFromNPVariant (browser.npp(), &objectVariant), back);

    ASSERT_EQ (back.type, NPVariantType_Object);
    // The page does not get its own object back but a new NPObject around the plug-in's wrapper:
    // outer holds inner, and inner holds page.
    auto* outer = NPObjectWrappingDynamicObject::fromNPObject (back.value.objectValue);
    ASSERT_NE (outer, nullptr);
    auto* inner = dynamic_cast<DynamicObjectWrappingNPObject*> (outer->value.getDynamicObject());
    ASSERT_NE (inner, nullptr);
    EXPECT_EQ (inner->getBrowserObject(), page);

    // Releasing the outer object undoes the whole chain, which leaves page with the test's single
    // reference.
    BrowserFunctions::releaseVariantValue (&back);
    EXPECT_EQ (page->referenceCount, 1u);
    BrowserFunctions::releaseObject (page);
    EXPECT_EQ (browser.liveObjects, 0);
}

TEST_F (ConversionTest, IdentifiersGoOutAsUtf8AndComeBackByteForByte)
{
    const auto ascii = getIdentifierFromString ("startCall");
    EXPECT_EQ (NPAPITestBrowser::nameOf (ascii), "startCall");
    EXPECT_EQ (identifierFromNP (ascii), "startCall");
    // The same text gives the same pointer, so identifiers can be compared without reading their
    // names.
    EXPECT_EQ (getIdentifierFromString ("startCall"), ascii) << "interned";

    // Not decoded as UTF-8: each byte is one character.
    const auto accented = getIdentifierFromString (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")));
    EXPECT_EQ (NPAPITestBrowser::nameOf (accented), "\xc3\xa9");
    EXPECT_EQ (identifierFromNP (accented), juce::String::charToString (0xc3) + juce::String::charToString (0xa9));

    EXPECT_EQ (identifierFromNP (nullptr), juce::String());
}

TEST_F (ConversionTest, InvalidUtf8FromTheBrowserBecomesReplacementCharactersAndNothingIsCut)
{
    struct Case
    {
        // A std::string carries its length, so the case with a zero byte inside reaches the
        // conversion whole.
        std::string bytes;
        juce::String expected;
    };

    const juce::String fffd = juce::String::charToString (0xfffd);
    // Some literals are joined from two parts because a hex escape takes in every hex digit after
    // it: "\xf0b" would be one escape, not a byte and a letter. A sequence that starts validly but
    // breaks off gives one replacement; bytes that cannot belong to any valid sequence give one
    // each, hence three for the surrogate.
    const Case cases[] = {
        { "log line \xf0", "log line " + fffd },               // a lone lead byte at the end
        { std::string ("a\xf0") + "b", "a" + fffd + "b" },     // a lead byte broken off by ASCII
        { std::string ("\x80\xbf") + "x", fffd + fffd + "x" }, // stray continuation bytes
        { std::string ("\xf0\x9f\x98") + "!", fffd + "!" },    // three of four bytes: one replacement
        { "\xc0\xaf", fffd + fffd },                           // an overlong "/"
        { "\xed\xa0\x80", fffd + fffd + fffd },                // a surrogate
        { "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd },     // above U+10FFFF
        { "caf\xc3\xa9 \xf0\x9f\x98\x80", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9 \xf0\x9f\x98\x80")) },
        { std::string ("ab\0cd", 5), "ab" }, // a zero byte ends a C text
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (textFromBrowserUTF8 (c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;

        // The same bytes go through a string variant too, so both routes must give the same text.
        auto variant = variantOf (NPVariantType_String);
        variant.value.stringValue = { c.bytes.data(), (uint32_t)c.bytes.size() };
        EXPECT_EQ (varFromNPVariant (browser.npp(), &variant).toString(), c.expected) << c.bytes;
    }

    // Without a length the text runs to its terminator; two bytes of a three-byte character make
    // one replacement.
    EXPECT_EQ (textFromBrowserUTF8 ("agent \xe2\x82"), "agent " + fffd);
    EXPECT_EQ (textFromBrowserUTF8 (nullptr), juce::String());
}
