#pragma once

#include <juce_core/juce_core.h>

/** One message from the extension to the bridge, validated, and the texts of the bridge's messages back.
    docs/native-messaging.md describes the schema.

    parse() accepts exactly the schema: a JSON object with a "type" of "create", "call" or "destroy", an
    "instance" id of 1 to 64 letters, digits, ".", "_" or "-", and per type:
    - create: "page" (the frame's address as the browser gave it to the extension, 1 to 8192 characters),
      optional "userAgent" (at most 1024), optional "parameters" holding only an optional text "L" (at most
      256);
    - call: "call" (an integer 0 to 2^31-1 that the reply carries back), "method" (one of the 19 methods of
      the plug-in's script object) and "args" (at most 16 values: text, number, true, false, null, or
      {"object": n}, a page object such as a callback object or a login function, n an integer 0 to 2^31-1);
    - destroy: nothing more.
    No other member, no deeper nesting, at most 1 MiB of text (the reader refuses longer messages). Anything
    else gets an Error with the code "BAD_MESSAGE" and a message that names the fault, and with the
    instance and call of the message when those two were readable, so the reply can reach the page.

    Threads: value types; any thread.
*/
struct BridgeMessage
{
    enum class Type
    {
        create,
        call,
        destroy
    };

    /** One argument of a call: a plain value, or a page object (pageObject >= 0). */
    struct Argument
    {
        juce::var value;
        int pageObject = -1;
    };

    struct Error
    {
        juce::String code, message, instance;
        juce::int64 call = -1;
    };

    // The bridge's error codes (the plug-in's own reach the page through onError).
    static constexpr const char* badMessage = "BAD_MESSAGE";
    static constexpr const char* messageTooLarge = "MESSAGE_TOO_LARGE";
    static constexpr const char* unknownInstance = "UNKNOWN_INSTANCE";
    static constexpr const char* instanceExists = "INSTANCE_EXISTS";
    static constexpr const char* tooManyInstances = "TOO_MANY_INSTANCES";
    static constexpr const char* noSuchMethod = "NO_SUCH_METHOD";
    static constexpr const char* notAllowed = "NOT_ALLOWED";
    static constexpr const char* pluginUnavailable = "PLUGIN_UNAVAILABLE";

    static constexpr size_t maximumMessageBytes = 1048576;
    static constexpr int maximumArguments = 16;

    Type type = Type::destroy;
    juce::String instance;
    juce::int64 call = -1;
    juce::String method;
    juce::Array<Argument> arguments;
    juce::String pageURL, userAgent, logToken;

    /** Reads and validates one message body; false with the error filled in when it breaks the schema. */
    static bool parse (const void* data, size_t size, BridgeMessage& message, Error& error);

    /** The 19 method names of the plug-in's script object, the only ones a call may name. */
    static const juce::StringArray& methodNames();

    //==============================================================================
    // The bridge's messages to the extension, as JSON text.

    static juce::String created (const juce::String& instance);
    static juce::String destroyed (const juce::String& instance);

    /** The answer to a call; a void value is left out ("value" absent: the page gets undefined). The
        method names are the script object's after the call, given for "setup" only.
    */
    static juce::String result (const juce::String& instance, juce::int64 call, const juce::var& value,
                                const juce::StringArray* methods);

    static juce::String error (const Error& error);

    /** A call of the page object's function (for a login function, the method "call"). */
    static juce::String event (const juce::String& instance, int pageObject, const juce::String& method,
                               const juce::Array<juce::var>& arguments);
};
