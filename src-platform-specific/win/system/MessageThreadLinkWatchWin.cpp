#include "protocol/MessageThreadLinkWatch.h"

// No watch here: a browser's message loop wakes only for window messages, and a socket sends those only
// under WSAAsyncSelect, which replaces the reading thread's WSAEventSelect on the same socket. Links are
// read by their reading threads.

bool MessageThreadLinkWatch::openReadiness()
{
    return false;
}

void MessageThreadLinkWatch::closeReadiness() {}

bool MessageThreadLinkWatch::addToReadiness (int)
{
    return false;
}

void MessageThreadLinkWatch::removeFromReadiness (int) {}

bool MessageThreadLinkWatch::setWatching (int, bool) noexcept
{
    return false;
}

int MessageThreadLinkWatch::collectReady (int*, int)
{
    return 0;
}
