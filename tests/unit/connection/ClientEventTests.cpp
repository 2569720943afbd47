// Runtime events from the wire to the listeners: decoding on the connection's reading thread,
// posting, and the fan-out on the message thread.

#include "ClientTestSupport.h"
#include "protocol/MessageFrame.h"
#include "protocol/QuarnClientInternalMsg.h"

#include <array>
#include <thread>

namespace
{
using EventTest = ConnectedClientTest;

// Sent after each case: once it has arrived, everything sent before it has been handled.
const juce::String sentinelEvent = "OnCallQuality [string:end] [string:end]";
// The journal line sentinelEvent turns into: the call's name, then its field values, separated by
// spaces. The two strings must be changed together, or the waits for the sentinel never succeed.
const juce::String sentinelCall = "OnCallQuality end end";

// One event as wire text, a name followed by [type:value] fields, and the journal line it must
// produce.
struct EventCase
{
    const char* name;
    const char* eventText;
    const char* expectedCall; // empty: reaches no listener
};

class EventDecodingTest : public ConnectedClientTest, public ::testing::WithParamInterface<EventCase>
{
};

// Messages on one link are handled in the order sent, so a dropped event shows as a journal
// holding the sentinel alone, with no guess at how long to wait for nothing.
TEST_P (EventDecodingTest, ReachesTheListenerAsOneCallWithTheFields)
{
    const auto& c = GetParam();
    ASSERT_TRUE (peer.sendEvent (c.eventText));
    ASSERT_TRUE (peer.sendEvent (sentinelEvent));
    ASSERT_TRUE (waitForJournal (sentinelCall));

    juce::StringArray expected;

    if (*c.expectedCall != 0)
        expected.add (c.expectedCall);

    expected.add (sentinelCall);
    EXPECT_EQ (journalSnapshot(), expected);
}

// Names are matched by exact case, so "onError" is dropped. A field of the wrong type does not
// stop delivery: [string:abc] where a number is expected reads as 0, and the field after it comes
// out empty, which leaves the trailing space in "OnLoginStatusChange 0 ". A bare "OnError" is
// delivered too, with two empty fields and hence two trailing spaces.
INSTANTIATE_TEST_SUITE_P (
    Events, EventDecodingTest,
    ::testing::Values (EventCase { "LoginStatus", "OnLoginStatusChange [uint:2] [string:alice]",
                                   "OnLoginStatusChange 2 alice" },
                       EventCase { "CallStatus", "OnCallStatusChange [uint:2] [string:call-1] [string:data]",
                                   "OnCallStatusChange 2 call-1 data" },
                       EventCase { "ExternalLogin", "OnExternalLoginRequest [string:bob] [string:token]",
                                   "OnExternalLoginRequest bob token" },
                       EventCase { "Error", "OnError [string:E42] [string:went wrong]", "OnError E42 went wrong" },
                       EventCase { "Quality", "OnCallQuality [string:q1] [string:q2]", "OnCallQuality q1 q2" },
                       EventCase { "WrongFieldTypeStillDelivered", "OnLoginStatusChange [string:abc] [string:x]",
                                   "OnLoginStatusChange 0 " },
                       EventCase { "MyVideoChangeIsDropped", "OnCallMyVideoChange [string:on]", "" },
                       EventCase { "LowerCaseOnErrorIsIgnored", "onError [string:E] [string:m]", "" },
                       EventCase { "UnknownNameIsIgnored", "OnSomethingElse [string:a]", "" },
                       EventCase { "NameWithoutFieldsIsIgnored", "OnError", "OnError  " }),
    [] (const ::testing::TestParamInfo<EventCase>& info) { return std::string (info.param.name); });

TEST_F (EventTest, AMessageThatIsNoInternalMessageIsIgnored)
{
    struct Foreign : juce::Message
    {
    };

    // Apart from the changed marker this is an ordinary error report, so only the marker check can
    // keep it from the listener. Both messages are created with new because JUCE's message queue
    // takes ownership of what is posted.
    auto* wrongMarkers = new QuarnClientInternalMsg (QuarnClientInternalMsg::ErrorReported);
    wrongMarkers->marker3 = 2008;
    wrongMarkers->text1 = "E";
    api->postMessage (wrongMarkers);
    api->postMessage (new Foreign());
    ASSERT_TRUE (peer.sendEvent (sentinelEvent));
    ASSERT_TRUE (waitForJournal (sentinelCall));
    EXPECT_EQ (journalSnapshot(), juce::StringArray (sentinelCall));
}

TEST_F (EventTest, ThreeListenersAreCalledOnceEachFromTheHighestAddressDown)
{
    std::array<std::unique_ptr<RecordingClientListener>, 3> others;

    for (size_t i = 0; i < others.size(); ++i)
    {
        others[i] = std::make_unique<RecordingClientListener> (journal, juce::String ((int)i));
        api->AddListener (others[i].get());
    }

    // The fixture's own listener writes to the same journal and would add a fourth line.
    api->RemoveListener (&listener);
    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:4] [string:c] [string:d]"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return journalSnapshot().size() == 3; }, 10000));

    std::array<RecordingClientListener*, 3> byAddress { others[0].get(), others[1].get(), others[2].get() };
    // std::greater gives a total order even for pointers to unrelated objects, which the plain >
    // operator does not promise.
    std::sort (byAddress.begin(), byAddress.end(), std::greater<RecordingClientListener*>());
    juce::StringArray expected;

    // Translates the address order back into creation indexes, the prefixes in the journal. If
    // others[2] lies highest, the first expected line is "2: OnCallStatusChange 4 c d".
    for (auto* l : byAddress)
        for (size_t i = 0; i < others.size(); ++i)
            if (others[i].get() == l)
                expected.add (juce::String ((int)i) + ": OnCallStatusChange 4 c d");

    EXPECT_EQ (journalSnapshot(), expected);

    // The client holds plain pointers, so the listeners must be taken out before the array
    // destroys them.
    for (auto& l : others)
        api->RemoveListener (l.get());
}

TEST_F (EventTest, AddingTwiceKeepsOneEntryAndRemovingAnAbsentOneChangesNothing)
{
    RecordingClientListener other (journal, "other");
    log.clear();

    api->AddListener (&listener);
    api->AddListener (nullptr);
    api->RemoveListener (&other);
    EXPECT_EQ (api->getNumListeners(), 1);
    EXPECT_EQ (log.countStartingWith ("Adding a new plugin listener"), 2); // also for the empty pointer

    ASSERT_TRUE (peer.sendEvent (sentinelEvent));
    ASSERT_TRUE (waitForJournal (sentinelCall));
    // A second entry for the same listener would have written the line twice.
    EXPECT_EQ (journalSnapshot(), juce::StringArray (sentinelCall));
}

struct RemovalCase
{
    const char* name;
    int remover;        // index, by descending address, of the listener that removes
    int removed;        // index, by descending address, of the listener it removes
    const char* called; // the indexes called during the first event, in order
};

class RemovalDuringFanOutTest : public ConnectedClientTest, public ::testing::WithParamInterface<RemovalCase>
{
};

// The first event triggers the removal in the middle of the walk, and the second shows which
// listeners are left. Indexes follow descending address, which is the order of the calls.
TEST_P (RemovalDuringFanOutTest, CallsEveryRemainingListenerOnceAndNoRemovedOneLater)
{
    const auto& c = GetParam();
    std::vector<std::unique_ptr<RecordingClientListener>> owned;
    const auto byAddress = replaceListenerByWalkOrderedOnes (owned, 4);

    byAddress[(size_t)c.remover]->onCallStatus = [&, c]
    {
        api->RemoveListener (byAddress[(size_t)c.removed]);
        // Disarms the hook, so the second event changes nothing and only shows the resulting list.
        byAddress[(size_t)c.remover]->onCallStatus = nullptr;
    };

    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:2] [string:a] [string:b]"));
    ASSERT_TRUE (peer.sendEvent ("OnCallStatusChange [uint:4] [string:a] [string:b]"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return journalSnapshot().joinIntoString ("|").contains ("4 a b"); }, 10000));
    pumpMessagesFor (20);

    juce::StringArray firstRound, secondRound;

    // The fields tell the two events apart, and the text before the colon is the listener's index:
    // "1: OnCallStatusChange 2 a b" adds "1" to the first round.
    for (const auto& line : journalSnapshot())
        (line.contains (" 2 a b") ? firstRound : secondRound).add (line.upToFirstOccurrenceOf (":", false, false));

    EXPECT_EQ (firstRound.joinIntoString (""), c.called);

    juce::String expectedSecond;

    // With listener 2 removed this gives "013": the others are still called once each, in the same
    // order.
    for (int i = 0; i < 4; ++i)
        if (i != c.removed)
            expectedSecond << i;

    EXPECT_EQ (secondRound.joinIntoString (""), expectedSecond);

    // This includes the listener already removed, for which the call changes nothing. It must
    // happen before owned destroys the listeners.
    for (auto* l : byAddress)
        api->RemoveListener (l);
}

// When 1 removes itself, 2 and 3 must still be called, so the walk may not skip a neighbour. When
// 1 removes 2, the walk must pass from 1 to 3, giving "013". When 2 removes 0, which has had its
// call, nobody may be called twice or missed.
INSTANTIATE_TEST_SUITE_P (Removals, RemovalDuringFanOutTest,
                          ::testing::Values (RemovalCase { "RemovesItself", 1, 1, "0123" },
                                             RemovalCase { "RemovesOneNotCalledYet", 1, 2, "013" },
                                             RemovalCase { "RemovesOneAlreadyCalled", 2, 0, "0123" },
                                             RemovalCase { "LastRemovesItself", 3, 3, "0123" }),
                          [] (const ::testing::TestParamInfo<RemovalCase>& info)
                          { return std::string (info.param.name); });

TEST_F (EventTest, ExternalLoginRequestsLogTheListenerCount)
{
    RecordingClientListener other (journal, "other");
    api->AddListener (&other);
    log.clear();

    ASSERT_TRUE (peer.sendEvent ("OnExternalLoginRequest [string:a] [string:b]"));
    ASSERT_TRUE (pumpMessagesUntil ([&] { return journalSnapshot().size() == 2; }, 10000));
    // The count is logged once per event, the line after it once per listener.
    EXPECT_EQ (log.countStartingWith ("Sending notifcations to 2 listeners"), 1);
    EXPECT_EQ (log.countStartingWith ("Sending listener : OnExternalLoginRequest()"), 2);
    api->RemoveListener (&other);
}

TEST_F (EventTest, EventsWithoutListenersAreDropped)
{
    api->RemoveListener (&listener);
    ASSERT_TRUE (peer.sendEvent ("OnLoginStatusChange [uint:2] [string:x]"));
    // With no listener there is no journal line to wait for. A completion for an unknown
    // transaction is logged even so, which makes it the sentinel here.
    ASSERT_TRUE (peer.sendEvent ("CallCompleted [string:XID:1] [uint:0] [stringvect:x]"));
    ASSERT_TRUE (pumpMessagesUntil (
        [&] { return log.countStartingWith ("ClientAPI: CallCompleted with unknown transaction ID XID:1") == 1; },
        10000));
    pumpMessagesFor (20);
    EXPECT_EQ (journalSnapshot(), juce::StringArray());
}

TEST_F (EventTest, BadFramesAreDroppedAndTheConnectionGoesOn)
{
    // Flipping one bit of the last byte keeps the size, so the frame is still read whole and fails
    // only at the MAC check.
    auto badMac = peer.protect ("OnError [string:bad] [string:mac]");
    static_cast<char*> (badMac.getData())[badMac.getSize() - 1] ^= 1;
    const auto goodPayload = peer.protect ("OnError [string:good] [string:one]");

    // All frames go out in one write, so the reader has to find the good frame behind the bad ones
    // by itself. A header is 8 bytes, the magic number and the payload length. The wrong-magic
    // header announces 40 bytes that never follow: a reader that skipped them would swallow the
    // next two headers (16 bytes) and 24 bytes of the good payload.
    juce::MemoryBlock stream;
    stream.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)badMac.getSize()).getData(), 8);
    stream.append (badMac.getData(), badMac.getSize());
    stream.append (frameHeader (MessageFrame::magicNumber ^ 1u, 40).getData(), 8); // wrong magic: 8 bytes dropped
    stream.append (frameHeader (MessageFrame::magicNumber, 0).getData(), 8);       // length 0: dropped
    stream.append (frameHeader (MessageFrame::magicNumber, (juce::uint32)goodPayload.getSize()).getData(), 8);
    stream.append (goodPayload.getData(), goodPayload.getSize());
    ASSERT_TRUE (peer.sendRaw (stream));

    ASSERT_TRUE (waitForJournal ("OnError good one"));
    EXPECT_EQ (journalSnapshot(), juce::StringArray ("OnError good one"));
    // Only the first frame gets as far as the MAC check; the two bad headers are dropped before
    // it.
    EXPECT_EQ (log.countStartingWith ("MAC error"), 1);
    EXPECT_EQ (log.countStartingWith ("IPC: Bad message received; Cryptographic error! connection " +
                                      logAddress (api->getConnection())),
               1);
    EXPECT_TRUE (api->isConnected());
}

// The release itself does not block: it returns while the listener is still running, and the
// client's destruction is put off until the fan-out is over.
TEST_F (EventTest, ReleaseOnAnotherThreadDuringAFanOutWaitsUntilTheFanOutEnds)
{
    juce::WaitableEvent releaseRequested;
    bool aliveAfterRelease = false;
    int linesWhenListenerReturned = 0;

    listener.onError = [&]
    {
        std::thread other (
            [&]
            {
                QuarnClientAPI::ReleaseInstance();
                releaseRequested.signal();
            });
        releaseRequested.wait (10000);
        // This join would hang if ReleaseInstance waited for the fan-out, since the fan-out is
        // waiting in this very callback.
        other.join();
        aliveAfterRelease = QuarnClientAPI::getInstanceWithoutCreating() == api;
        linesWhenListenerReturned = log.lines().size();
    };

    // Called directly, so the whole fan-out runs on this thread and has ended when the call
    // returns.
    api->OnError ("E", "m");

    EXPECT_TRUE (aliveAfterRelease);
    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
    // Log indexes start at 0, so with 12 lines at the listener's return the destruction must be at
    // index 12 or later.
    EXPECT_GE (log.indexOfStartingWith ("ClientAPI: Destroying..."), linesWhenListenerReturned);
}

TEST_F (EventTest, ReleaseInsideAListenerCallOnTheSameThreadEndsTheFanOutAtOnce)
{
    RecordingClientListener other (journal, "other");
    api->AddListener (&other);
    // The higher address is called first. The comparison uses the base class pointers, the type
    // the client is given, and the cast below goes back to reach the hook.
    auto* first = std::max<QuarnClientAPIListener*> (&listener, &other);
    auto* second = std::min<QuarnClientAPIListener*> (&listener, &other);
    // A copy, because the client it is read from is gone by the time of the comparison.
    const auto oldUUID = api->getClientUUID();

    static_cast<RecordingClientListener*> (first)->onError = [] { QuarnClientAPI::ReleaseInstance(); };
    api->OnError ("E", "m");

    EXPECT_EQ (journalSnapshot().size(), 1); // the second listener was not called
    EXPECT_EQ (QuarnClientAPI::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ (log.countStartingWith ("ClientAPI: Destroying..."), 1);
    juce::ignoreUnused (second);

    auto* fresh = QuarnClientAPI::GetInstance();
    EXPECT_NE (fresh->getClientUUID(), oldUUID);
    // The old pointer is dead, so api must move to the new client. The local listener needs no
    // removal, as the client that held it no longer exists.
    api = fresh;
}
} // namespace
