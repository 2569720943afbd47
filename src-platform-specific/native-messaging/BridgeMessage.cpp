/*
 * Turns the bytes of one message into a checked BridgeMessage and builds the JSON texts that go
 * back. parse() works from the outside in: the size, the JSON syntax, the instance and call an
 * error should be addressed to, the type, then the members that type permits. The first fault ends
 * it, and its text goes into the caller's Error. The functions for outgoing messages start from
 * messageObject(), add what members they need and let StrictJson write the text.
 */
#include "native-messaging/BridgeMessage.h"
#include "native-messaging/StrictJson.h"

namespace
{
constexpr int maximumInstanceLength = 64;
constexpr int maximumPageLength = 8192;
constexpr int maximumUserAgentLength = 1024;
constexpr int maximumLogTokenLength = 256;
// The largest signed 32-bit integer, so a number that passed the check can be cast to int without
// loss.
constexpr juce::int64 maximumNumber = 2147483647;

bool isInstanceId (const juce::var& value)
{
    // An absent member reads as a void var, which is not a string, so a missing id fails here too.
    if (! value.isString())
        return false;

    const auto text = value.toString();

    // "tab-1.a" passes, while a space, an accented letter or a 65th character fails. The test for
    // empty text is needed because containsOnly() finds nothing wrong with it.
    return text.isNotEmpty() && text.length() <= maximumInstanceLength &&
           text.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");
}

bool isSmallCount (const juce::var& value)
{
    // A value held as a double is refused even when it is whole. Comparing in 64 bits lets
    // 2147483648 be seen as too large instead of wrapping to a negative number.
    return (value.isInt() || value.isInt64()) && (juce::int64)value >= 0 && (juce::int64)value <= maximumNumber;
}

/** Collects the first fault; false from every check once there is one. */
class Validator
{
public:
    // Keeps references only, so the object and the error must outlive it. Two validators may share
    // one error, as parse() does for the message and its parameters.
    Validator (juce::DynamicObject& objectToCheck, BridgeMessage::Error& errorToFill)
        : object (objectToCheck)
        , error (errorToFill)
    {
    }

    bool fail (const juce::String& why)
    {
        // Leaves error.instance and error.call alone, so what parse() stored there still addresses
        // the reply. The false result lets a caller report and leave in one statement.
        error.code = BridgeMessage::badMessage;
        error.message = why;
        return false;
    }

    /** Every member is one of the names. */
    bool onlyMembers (std::initializer_list<const char*> names)
    {
        for (const auto& property : object.getProperties())
        {
            bool known = false;

            for (auto* name : names)
                known = known || property.name.toString() == name;

            if (! known)
                return fail ("unknown member \"" + property.name.toString() + "\"");
        }

        return true;
    }

    // Copies a text member into target. An absent optional member leaves target as it was; a
    // present one may be empty but must still be text within the limit. The limit counts
    // characters, not bytes, and target is already overwritten when a length fault is reported.
    bool text (const char* name, juce::String& target, int maximumLength, bool required)
    {
        const auto& value = object.getProperty (name);

        if (! object.hasProperty (name))
            return required ? fail (juce::String ("\"") + name + "\" is missing") : true;

        if (! value.isString())
            return fail (juce::String ("\"") + name + "\" must be text");

        target = value.toString();

        if (target.length() > maximumLength)
            return fail (juce::String ("\"") + name + "\" is longer than " + juce::String (maximumLength) +
                         " characters");

        if (required && target.isEmpty())
            return fail (juce::String ("\"") + name + "\" is empty");

        return true;
    }

private:
    juce::DynamicObject& object;
    BridgeMessage::Error& error;
};

bool readArgument (const juce::var& value, BridgeMessage::Argument& argument, Validator& check, int index)
{
    // Counted from one for the reader of the error: index 0 is reported as "argument 1".
    const auto where = "argument " + juce::String (index + 1);

    // isVoid() lets null through. pageObject keeps its -1 here, which marks a plain value.
    if (value.isString() || value.isBool() || value.isVoid() || value.isInt() || value.isInt64() || value.isDouble())
    {
        argument.value = value;
        return true;
    }

    if (auto* object = value.getDynamicObject())
    {
        // Exactly one member is required, so {"object": 3, "x": 1} is refused just as {"object":
        // -1} is.
        if (object->getProperties().size() == 1 && object->hasProperty ("object") &&
            isSmallCount (object->getProperty ("object")))
        {
            argument.pageObject = (int)object->getProperty ("object");
            return true;
        }

        return check.fail (where + ": an object argument must be {\"object\": n} with n from 0 to 2147483647");
    }

    return check.fail (where + ": an array is not an argument");
}

juce::var messageObject (const char* type, const juce::String& instance)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("type", type);

    // An error for a message whose instance could not be read has an empty id, and goes out
    // without this member.
    if (instance.isNotEmpty())
        object->setProperty ("instance", instance);

    // The returned var takes its own reference before the Ptr gives up its one, so the object
    // lives on.
    return object.get();
}
} // namespace

const juce::StringArray& BridgeMessage::methodNames()
{
    // Built on first use and then shared; the language makes that first build happen once even
    // when several threads arrive together.
    static const juce::StringArray names { "setup",        "log",        "heartBeat",    "shutdownRuntime",
                                           "stopRuntime",  "tryLogin",   "logout",       "completeImprint",
                                           "startCall",    "answerCall", "answeredCall", "awaitCall",
                                           "hangUp",       "isLoggedIn", "isInCall",     "isRingingIn",
                                           "isRingingOut", "getVersion", "getNodeInfo" };
    return names;
}

bool BridgeMessage::parse (const void* data, size_t size, BridgeMessage& message, Error& error)
{
    // Cleared first, so nothing from an earlier message remains in reused objects. Only the return
    // value tells success: a refused message can be partly filled, and an accepted one can leave
    // its instance and call in error.
    message = BridgeMessage();
    error = Error();

    // Checked before parsing, so an oversized text costs no parse: 1048576 bytes pass and 1048577
    // do not. This error has no instance or call, since nothing has been read yet.
    if (size > maximumMessageBytes)
    {
        error.code = messageTooLarge;
        error.message = "a message of " + juce::String ((juce::int64)size) + " bytes is over the limit of " +
                        juce::String ((juce::int64)maximumMessageBytes);
        return false;
    }

    // The deepest message is the object, its "args" array and a page object in it.
    StrictJson::Limits limits;
    // {"args": [{"object": 5}]} reaches this depth: the outer object is 1, the array 2 and the
    // page object 3.
    limits.maximumDepth = 3;
    limits.maximumMembers = 32;

    juce::var root;
    const auto parsed = StrictJson::parse (data, size, root, limits);

    if (parsed.failed())
    {
        error.code = badMessage;
        error.message = "not JSON: " + parsed.getErrorMessage();
        return false;
    }

    auto* object = root.getDynamicObject();

    if (object == nullptr)
    {
        error.code = badMessage;
        error.message = "a message must be a JSON object";
        return false;
    }

    // Where to send the error, when the message says so readably.
    if (isInstanceId (object->getProperty ("instance")))
        error.instance = object->getProperty ("instance").toString();

    // Taken before the type is known, so later faults can use it: a message with "call": 7 and an
    // unknown method is refused, and its error still carries the 7.
    if (isSmallCount (object->getProperty ("call")))
        error.call = (juce::int64)object->getProperty ("call");

    Validator check (*object, error);
    const auto& type = object->getProperty ("type");

    if (! type.isString())
        return check.fail ("\"type\" must be \"create\", \"call\" or \"destroy\"");

    if (! isInstanceId (object->getProperty ("instance")))
        return check.fail ("\"instance\" must be 1 to 64 letters, digits, \".\", \"_\" or \"-\"");

    message.instance = object->getProperty ("instance").toString();

    if (type == "create")
    {
        message.type = Type::create;

        // The || stops at the first fault, so a later check can't overwrite the error that
        // describes it.
        if (! check.onlyMembers ({ "type", "instance", "page", "userAgent", "parameters" }) ||
            ! check.text ("page", message.pageURL, maximumPageLength, true) ||
            ! check.text ("userAgent", message.userAgent, maximumUserAgentLength, false))
            return false;

        if (object->hasProperty ("parameters"))
        {
            auto* parameters = object->getProperty ("parameters").getDynamicObject();

            if (parameters == nullptr)
                return check.fail ("\"parameters\" must be an object");

            // Writes to the same error, so a fault inside "parameters" still carries the instance
            // of the whole message.
            Validator parameterCheck (*parameters, error);

            return parameterCheck.onlyMembers ({ "L" }) &&
                   parameterCheck.text ("L", message.logToken, maximumLogTokenLength, false);
        }

        return true;
    }

    if (type == "destroy")
    {
        message.type = Type::destroy;
        return check.onlyMembers ({ "type", "instance" });
    }

    if (type != "call")
        return check.fail ("\"type\" must be \"create\", \"call\" or \"destroy\"");

    message.type = Type::call;

    if (! check.onlyMembers ({ "type", "instance", "call", "method", "args" }))
        return false;

    if (! isSmallCount (object->getProperty ("call")))
        return check.fail ("\"call\" must be an integer from 0 to 2147483647");

    message.call = (juce::int64)object->getProperty ("call");

    const auto& method = object->getProperty ("method");

    if (! method.isString() || ! methodNames().contains (method.toString()))
        return check.fail ("\"method\" must name a method of the plug-in");

    message.method = method.toString();

    // Null for an absent member as well as for a value of another kind, so a call without
    // arguments must still send an empty array.
    auto* arguments = object->getProperty ("args").getArray();

    if (arguments == nullptr)
        return check.fail ("\"args\" must be an array");

    if (arguments->size() > maximumArguments)
        return check.fail ("more than " + juce::String (maximumArguments) + " arguments");

    for (int i = 0; i < arguments->size(); ++i)
    {
        // A fresh one in each turn, so the pageObject of one argument can't carry over to the
        // next.
        Argument argument;

        if (! readArgument (arguments->getReference (i), argument, check, i))
            return false;

        message.arguments.add (argument);
    }

    return true;
}

//==============================================================================
juce::String BridgeMessage::created (const juce::String& instance)
{
    return StrictJson::write (messageObject ("created", instance));
}

juce::String BridgeMessage::destroyed (const juce::String& instance)
{
    return StrictJson::write (messageObject ("destroyed", instance));
}

juce::String BridgeMessage::result (const juce::String& instance, juce::int64 call, const juce::var& value,
                                    const juce::StringArray* methods)
{
    auto message = messageObject ("result", instance);
    auto* object = message.getDynamicObject();
    object->setProperty ("call", call);

    if (! value.isVoid() && ! value.isUndefined())
        object->setProperty ("value", value);

    // A null pointer leaves "methods" out, while an empty list is sent as an empty array.
    if (methods != nullptr)
    {
        juce::Array<juce::var> names;

        for (const auto& name : *methods)
            names.add (name);

        object->setProperty ("methods", names);
    }

    return StrictJson::write (message);
}

juce::String BridgeMessage::error (const Error& error)
{
    auto message = messageObject ("error", error.instance);
    auto* object = message.getDynamicObject();

    // -1 means there is no call to answer, so the member is left out; 0 is a valid call number and
    // is sent.
    if (error.call >= 0)
        object->setProperty ("call", error.call);

    object->setProperty ("code", error.code);
    object->setProperty ("message", error.message);
    return StrictJson::write (message);
}

juce::String BridgeMessage::event (const juce::String& instance, int pageObject, const juce::String& method,
                                   const juce::Array<juce::var>& arguments)
{
    auto message = messageObject ("event", instance);
    auto* object = message.getDynamicObject();
    object->setProperty ("target", pageObject);
    object->setProperty ("method", method);
    object->setProperty ("args", arguments);
    return StrictJson::write (message);
}
