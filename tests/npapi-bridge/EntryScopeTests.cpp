// The boundary of the library's NPAPI entries: work deferred while an entry is open (an instance the browser
// destroys from inside one of its queries) runs when the outermost entry ends, and nothing thrown inside an entry
// reaches the browser. And the cycle-breaking an instance does when it goes.

#include "support/LogCapture.h"
#include "support/NPAPITestBrowser.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPAPIEntryGuard.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

// npapiEntry opens a scope, runs a body and returns the body's result, or a given failure answer
// if the body throws. NPAPIEntryScope::runOutsideEntries runs its work at once when no scope is
// open, and otherwise queues it until the outermost scope ends. The first two tests follow this
// through a list of steps and through the captured log. The last one is about references: a script
// object that holds itself through a page value can be freed only after dropPageValues.
TEST (NPAPIEntryScope, WorkDeferredInsideEntriesRunsWhenTheOutermostEnds)
{
    std::vector<std::string> order;

    NPAPIEntryScope::runOutsideEntries ([&] { order.push_back ("at once"); });
    EXPECT_EQ (order, std::vector<std::string> ({ "at once" }));
    EXPECT_FALSE (NPAPIEntryScope::isInsideEntry());

    // The second argument is the answer for a failed entry; getting 7 back shows that it was not
    // used.
    const auto result = npapiEntry ("outer", -1,
                                    [&]
                                    {
                                        npapiEntry ("inner",
                                                    [&]
                                                    {
                                                        // The end of the inner entry does not run this,
                                                        // because the outer one is still open; that is why
                                                        // "outer body done" comes before "first".
                                                        NPAPIEntryScope::runOutsideEntries (
                                                            [&]
                                                            {
                                                                order.push_back ("first");
                                                                // Deferred again: still before the entry returns.
                                                                NPAPIEntryScope::runOutsideEntries (
                                                                    [&] { order.push_back ("from the first"); });
                                                            });
                                                    });

                                        NPAPIEntryScope::runOutsideEntries ([&] { order.push_back ("second"); });
                                        order.push_back ("outer body done");
                                        return 7;
                                    });

    EXPECT_EQ (result, 7);
    // The queue runs in order and takes new work at its end: "first" adds "from the first" behind
    // "second", which was already waiting, and the queue is emptied before npapiEntry returns.
    EXPECT_EQ (order, std::vector<std::string> ({ "at once", "outer body done", "first", "second", "from the first" }));
    EXPECT_FALSE (NPAPIEntryScope::isInsideEntry());
}

TEST (NPAPIEntryScope, AnExceptionFailsTheEntryWithItsAnswerAndOneErrorLine)
{
    LogCapture capture;
    // Attached before anything throws, so that the error lines below are captured.
    capture.attach();

    EXPECT_EQ (npapiEntry ("NPP_New", (int16_t)5, []() -> int16_t { throw std::bad_alloc(); }), 5);
    EXPECT_FALSE (npapiEntry ("NPClass invoke", false, []() -> bool { throw std::runtime_error ("a fault"); }));
    // An int is not a std::exception and has no text of its own, so the log line names an unknown
    // exception instead.
    EXPECT_EQ (npapiEntry ("NPClass allocate", (NPObject*)nullptr, []() -> NPObject* { throw 42; }), nullptr);
    EXPECT_FALSE (NPAPIEntryScope::isInsideEntry()) << "the scope closed on the way out";

    // Deferred work that throws is dropped; the work after it still runs.
    auto ranAfter = false;
    npapiEntry ("NPP_Destroy",
                [&]
                {
                    NPAPIEntryScope::runOutsideEntries ([] { throw std::runtime_error ("deferred fault"); });
                    NPAPIEntryScope::runOutsideEntries ([&] { ranAfter = true; });
                });
    EXPECT_TRUE (ranAfter);

    // Only the start of the line is compared, because the text of std::bad_alloc differs between
    // standard libraries.
    EXPECT_EQ (capture.countStartingWith ("NPAPI: NPP_New failed: "), 1);
    EXPECT_TRUE (capture.contains ("ERROR", "NPAPI: NPClass invoke failed: a fault"));
    EXPECT_TRUE (capture.contains ("ERROR", "NPAPI: NPClass allocate failed: an unknown exception"));
    EXPECT_TRUE (capture.contains ("ERROR", "NPAPI: deferred work failed: deferred fault"));
}

TEST (PageValueCycles, DroppingThePageValuesOfAScriptObjectBreaksItsCycles)
{
    NPAPITestBrowser browser;
    ASSERT_EQ (BrowserFunctions::install (&browser.table), NPERR_NO_ERROR);

    {
        auto* object = wrapForBrowser (browser.npp(), juce::var (new juce::DynamicObject()));
        ASSERT_NE (object, nullptr);

        NPVariant self {};
        self.type = NPVariantType_Object;
        self.value.objectValue = object;
        // The object arrives as a page value and is stored as a wrapper that holds a reference to
        // it. It now keeps itself alive: releasing the test's own reference would not bring the
        // count to zero.
        EXPECT_TRUE (browser.table.setproperty (browser.npp(), object, browser.intern ("self"), &self));

        auto note = NPAPITestBrowser::stringVariant ("stays");
        EXPECT_TRUE (browser.table.setproperty (browser.npp(), object, browser.intern ("note"), &note));
        // The test's string is released right after the call, so the stored property has to be a
        // copy.
        NPAPITestBrowser::releaseVariant (&note);

        // Only properties that hold page objects are removed; plain values such as the string
        // stay.
        NPObjectWrappingDynamicObject::dropPageValues (object);
        EXPECT_FALSE (object->_class->hasProperty (object, browser.intern ("self")));
        EXPECT_TRUE (object->_class->hasProperty (object, browser.intern ("note"))) << "not a page object";

        // With the self reference gone this is the last one, so the object is freed here together
        // with its values.
        NPAPITestBrowser::releaseObject (object);
    }

    EXPECT_EQ (browser.liveObjects, 0) << "the cycle is broken";
    EXPECT_EQ (browser.liveBlocks, 0);
    // There is no fixture here, so the process's table is emptied by hand, after the release that
    // the counters had to see.
    BrowserFunctions::reset();
}
