#pragma once

#include "ClientFixture.h"
#include "TestRuntimePeer.h"
#include "protocol/RPCClientConnection.h"

#include <vector>

/** A client API connected to a TestRuntimePeer, one listener registered, log lines captured. */
class ConnectedClientTest : public ClientFixture
{
protected:
    void SetUp() override
    {
        captureLog();
        createClient();
        ASSERT_TRUE (api->connect (peer.getPort(), peer.getKeyText()));
        ASSERT_TRUE (peer.waitForClients (1));
        ASSERT_TRUE (waitForJournal ("OnClientConnected"));
        journalClear();
    }

    TestRuntimePeer peer;
};
