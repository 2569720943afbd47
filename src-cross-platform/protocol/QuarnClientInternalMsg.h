#pragma once

#include <juce_events/juce_events.h>

/** One decoded runtime event (or a transport notice) on its way to the message thread.

    The three markers tell a receiver that a posted message really is one of these; it acts only on a
    message that carries exactly 12, 13 and 2007. Which fields a kind fills:
      LoginStatusChanged      value = status, text1 = login id
      CallStatusChanged       value = status, text1 = call id, text2 = data
      ConnectionMade, ConnectionLost   nothing
      ExternalLoginRequested  text1 = login id, text2 = data
      ErrorReported           text1 = code, text2 = message
      CallCompleted           text1 = transaction id, value = status, list1 = results
      MyVideoChanged          text1 = value
      CallQualityReported     text1 = first, text2 = second
    The remaining fields (text3, list2, list3, integers, bytes) are carried for completeness; no kind fills
    them. Kinds 1 and 9 do not occur.
*/
class QuarnClientInternalMsg : public juce::Message
{
public:
    enum Kind
    {
        LoginStatusChanged = 0,
        CallStatusChanged = 2,
        ConnectionMade = 3,
        ConnectionLost = 4,
        ExternalLoginRequested = 5,
        ErrorReported = 6,
        CallCompleted = 7,
        MyVideoChanged = 8,
        CallQualityReported = 10
    };

    static constexpr int expectedMarker1 = 12;
    static constexpr int expectedMarker2 = 13;
    static constexpr int expectedMarker3 = 2007;

    explicit QuarnClientInternalMsg (int kind);

    /** True when the three markers hold 12, 13 and 2007. */
    bool hasValidMarkers() const noexcept;

    /** The message as a QuarnClientInternalMsg with valid markers, or nullptr for any other message. */
    static const QuarnClientInternalMsg* fromMessage (const juce::Message& message) noexcept;

    int marker1 = expectedMarker1, marker2 = expectedMarker2, marker3 = expectedMarker3;
    int kind;
    int value = 0;
    juce::String text1, text2, text3;
    juce::StringArray list1, list2, list3;
    juce::Array<int> integers;
    juce::HeapBlock<juce::uint8> bytes;
    size_t byteCount = 0;

private:
    JUCE_DECLARE_NON_COPYABLE (QuarnClientInternalMsg)
};
