#pragma once

#include "protocol/FramedSocket.h"
#include "protocol/MessageFrame.h"
#include "protocol/SocketIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

/** A listening socket on 127.0.0.1 with a free port, for tests that need a real peer. */
class LoopbackListener
{
public:
    LoopbackListener()
    {
        listener.createListener (0, "127.0.0.1");
        port = listener.getBoundPort();
    }

    int getPort() const noexcept
    {
        return port;
    }

    /** The next connection (a client that has connected is waiting in the backlog already). */
    std::unique_ptr<juce::StreamingSocket> accept()
    {
        return std::unique_ptr<juce::StreamingSocket> (listener.waitForNextConnection());
    }

    /** Stops listening; a thread blocked in accept() gets nullptr. */
    void close()
    {
        listener.close();
    }

private:
    juce::StreamingSocket listener;
    int port = -1;
};

/** Records what a FramedSocket reports. */
class RecordingFrameListener : public FramedSocket::Listener
{
public:
    void frameReceived (const juce::MemoryBlock& payload) override
    {
        {
            const juce::ScopedLock sl (lock);
            frames.push_back (payload);
            frameThreads.push_back (juce::Thread::getCurrentThreadId());
        }

        if (onFrame)
            onFrame (payload);

        frameArrived.signal();
    }

    void socketLost() override
    {
        {
            const juce::ScopedLock sl (lock);
            ++losses;
        }

        lost.signal();
    }

    void socketConnected() override
    {
        const juce::ScopedLock sl (lock);
        ++connects;
    }

    /** Waits until at least count frames have arrived (false after the time-out, which only guards a hang). */
    bool waitForFrames (size_t count, int timeoutMs = 20000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;

        for (;;)
        {
            if (getNumFrames() >= count)
                return true;

            if (juce::Time::getMillisecondCounter() > end)
                return false;

            frameArrived.wait (50);
        }
    }

    bool waitForLoss (int timeoutMs = 20000)
    {
        return lost.wait (timeoutMs);
    }

    size_t getNumFrames() const
    {
        const juce::ScopedLock sl (lock);
        return frames.size();
    }

    juce::MemoryBlock getFrame (size_t index) const
    {
        const juce::ScopedLock sl (lock);
        return frames.at (index);
    }

    /** The thread that delivered the frame. */
    juce::Thread::ThreadID getFrameThread (size_t index) const
    {
        const juce::ScopedLock sl (lock);
        return frameThreads.at (index);
    }

    /** True once a frame equal to the payload has arrived. */
    bool hasFrame (const juce::MemoryBlock& payload) const
    {
        const juce::ScopedLock sl (lock);
        return std::find (frames.begin(), frames.end(), payload) != frames.end();
    }

    int getLosses() const
    {
        const juce::ScopedLock sl (lock);
        return losses;
    }

    int getConnects() const
    {
        const juce::ScopedLock sl (lock);
        return connects;
    }

    std::function<void (const juce::MemoryBlock&)> onFrame;

private:
    juce::CriticalSection lock;
    std::vector<juce::MemoryBlock> frames;
    std::vector<juce::Thread::ThreadID> frameThreads;
    int losses = 0, connects = 0;
    juce::WaitableEvent frameArrived, lost;
};

/** Header bytes for a frame with the given magic number and length. */
inline juce::MemoryBlock frameHeader (juce::uint32 magic, juce::uint32 length)
{
    juce::MemoryBlock header (8);
    auto* bytes = static_cast<juce::uint8*> (header.getData());

    for (int i = 0; i < 4; ++i)
    {
        bytes[i] = (juce::uint8) (magic >> (8 * i));
        bytes[4 + i] = (juce::uint8) (length >> (8 * i));
    }

    return header;
}

/** A payload of the given size whose bytes follow from the seed. */
inline juce::MemoryBlock patternBytes (size_t size, int seed)
{
    juce::MemoryBlock data (size);
    auto* bytes = static_cast<juce::uint8*> (data.getData());

    for (size_t i = 0; i < size; ++i)
        bytes[i] = (juce::uint8) ((i * 31 + (size_t)seed * 7 + (i >> 8)) & 0xff);

    return data;
}

/** Writes everything (without SIGPIPE when the other end has gone). */
inline bool writeAll (juce::StreamingSocket& socket, const juce::MemoryBlock& data)
{
    return writeAllToSocket (socket, data.getData(), data.getSize());
}

inline juce::MemoryBlock readExactly (juce::StreamingSocket& socket, size_t size)
{
    juce::MemoryBlock data (size);

    if (size > 0 && socket.read (data.getData(), (int)size, true) != (int)size)
        return {};

    return data;
}

/** A FramedSocket connected to a plain juce::StreamingSocket on the other end, which writes and reads the
    bytes exactly as they go over the wire. */
class ConnectedFramedSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GT (server.getPort(), 0);
        ASSERT_TRUE (client.connectTo ("127.0.0.1", server.getPort(), 2000));
        peer = server.accept();
        ASSERT_NE (peer, nullptr);
    }

    void sendFrameFromPeer (const juce::MemoryBlock& payload)
    {
        ASSERT_TRUE (writeAll (*peer, frameHeader (MessageFrame::magicNumber, (juce::uint32)payload.getSize())));
        ASSERT_TRUE (writeAll (*peer, payload));
    }

    LoopbackListener server;
    RecordingFrameListener events;
    FramedSocket client { events, "test reader" };
    std::unique_ptr<juce::StreamingSocket> peer;
};
