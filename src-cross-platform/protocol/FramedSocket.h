#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

/** A TCP link that carries whole frames (MessageFrame: magic number, length, payload) and reads them
    on its own thread. Both ends of the runtime link use it: the plug-in's DirectConnection connects
    out, and the runtime adopts each socket it accepts.

    Reading rules: 8 header bytes are read; a header whose magic number differs, or whose length is 0
    or at least 10,485,760, is dropped and reading goes on with the next 8 bytes. A payload is read in
    pieces of at most 65,536 bytes into a buffer that grows as the pieces arrive, so a header cannot
    make this end reserve more memory than the peer has really sent (at most twice that). A failed
    read, a peer that closes (also in the middle of a frame) or a local disconnect() ends the link,
    and the listener hears of it exactly once per link. An ended link's socket is closed and its send
    buffer freed by the reading thread as it ends.

    Sending writes header and payload as one buffer under a lock, so frames from several threads
    never interleave. Sends may come from any thread.

    The listener is called on the reading thread, except for socketConnected (on the thread that
    connects or adopts, before reading starts) and a loss that disconnect() reports (on the thread
    that calls it). A listener may call disconnect() from inside its callbacks.
*/
class FramedSocket : private juce::Thread
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        /** One whole payload, on the reading thread. */
        virtual void frameReceived (const juce::MemoryBlock& payload) = 0;

        /** The link has ended; called once per link. */
        virtual void socketLost() = 0;

        /** The link is up; called before the first frame can arrive. */
        virtual void socketConnected() {}
    };

    FramedSocket (Listener& listener, const juce::String& threadName);

    /** Ends the link without telling the listener. */
    ~FramedSocket() override;

    /** Ends any current link, connects and starts reading. False if the connection cannot be made. */
    bool connectTo (const juce::String& host, int port, int timeoutMs);

    /** Ends any current link and takes an already connected socket (server side), then starts reading. */
    bool adopt (std::unique_ptr<juce::StreamingSocket> connectedSocket);

    /** Sends one frame: the header for the payload's size, then the payload, in one write. False if the
        size is 0 or above MessageFrame::maximumPayloadSize, or the link is down. */
    bool sendFrame (const void* payload, size_t size);

    /** Sends bytes as they are (for fault injection: broken frames, partial headers). */
    bool sendRaw (const void* bytes, size_t size);

    /** Closes the link, waits for the reading thread to end and, if the loss of this link was not
        reported yet, reports it on the calling thread. The thread is never stopped by force: it ends
        as soon as a listener callback it is in returns, so the caller must not hold anything that
        callback waits for. */
    void disconnect();

    /** Like disconnect(), but the listener is not told. */
    void disconnectWithoutReport();

    /** True while the socket is connected and the reading thread runs. */
    bool isConnected() const;

private:
    void run() override;
    bool start (std::unique_ptr<juce::StreamingSocket> connectedSocket);
    void shutDown (bool reportLoss);
    bool readFrame (juce::StreamingSocket& source);
    bool readExactly (juce::StreamingSocket& source, void* destination, int size);
    bool writeBytes (const void* first, size_t firstSize, const void* second, size_t secondSize);
    void reportLoss();
    void releaseLink();

    Listener& listener;

    // Replaced only under the write side while no reading thread runs, and deleted under the write side
    // by the reading thread as it ends or by a closer once it has ended; the senders and the closers use
    // it under the read side.
    std::unique_ptr<juce::StreamingSocket> socket;
    juce::ReadWriteLock socketLock;

    // Serialises writers, so each frame goes out in one piece; guards sendBuffer.
    juce::CriticalSection writeLock;
    juce::HeapBlock<char> sendBuffer;
    size_t sendBufferSize = 0;

    // Serialises connectTo, adopt and disconnect among themselves.
    juce::CriticalSection controlLock;

    std::atomic<bool> reading { false };
    std::atomic<bool> lossToReport { false };

    JUCE_DECLARE_NON_COPYABLE (FramedSocket)
};
