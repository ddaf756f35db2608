#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetnsPair.h"
#include "toolkit/CClient.h"
#include "toolkit/CServer.h"
#include "toolkit/Ipv4Network.h"

namespace {

using testsupport::EnterNamespace;
using testsupport::NetnsPair;

// Ends the process with a message when the guarded call does not return in
// time, so that a hanging stop fails visibly instead of at the suite timeout.
class Watchdog {
  public:
    // The guard thread sleeps on the condition until the destructor sets `done` or ten seconds
    // pass. `what` is kept as a pointer, so the text must outlive the object; a string literal
    // does.
    explicit Watchdog(const char* what)
        : guard([this, what] {
              std::unique_lock lock(mutex);
              // The predicate is checked before sleeping, so a call that finishes before this
              // thread gets here is not missed, and a spurious wakeup doesn't end the wait.
              if (!finished.wait_for(lock, std::chrono::seconds(10), [this] { return done; })) {
                  std::fprintf(stderr, "%s did not return\n", what);
                  std::abort();
              }
          }) {}
    // The flag is set under the lock so that the guard can't miss it between its check and its
    // sleep. The join is required: destroying a thread that is still joinable terminates the
    // process.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        guard.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Declared last because members are initialised in this order and the thread starts using the
    // mutex, the condition and the flag at once.
    std::thread guard;
};

class CServerNetnsTest : public NetnsPairTest {};

TEST_F(CServerNetnsTest, StopReturnsWhenLoopbackIsDown) {
    constexpr uint16_t kPort = 20000;
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip link set lo down"), 0);

    std::unique_ptr<Socket> driver;
    {
        // Only creating the socket has to happen in here. The connect further down runs outside
        // the scope but still goes through the driver's namespace.
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        driver = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
    }

    CServer server;
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        // The listening socket is opened in the node's namespace, and threads started from here
        // inherit that namespace.
        ASSERT_TRUE(server.Start(10, kPort));
        // No connection over the loopback address can wake the accept here.
        // (Its SYNs go unanswered; the send timeout also bounds the connect.)
        Socket loopbackProbe(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(loopbackProbe.SetSendTimeout(300));
        EXPECT_FALSE(loopbackProbe.Connect("127.0.0.1", kPort));
    }
    ASSERT_TRUE(driver->Connect(NetnsPair::kNodeAddress, kPort));
    char marker = 'D';
    ASSERT_EQ(driver->Send(&marker, 1), 1);
    // Accepting happens on another thread, so the count is polled for up to 500 times 10 ms, about
    // five seconds.
    for (int i = 0; i < 500 && server.CountClients() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.CountClients(), 1);
    EXPECT_EQ(server.GetClientAddress(0), NetnsPair::kDriverAddress);

    {
        // The inner scope ends the watchdog right after Stop returns, so its ten seconds cover
        // that call alone.
        Watchdog watchdog("CServer::Stop");
        server.Stop();
    }
    EXPECT_FALSE(server.IsStarted());
    EXPECT_FALSE(server.HoldsThread());
    char buffer[16];
    // Either an orderly end or an error is accepted here; just data would be wrong.
    EXPECT_LE(driver->Receive(buffer, sizeof(buffer)), 0);
}

}  // namespace

// A host switched off or cut off never closes its connections: each end
// must give up a peer that stopped answering, not wait on it for good.
TEST_F(CServerNetnsTest, BothEndsGiveUpAPeerWhoseHostFellSilent) {
    constexpr uint16_t kPort = 20000;
    CServer server;
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        ASSERT_TRUE(server.Start(10, kPort));
    }
    CClient client;
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(client.Start(NetnsPair::kNodeAddress, kPort, NetnsPair::kDriverAddress));
    }
    const char marker = 'D';
    ASSERT_EQ(client.Send(&marker, 1), 1);
    for (int i = 0; i < 500 && server.CountClients() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.CountClients(), 1);

    const auto cut = std::chrono::steady_clock::now();
    // With the link down, no closing segment can reach the other side, so each end has to find out
    // by itself that its peer is gone.
    ASSERT_EQ(pair->Exec(pair->DriverNs(), "ip link set " + pair->DriverIf() + " down"), 0);
    // Five seconds of slack on top of the silence limit, since the peer is given up by timers that
    // don't fire at the exact moment.
    const auto limit = cut + std::chrono::seconds(Socket::kPeerSilenceSeconds + 5);
    while ((client.IsConnected() || server.CountClients() > 0) &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(client.IsConnected()) << "the driver's end still waits on the node";
    EXPECT_EQ(server.CountClients(), 0) << "the node's end still holds the driver";
    // The lower bound guards against the opposite mistake: a connection that is merely quiet must
    // not be dropped before the idle time has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - cut,
              std::chrono::seconds(Socket::kPeerIdleSeconds))
        << "a quiet connection was given up too early";
}

namespace {

// What the server's callbacks saw, from its accept thread and workers.
struct AccessLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> refused;
    int connections = 0;
};
// The callbacks are plain functions without a context argument, so they reach the current test's
// log through this pointer. They don't check it for null: it must be set before the server starts
// and stay valid until the server has stopped.
AccessLog* accessLog = nullptr;

void LogRefusal(const std::string& address) {
    std::lock_guard lock(accessLog->mutex);
    accessLog->refused.push_back(address);
    accessLog->changed.notify_all();
}

void LogConnection(int, bool connected) {
    std::lock_guard lock(accessLog->mutex);
    // Counts connections that opened. An ending one adds nothing and takes nothing away, so the
    // value never falls.
    accessLog->connections += connected ? 1 : 0;
    accessLog->changed.notify_all();
}

}  // namespace

// The server's only slot is free when a host outside the allowed network
// connects: that connection is closed unread and reported, and the slot
// goes to the allowed driver that comes next.
TEST_F(CServerNetnsTest, RefusesAHostOutsideTheAllowedNetworksBeforeItTakesASlot) {
    constexpr uint16_t kPort = 20000;
    constexpr const char* kStranger = "198.18.0.9";
    // Gives the driver's interface a second address, so that one namespace can play both the
    // allowed driver and the stranger.
    ASSERT_EQ(pair->Exec(pair->DriverNs(),
                         std::string("ip addr add ") + kStranger + "/24 dev " + pair->DriverIf()),
              0);
    // Declared before the server, so it is destroyed after it even when a failed assertion leaves
    // the test early.
    AccessLog log;
    accessLog = &log;
    CServer server;
    server.SetConnectionCallback(LogConnection);
    server.SetAllowedNetworks(*Ipv4Network::ParseList("198.18.0.2/32"), LogRefusal);
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        // With a single slot, a stranger that took it even briefly could keep the driver out.
        ASSERT_TRUE(server.Start(1, kPort));
    }
    CClient stranger, driver;
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(stranger.Start(NetnsPair::kNodeAddress, kPort, kStranger));
    }
    {
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return !log.refused.empty(); }));
        EXPECT_EQ(log.refused, std::vector<std::string>{kStranger});
        // Checked under the same lock as the refusal: the stranger must not have been announced as
        // a connection.
        EXPECT_EQ(log.connections, 0);
    }
    // The refusal may be logged before the close has reached the client, so this is polled as
    // well.
    for (int i = 0; i < 500 && stranger.IsConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stranger.IsConnected()) << "the stranger's connection was left open";
    EXPECT_EQ(server.CountClients(), 0);

    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(driver.Start(NetnsPair::kNodeAddress, kPort, NetnsPair::kDriverAddress));
    }
    {
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return log.connections == 1; }));
        // Still the one refusal from before, so the driver was not reported as refused on its way
        // in.
        EXPECT_EQ(log.refused.size(), 1u);
    }
    EXPECT_EQ(server.CountClients(), 1);
    EXPECT_EQ(server.GetClientAddress(0), NetnsPair::kDriverAddress);
    EXPECT_EQ(server.SendText(0, "x"), 1);
    EXPECT_TRUE(driver.IsConnected());
    // Stopping comes before the pointer is cleared, because a callback from a running server would
    // follow a null pointer.
    server.Stop();
    accessLog = nullptr;
}

// Link-local addresses need their zone on both ends: the server hosts on
// fe80::1 of the node's link, the client binds fe80::2 of its own and
// connects through its interface, and the server names the client with the
// zone of the node's side.
TEST_F(CServerNetnsTest, HostsAndConnectsOnALinkLocalAddressWithItsZone) {
    constexpr uint16_t kPort = 20000;
    ASSERT_EQ(
        pair->Exec(pair->NodeNs(), "ip -6 addr add fe80::1/64 dev " + pair->NodeIf() + " nodad"),
        0);
    ASSERT_EQ(pair->Exec(pair->DriverNs(),
                         "ip -6 addr add fe80::2/64 dev " + pair->DriverIf() + " nodad"),
              0);
    AccessLog log;
    accessLog = &log;
    CServer server;
    server.SetConnectionCallback(LogConnection);
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        ASSERT_TRUE(server.Start(1, kPort, "fe80::1%" + pair->NodeIf())) << server.GetError();
    }
    CClient client;
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(
            client.Start("fe80::1%" + pair->DriverIf(), kPort, "fe80::2%" + pair->DriverIf()))
            << client.GetError();
    }
    {
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return log.connections == 1; }));
    }
    {
        // The zone is named by the interface of the namespace that asks.
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        EXPECT_EQ(server.GetClientAddress(0), "fe80::2%" + pair->NodeIf());
    }
    EXPECT_EQ(server.SendText(0, "x"), 1);
    EXPECT_TRUE(client.IsConnected());
    client.Stop();
    server.Stop();
    accessLog = nullptr;
}

// The IPv6 addresses that a host offers to host on: global and unique local
// ones of interfaces that are up; neither loopback's nor a link-local one.
TEST_F(CServerNetnsTest, LocalIpv6AddressesAreThoseOtherHostsCanReach) {
    const std::string dev = " dev " + pair->NodeIf() + " nodad";
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip -6 addr replace 2001:db8::1/64" + dev), 0);
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip -6 addr add fd00:7::1/64" + dev), 0);
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip -6 addr add fe80::1/64" + dev), 0);
    std::string ipv6;
    std::string ipv4;
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        Socket lookup;
        ipv6 = lookup.GetLocalIpv6Addresses();
        ipv4 = lookup.GetLocalAddresses();
    }
    std::vector<std::string> listed;
    for (size_t at = 0, space; (space = ipv6.find(' ', at)) != std::string::npos; at = space + 1)
        listed.push_back(ipv6.substr(at, space - at));
    ASSERT_FALSE(ipv6.empty());
    EXPECT_EQ(ipv6.back(), ' ') << "each address followed by one space";
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"2001:db8::1", "fd00:7::1"})) << ipv6;
    EXPECT_EQ(ipv4.find(':'), std::string::npos) << "the IPv4 list stays IPv4: " << ipv4;
}

// A node whose namespace has IPv6 turned off (every interface's
// disable_ipv6) still hosts on every address and serves IPv4 drivers, named
// dotted.
TEST_F(CServerNetnsTest, OnEveryAddressServesIpv4WhereIpv6IsTurnedOff) {
    constexpr uint16_t kPort = 20000;
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1"), 0);
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "sysctl -q -w net.ipv6.conf.default.disable_ipv6=1"), 0);
    AccessLog log;
    accessLog = &log;
    CServer server;
    server.SetConnectionCallback(LogConnection);
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        ASSERT_TRUE(server.Start(1, kPort)) << server.GetError();
    }
    CClient driver;
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(driver.Start(NetnsPair::kNodeAddress, kPort, NetnsPair::kDriverAddress))
            << driver.GetError();
    }
    {
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return log.connections == 1; }));
    }
    EXPECT_EQ(server.GetClientAddress(0), NetnsPair::kDriverAddress);
    driver.Stop();
    server.Stop();
    accessLog = nullptr;
}
