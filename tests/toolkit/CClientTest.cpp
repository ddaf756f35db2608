/*
 * Drives a TCP client against real loopback peers and checks connecting, both directions of data,
 * and each way a connection can end. The client hands received bytes to a plain callback on its
 * receive thread, which records them in file-level state that the test thread reads. The fixture
 * resets that state before each test, and a test waits on the inbox before it looks at what the
 * callback left behind.
 */
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackHelpers.h"
#include "toolkit/CClient.h"

namespace {

using loopback::StreamPeer;
using loopback::WaitUntil;

loopback::Inbox inbox;
std::atomic<bool> tailWasZero{true};
CClient* stopFromCallback = nullptr;
std::atomic<bool> callbackCompleted{false};

// Reads the whole receive buffer, not just the `length` bytes that arrived, so `data` must point
// to kBufferSize readable bytes. Any non-zero byte past the end clears tailWasZero, which stays
// false until the next SetUp.
void Collect(const char* data, int length) {
    for (int i = length; i < CClient::kBufferSize; ++i) {
        if (data[i] != 0)
            tailWasZero = false;
    }
    if (stopFromCallback != nullptr) {
        stopFromCallback->Stop();
        // Still on the receive thread, after the stop: the rest must run.
        callbackCompleted = true;
    }
    // Added last, because tests wait on the inbox: once the bytes are visible there, tailWasZero
    // and callbackCompleted already hold their values for this call.
    inbox.Add(data, length);
}

class CClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        inbox.Clear();
        tailWasZero = true;
        stopFromCallback = nullptr;
        callbackCompleted = false;
    }
    // Reads from the peer until `count` bytes arrived or the peer closed.
    static std::string ReadPeer(Socket& peer, size_t count) {
        // TCP keeps no message borders, so "hello" and " you" may come in one receive or two.
        // Collecting until the count is reached makes the result the same either way.
        std::string got;
        char buffer[256];
        while (got.size() < count) {
            const int n = peer.Receive(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

TEST_F(CClientTest, RefusedConnectLeavesItsText) {
    CClient client(Collect);
    EXPECT_FALSE(client.Start("127.0.0.1", loopback::FreePort()));
    EXPECT_EQ(client.GetError(), "WSAECONNREFUSED\nConnection refused");
    EXPECT_FALSE(client.HoldsThread());
    EXPECT_FALSE(client.IsConnected());
    // A failed start leaves its error text in place, and Stop is what clears it, even though no
    // thread was ever started.
    client.Stop();
    EXPECT_EQ(client.GetError(), "");
}

TEST_F(CClientTest, SilentPeerTimesOutInsteadOfHanging) {
    // A listener that never accepts, with its queue full, drops further
    // SYNs: to the next client the node looks silent.
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The smallest queue makes the listener fill up after very few connections.
    listener.backlog = 0;
    const uint16_t port = loopback::FreePort();
    ASSERT_TRUE(listener.Listen("127.0.0.1", port));
    // Each connection that still completes stays held in `queued`.
    std::vector<std::unique_ptr<CClient>> queued;
    bool connected = true;
    // The kernel may still complete a few connections before the queue is full, so the test keeps
    // trying, at most eight times. The loop ends at the first failure, which leaves the timed-out
    // client at the back of `queued`.
    for (int attempt = 0; attempt < 8 && connected; ++attempt) {
        queued.push_back(std::make_unique<CClient>(Collect));
        queued.back()->SetConnectTimeout(300);
        connected = queued.back()->Start("127.0.0.1", port);
    }
    ASSERT_FALSE(connected) << "the listener's queue never filled";
    CClient& client = *queued.back();
    EXPECT_EQ(client.GetError(), "WSAETIMEDOUT\nConnection timed out");
    EXPECT_FALSE(client.HoldsThread());
}

TEST_F(CClientTest, PassesBytesBothWays) {
    StreamPeer server;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    EXPECT_TRUE(client.IsConnected());

    ASSERT_EQ(server.peer->Send("abc", 3), 3);
    ASSERT_TRUE(inbox.WaitForBytes(3));
    // One byte after three is the case that tests the tail: without clearing, 'b' and 'c' from the
    // first receive would still stand at positions 1 and 2 of the buffer.
    ASSERT_EQ(server.peer->Send("d", 1), 1);
    ASSERT_TRUE(inbox.WaitForBytes(4));
    EXPECT_EQ(inbox.Bytes(), "abcd");
    EXPECT_TRUE(tailWasZero);

    EXPECT_EQ(client.Send("hello", 5), 5);
    EXPECT_EQ(client.SendText(" you"), 4);
    EXPECT_EQ(ReadPeer(*server.peer, 9), "hello you");
}

TEST_F(CClientTest, LocalAddressChoosesTheSource) {
    StreamPeer server;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", server.port, "127.0.0.2"));
    ASSERT_TRUE(server.AcceptOne());
    EXPECT_EQ(server.peer->GetPeerAddress(), "127.0.0.2");

    CClient foreign(Collect);
    EXPECT_FALSE(foreign.Start("127.0.0.1", server.port, "192.0.2.1"));
    EXPECT_EQ(foreign.GetError(), "WSAEADDRNOTAVAIL\nCannot assign requested address");
}

TEST_F(CClientTest, PeerCloseEndsTheConnectionSilently) {
    StreamPeer server;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    server.peer->Close();
    ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected(); }));
    EXPECT_FALSE(client.IsRunning());
    EXPECT_EQ(client.Send("x", 1), -1);
    // An orderly close by the peer is not an error: the text stays empty even after the refused
    // send above, and no callback with zero bytes is made.
    EXPECT_EQ(client.GetError(), "");
    EXPECT_EQ(inbox.calls, 0);
    client.Stop();
    EXPECT_FALSE(client.HoldsThread());
}

TEST_F(CClientTest, StopWhileConnectedClosesTowardsThePeer) {
    StreamPeer server;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    client.Stop();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.HoldsThread());
    EXPECT_EQ(client.Send("x", 1), -1);
    char buffer[8];
    EXPECT_EQ(server.peer->Receive(buffer, sizeof(buffer)), 0);
}

TEST_F(CClientTest, StopFromTheCallbackCompletesTheCallback) {
    StreamPeer server;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    // Set before the peer sends anything. The pointer is not atomic, and no callback can be
    // reading it while no data has arrived.
    stopFromCallback = &client;
    ASSERT_EQ(server.peer->Send("z", 1), 1);
    ASSERT_TRUE(inbox.WaitForBytes(1));
    EXPECT_TRUE(callbackCompleted);
    ASSERT_TRUE(WaitUntil([&] { return !client.IsConnected() && !client.IsRunning(); }));
    char buffer[8];
    EXPECT_EQ(server.peer->Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(client.Send("x", 1), -1);
}

TEST_F(CClientTest, StartWhileConnectedClosesTheOldConnection) {
    StreamPeer first;
    StreamPeer second;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", first.port));
    ASSERT_TRUE(first.AcceptOne());
    ASSERT_TRUE(client.Start("127.0.0.1", second.port));
    ASSERT_TRUE(second.AcceptOne());
    char buffer[8];
    // A receive of 0 shows that the first connection was closed in an orderly way, not merely left
    // behind when the client moved on.
    EXPECT_EQ(first.peer->Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(client.Send("n", 1), 1);
    EXPECT_EQ(ReadPeer(*second.peer, 1), "n");
}

TEST_F(CClientTest, SendReturnsWithinTheTimeoutWhenThePeerStalls) {
    StreamPeer server;
    CClient client(Collect);
    ASSERT_TRUE(client.Start("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    // The peer never reads: once both buffers are full a send gives up
    // instead of blocking the sender for good.
    static char chunk[64 * 1024];
    const int full = static_cast<int>(sizeof(chunk));
    int result = full;
    // The cap of 10,000 rounds is about 655 MB, far more than the socket buffers are expected to
    // hold. The loop normally ends at the first send that is short or fails.
    for (int attempt = 0; attempt < 10000 && result == full; ++attempt) {
        result = client.Send(chunk, full);
    }
    EXPECT_LT(result, full);
    client.Stop();
}

}  // namespace
