/*
 * Checks the message object that carries client events to the message thread: its initial state,
 * the fixed numbers of its kinds, and the three markers by which fromMessage tells it from other
 * juce messages. The last test sends such messages from a second thread to a TextReceiver, which
 * writes the recognised ones down as text, and then compares that text while the main thread runs
 * the message loop.
 */
#include <gtest/gtest.h>

#include "protocol/QuarnClientInternalMsg.h"
#include "support/MessageLoop.h"

#include <thread>

namespace
{
/** Writes down every recognised message the message thread receives. */
class TextReceiver : public juce::MessageListener
{
public:
    // Every delivery is counted before the marker check, while only recognised messages reach
    // seen. The difference shows that a message did arrive and was turned down, not lost.
    void handleMessage (const juce::Message& message) override
    {
        ++received;

        if (auto* internal = QuarnClientInternalMsg::fromMessage (message))
            seen.add (juce::String (internal->kind) + "|" + juce::String (internal->value) + "|" + internal->text1 +
                      "|" + internal->text2 + "|" + internal->list1.joinIntoString (","));
    }

    // A plain int is enough here, because it is changed and tested only while the message loop
    // runs on the main thread.
    int received = 0;
    juce::StringArray seen;
};

TEST (QuarnClientInternalMsg, NewMessagesCarryTheMarkersAndEmptyFields)
{
    QuarnClientInternalMsg message (QuarnClientInternalMsg::CallStatusChanged);
    EXPECT_TRUE (message.hasValidMarkers());
    EXPECT_EQ (message.marker1, 12);
    EXPECT_EQ (message.marker2, 13);
    EXPECT_EQ (message.marker3, 2007);
    EXPECT_EQ (message.kind, 2);
    EXPECT_EQ (message.value, 0);
    EXPECT_TRUE (message.text1.isEmpty() && message.text2.isEmpty() && message.text3.isEmpty());
    EXPECT_TRUE (message.list1.isEmpty() && message.list2.isEmpty() && message.list3.isEmpty());
    EXPECT_TRUE (message.integers.isEmpty());
    EXPECT_EQ (message.bytes.get(), nullptr);
    EXPECT_EQ (message.byteCount, (size_t)0);
}

// The numbers have gaps, with 1 and 9 not used by the kinds listed, so counting the enumerators up
// from 0 would shift the later ones.
TEST (QuarnClientInternalMsg, KindsHaveTheirFixedNumbers)
{
    using M = QuarnClientInternalMsg;
    const std::pair<int, int> kinds[] = {
        { M::LoginStatusChanged, 0 }, { M::CallStatusChanged, 2 },      { M::ConnectionMade, 3 },
        { M::ConnectionLost, 4 },     { M::ExternalLoginRequested, 5 }, { M::ErrorReported, 6 },
        { M::CallCompleted, 7 },      { M::MyVideoChanged, 8 },         { M::CallQualityReported, 10 },
    };

    for (const auto& [kind, number] : kinds)
        EXPECT_EQ (kind, number);
}

TEST (QuarnClientInternalMsg, OnlyMessagesWithAllThreeMarkersAreRecognised)
{
    const juce::Message foreign;
    EXPECT_EQ (QuarnClientInternalMsg::fromMessage (foreign), nullptr);

    // Each round raises just one marker by one and leaves the other two right, so a check that
    // skipped a marker would fail in that marker's round.
    for (int marker = 0; marker < 3; ++marker)
    {
        QuarnClientInternalMsg message (QuarnClientInternalMsg::ErrorReported);
        (marker == 0 ? message.marker1 : marker == 1 ? message.marker2 : message.marker3) += 1;
        EXPECT_FALSE (message.hasValidMarkers()) << "marker " << marker + 1;
        EXPECT_EQ (QuarnClientInternalMsg::fromMessage (message), nullptr) << "marker " << marker + 1;
    }

    QuarnClientInternalMsg valid (QuarnClientInternalMsg::ErrorReported);
    // The same address must come back: fromMessage gives a view of the message it was handed, not
    // a copy.
    EXPECT_EQ (QuarnClientInternalMsg::fromMessage (valid), &valid);
}

TEST (QuarnClientInternalMsg, PostedFromAnotherThreadArrivesOnTheMessageThreadIntact)
{
    // Declared before the thread, which holds a reference to it, and alive until the loop has
    // delivered the messages.
    TextReceiver receiver;

    std::thread poster (
        [&receiver]
        {
            // The queue takes ownership of each posted message.
            auto completed = std::make_unique<QuarnClientInternalMsg> (QuarnClientInternalMsg::CallCompleted);
            completed->text1 = "XID:3f";
            completed->value = 1;
            completed->list1 = { "TRUE", "" };
            receiver.postMessage (completed.release());

            auto error = std::make_unique<QuarnClientInternalMsg> (QuarnClientInternalMsg::ErrorReported);
            error->text1 = "E1";
            error->text2 = juce::String::fromUTF8 (u8"caf\u00e9");
            error->bytes.calloc (16); // freed with the message
            error->byteCount = 16;
            receiver.postMessage (error.release());

            auto forged = std::make_unique<QuarnClientInternalMsg> (QuarnClientInternalMsg::ErrorReported);
            // One above the right value 2007, so this message is counted on arrival but leaves no
            // line in seen.
            forged->marker3 = 2008;
            receiver.postMessage (forged.release());
        });
    poster.join();

    // Waits for three deliveries, not for two lines, so that the unrecognised third message has
    // had its chance to add a line before the texts are compared.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return receiver.received == 3; }, 10000)) << receiver.received;
    // The first line reads kind 7, value 1, text1, an empty text2 and the list; the comma after
    // TRUE is the trace of the empty second item. The lines also stand in the order of posting.
    EXPECT_EQ (receiver.seen.joinIntoString ("\n"), juce::String::fromUTF8 (u8"7|1|XID:3f||TRUE,\n6|0|E1|caf\u00e9|"));
}
} // namespace
