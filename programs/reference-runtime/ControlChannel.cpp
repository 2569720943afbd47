/*
 * Serves plain text commands on a loopback port. An accept thread gives each client its own
 * thread, which collects bytes into lines, passes each line to execute() and writes back the
 * answer. Commands from several clients can therefore reach the server and the simulator at the
 * same time, since connectionLock guards only the list of connections. The calls go in the order
 * listen(), start(), stop(), and the server and simulator must outlive the channel.
 */
#include "ControlChannel.h"
#include "RuntimePlatform.h"
#include "diagnostics/Log.h"

namespace
{
constexpr int maximumConnections = 8;
constexpr int maximumLineLength = 1 << 20;

/** A request text on one line: backslashes and line breaks written as \\, \n and \r. */
juce::String escapeLine (const juce::String& text)
{
    // Backslashes go first, otherwise the ones added for line breaks would be doubled too. A real
    // line break becomes \n, while a backslash followed by n in the text becomes \\n, so the two
    // stay distinct.
    return text.replace ("\\", "\\\\").replace ("\n", "\\n").replace ("\r", "\\r");
}

// Case matters, and value is left untouched when the word is neither of the two.
bool parseSwitch (const juce::String& word, bool& value)
{
    if (word == "on")
        value = true;
    else if (word == "off")
        value = false;
    else
        return false;

    return true;
}
} // namespace

//==============================================================================
/** One control client: reads lines, runs them, writes the answers. */
class ControlChannel::Connection : public juce::Thread
{
public:
    Connection (ControlChannel& c, std::unique_ptr<juce::StreamingSocket> s)
        : juce::Thread ("Runtime control")
        , channel (c)
        , socket (std::move (s))
    {
    }

    ~Connection() override
    {
        // The thread uses the socket and the channel, so it has to end before either goes. Its
        // wait of 100 ms per turn lets it notice the exit flag well within the 4 seconds.
        signalThreadShouldExit();
        stopThread (4000);
    }

    bool isFinished() const
    {
        return ! isThreadRunning();
    }

private:
    void run() override
    {
        juce::MemoryBlock pending;

        while (! threadShouldExit())
        {
            const auto ready = socket->waitUntilReady (true, 100);

            if (ready < 0)
                break;

            if (ready == 0)
                continue;

            char buffer[4096];
            const auto n = socket->read (buffer, (int)sizeof (buffer), false);

            if (n <= 0)
                break;

            // A read may end in the middle of a line, so bytes are kept across reads. A last line
            // without its line break is never run if the client leaves.
            pending.append (buffer, (size_t)n);

            if (! runCompleteLines (pending))
                break;
        }

        socket->close();
    }

    /** Runs every complete line in the buffer; false when the connection should close. */
    bool runCompleteLines (juce::MemoryBlock& pending)
    {
        for (;;)
        {
            // Fetched anew on each turn, because removeSection() below changes the block. With
            // "state\nplug" pending, the first turn runs "state" and the second finds no line
            // break and leaves "plug" for the next read.
            const auto* bytes = static_cast<const char*> (pending.getData());
            const auto size = pending.getSize();
            size_t end = 0;

            while (end < size && bytes[end] != '\n')
                ++end;

            if (end == size)
                return size <= (size_t)maximumLineLength || reply ({ "error line too long" });

            // The text is copied out before its bytes are removed. Trimming \r lets clients end
            // lines with \r\n.
            auto line = juce::String::fromUTF8 (bytes, (int)end).trimCharactersAtEnd ("\r");
            pending.removeSection (0, end + 1);

            if (! reply (channel.execute (line)))
                return false;
        }
    }

    bool reply (const juce::StringArray& lines)
    {
        const auto text = lines.joinIntoString ("\n") + "\n";
        const auto utf8 = text.toStdString();
        // A partial write counts as failure, which closes the connection instead of leaving the
        // client with half an answer.
        return socket->write (utf8.data(), (int)utf8.size()) == (int)utf8.size();
    }

    ControlChannel& channel;
    std::unique_ptr<juce::StreamingSocket> socket;
};

//==============================================================================
ControlChannel::ControlChannel (RuntimeServer& s, CallSimulator& sim, std::function<void()> quitFunction)
    : juce::Thread ("Runtime control accept")
    , server (s)
    , simulator (sim)
    , quit (std::move (quitFunction))
{
}

ControlChannel::~ControlChannel()
{
    stop();
}

bool ControlChannel::listen (int port)
{
    if (! listener.createListener (port, "127.0.0.1"))
        return false;

    // Port 0 lets the system choose, so the real number has to be asked for after binding.
    boundPort = listener.getBoundPort();
    return boundPort > 0;
}

int ControlChannel::getPort() const noexcept
{
    return boundPort;
}

void ControlChannel::start()
{
    startThread();
}

void ControlChannel::stop()
{
    // The accept thread ends first, so nothing can be added to the list after it is cleared.
    // Clearing deletes each connection, which waits for its thread; stop() must therefore not be
    // called from a command running on one of those threads.
    signalThreadShouldExit();
    stopThread (4000);
    listener.close();

    const juce::ScopedLock sl (connectionLock);
    connections.clear();
}

void ControlChannel::run()
{
    while (! threadShouldExit())
    {
        // Done on every turn, so that clients that have left no longer count towards the limit
        // checked below.
        removeFinishedConnections();

        if (listener.waitUntilReady (true, 100) != 1)
            continue;

        std::unique_ptr<juce::StreamingSocket> socket (listener.waitForNextConnection());

        if (socket == nullptr || threadShouldExit())
            continue;

        const juce::ScopedLock sl (connectionLock);

        if (connections.size() >= maximumConnections)
        {
            // The refused client gets no answer line; its socket closes when the unique_ptr goes
            // out of scope.
            HY_LOG_ERROR ("Runtime: too many control connections; closing the new one");
            continue;
        }

        auto connection = std::make_unique<Connection> (*this, std::move (socket));
        // Started before it joins the list, since removeFinishedConnections() takes a connection
        // without a running thread for a finished one and would delete it.
        connection->startThread();
        connections.add (connection.release());
    }
}

void ControlChannel::removeFinishedConnections()
{
    const juce::ScopedLock sl (connectionLock);

    for (int i = connections.size(); --i >= 0;)
        if (connections.getUnchecked (i)->isFinished())
            connections.remove (i);
}

juce::StringArray ControlChannel::execute (const juce::String& line)
{
    // Only the first space separates, so "event a b c" gives the argument "a b c". Without a space
    // the whole line is the command and the argument is empty.
    const auto command = line.upToFirstOccurrenceOf (" ", false, false);
    const auto argument = line.fromFirstOccurrenceOf (" ", false, false);
    auto ok = [] (const juce::String& text) { return juce::StringArray (text.isEmpty() ? "ok" : "ok " + text); };
    const juce::StringArray usage ("error usage: " + command + " " +
                                   (command == "corrupt"        ? "magic|length|mac|padding"
                                    : command == "answer-delay" ? "MILLISECONDS"
                                    : command == "event"        ? "EVENT-TEXT"
                                                                : "on|off"));

    if (command == "event")
        return argument.isEmpty() ? usage : ok (juce::String (server.broadcast (argument)));

    // Shorthand for "event Deactivate", with the same count in the answer.
    if (command == "deactivate")
        return ok (juce::String (server.broadcast ("Deactivate")));

    if (command == "corrupt")
    {
        auto mode = FrameCorruption::Mode::none;

        // parseMode() also accepts "none", which would leave nothing to corrupt, so it is refused
        // here.
        if (! FrameCorruption::parseMode (argument, mode) || mode == FrameCorruption::Mode::none)
            return usage;

        server.corruptNextFrame (mode);
        return ok ({});
    }

    if (command == "drop")
        return ok (juce::String (server.dropAll()));

    if (command == "clients")
        return ok (juce::String (server.countClients()));

    if (command == "received")
    {
        juce::StringArray lines;

        for (const auto& text : simulator.getReceivedRequests())
            lines.add (escapeLine (text));

        lines.add ("end");
        return lines;
    }

    if (command == "clear")
    {
        simulator.clearReceivedRequests();
        return ok ({});
    }

    if (command == "answer-delay")
    {
        // The test for empty text is needed because containsOnly() is true for an empty string. A
        // sign or a decimal point is refused, as in "-5".
        if (! argument.containsOnly ("0123456789") || argument.isEmpty())
            return usage;

        simulator.setAnswerDelay (argument.getIntValue());
        return ok ({});
    }

    if (command == "refuse-connections")
    {
        bool value = false;

        if (! parseSwitch (argument, value))
            return usage;

        // Kept apart from the other switches because this one can fail: accepting again means
        // listening on the port again.
        if (! server.setRefusingConnections (value))
            return juce::StringArray ("error cannot listen on the port again");

        return ok ({});
    }

    if (command == "never-answer" || command == "close-on-accept")
    {
        bool value = false;

        if (! parseSwitch (argument, value))
            return usage;

        if (command == "never-answer")
            simulator.setNeverAnswer (value);
        else
            server.setCloseOnAccept (value);

        return ok ({});
    }

    if (command == "state")
        return ok (simulator.describeState());

    if (command == "plugins")
        return ok (simulator.getPluginIds().joinIntoString (" "));

    if (command == "incoming")
    {
        const auto id = simulator.simulateIncomingCall (argument);
        return id.isEmpty() ? juce::StringArray ("error a call is in progress") : ok (id);
    }

    if (command == "quit")
    {
        // The callback given by ReferenceRuntime only signals an event, so this thread can still
        // send "ok" while the main thread begins to shut down and waits for it.
        quit();
        return ok ({});
    }

    if (command == "die")
    {
        HY_LOG_TRACE ("Runtime: exiting abruptly on request");
        RuntimePlatform::exitAbruptly (3);
    }

    return juce::StringArray ("error unknown command: " + command);
}
