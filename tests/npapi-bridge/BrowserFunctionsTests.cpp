// The process's copy of the browser table: what NP_Initialize accepts and copies, and how empty entries answer.

#include "support/NPAPITestBrowser.h"
#include "win/npapi/scripting/BrowserFunctions.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// Each test hands a browser table to BrowserFunctions::install, which keeps one copy for the
// process, then looks at that copy through getTable() or through the calls that go by way of it.
// bytesOf turns a table into plain bytes, so that a test can compare a whole copy, or just a part
// of one, instead of single entries. Because the copy outlives a test, TearDown empties it before
// the next one starts.
class BrowserFunctionsTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        BrowserFunctions::reset();
    }
};

// The bytes are a snapshot: a later install changes the table behind getTable() but not a vector
// taken earlier, which is what makes a before and after comparison possible.
std::vector<unsigned char> bytesOf (const NPNetscapeFuncs& table)
{
    auto* first = reinterpret_cast<const unsigned char*> (&table);
    return { first, first + sizeof (table) };
}
} // namespace

TEST_F (BrowserFunctionsTest, RefusesAMissingTableAndAnotherMajorVersionAndKeepsTheCopy)
{
    NPAPITestBrowser browser;
    ASSERT_EQ (BrowserFunctions::install (&browser.table), NPERR_NO_ERROR);
    const auto before = bytesOf (BrowserFunctions::getTable());

    auto otherMajor = browser.table;
    // The high byte is the major version and the low byte the minor, so this reads as 1.27; only
    // the major number makes it incompatible.
    otherMajor.version = 0x0100 | 27;
    otherMajor.uagent = nullptr;

    EXPECT_EQ (BrowserFunctions::install (nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ (BrowserFunctions::install (&otherMajor), NPERR_INCOMPATIBLE_VERSION_ERROR);
    EXPECT_EQ (bytesOf (BrowserFunctions::getTable()), before);
}

TEST_F (BrowserFunctionsTest, CopiesAtMostTheEntriesItKnows)
{
    // The whole table is 184 bytes on Win32 (larger natively, with 8-byte pointers).
    constexpr auto known = sizeof (NPNetscapeFuncs);

    // The copy is the smaller of the stated size and the known size: known + 116 is cut to known,
    // while 40 copies 40 bytes. A size of 0 is still accepted and leaves a table of zeros.
    struct
    {
        size_t size;
        size_t expectedCopied;
    } const cases[] = { { known + 116, known }, { known, known }, { 40, 40 }, { 4, 4 }, { 0, 0 } };

    for (const auto& c : cases)
    {
        // A longer browser table: every byte set, so the copy shows how far it read.
        std::vector<unsigned char> longer (known + 116, 0xAB);
        auto* table = reinterpret_cast<NPNetscapeFuncs*> (longer.data());
        // Size and version overwrite the first four bytes of the 0xAB fill; the bytes after them
        // keep the pattern.
        table->size = (uint16_t)c.size;
        table->version = npapiBrowserTableVersion;

        ASSERT_EQ (BrowserFunctions::install (table), NPERR_NO_ERROR) << c.size;

        const auto copy = bytesOf (BrowserFunctions::getTable());
        const std::vector<unsigned char> head (longer.begin(), longer.begin() + (long)c.expectedCopied);
        EXPECT_TRUE (std::equal (head.begin(), head.end(), copy.begin())) << c.size;
        // The cases share one process copy with no reset between them, so the 40-byte case, coming
        // after two full ones, also shows that install clears what an earlier, longer table left.
        EXPECT_TRUE (std::all_of (copy.begin() + (long)c.expectedCopied, copy.end(), [] (auto b) { return b == 0; }))
            << c.size;
    }
}

TEST_F (BrowserFunctionsTest, EmptyEntriesAnswerNothing)
{
    NPNetscapeFuncs shortTable {};
    shortTable.size = 4; // the header only: a browser with no entries at all
    shortTable.version = npapiBrowserTableVersion;
    ASSERT_EQ (BrowserFunctions::install (&shortTable), NPERR_NO_ERROR);

    // These live on the stack and the object has no class, so memFree and releaseObject below must
    // do nothing with them when their entries are empty.
    NPObject object {};
    NPVariant variant {};
    NPObject* window = nullptr;

    EXPECT_EQ (BrowserFunctions::userAgent (nullptr), nullptr);
    EXPECT_EQ (BrowserFunctions::memAlloc (10), nullptr);
    BrowserFunctions::memFree (&object);
    EXPECT_EQ (BrowserFunctions::getValue (nullptr, NPNVWindowNPObject, &window), NPERR_GENERIC_ERROR);
    EXPECT_EQ (window, nullptr);
    EXPECT_EQ (BrowserFunctions::getStringIdentifier ("a"), nullptr);
    EXPECT_EQ (BrowserFunctions::utf8FromIdentifier (&object), nullptr);
    EXPECT_EQ (BrowserFunctions::createObject (nullptr, nullptr), nullptr);
    // The pointer comes back even with no retain entry, so a caller can go on using the result;
    // the count checked at the end shows that no reference was added.
    EXPECT_EQ (BrowserFunctions::retainObject (&object), &object);
    BrowserFunctions::releaseObject (&object);
    EXPECT_FALSE (BrowserFunctions::invoke (nullptr, &object, nullptr, nullptr, 0, &variant));
    EXPECT_FALSE (BrowserFunctions::getProperty (nullptr, &object, nullptr, &variant));
    EXPECT_FALSE (BrowserFunctions::setProperty (nullptr, &object, nullptr, &variant));
    EXPECT_FALSE (BrowserFunctions::removeProperty (nullptr, &object, nullptr));
    EXPECT_FALSE (BrowserFunctions::hasMethod (nullptr, &object, nullptr));
    BrowserFunctions::releaseVariantValue (&variant);
    EXPECT_EQ (object.referenceCount, 0u);
}
