/*
 * Builds a message with its kind and recognises one on arrival: the cast settles the type first,
 * so the markers are only read from an object that has them.
 */
#include "protocol/QuarnClientInternalMsg.h"

QuarnClientInternalMsg::QuarnClientInternalMsg (int kindToCarry)
    : kind (kindToCarry)
{
}

bool QuarnClientInternalMsg::hasValidMarkers() const noexcept
{
    return marker1 == expectedMarker1 && marker2 == expectedMarker2 && marker3 == expectedMarker3;
}

const QuarnClientInternalMsg* QuarnClientInternalMsg::fromMessage (const juce::Message& message) noexcept
{
    auto* internal = dynamic_cast<const QuarnClientInternalMsg*> (&message);
    return internal != nullptr && internal->hasValidMarkers() ? internal : nullptr;
}
