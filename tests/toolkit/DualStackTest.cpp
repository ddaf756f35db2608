// The endpoints over IPv6 loopback (::1) and over both families at once: a
// server on every address serves IPv4 and IPv6 clients together, each named
// by its own address text, and holds each to the allow-list of its family.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackHelpers.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"
#include "toolkit/IpNetwork.h"
#include "toolkit/SocketAddress.h"

namespace {

using loopback::WaitUntil;

constexpr const char* kIpv6Loopback = "::1";
constexpr const char* kIpv4Loopback = "127.0.0.1";

// A port that is free on every address of both families right now (the
// kernel's pick for a throw-away IPv6 socket that takes IPv4 too).
uint16_t FreeDualPort(int type) {
    Socket probe(::socket(AF_INET6, type, 0));
    if (!probe.Bind("", 0))
        return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(probe.handle, reinterpret_cast<sockaddr*>(&local), &length);
    return PeerPort(local);
}

// A plain socket of the family of `address`, bound there (port 0: the
// kernel's pick) and told its port.
std::unique_ptr<Socket> BoundSocket(const std::string& address, int type, uint16_t* port) {
    auto socket = std::make_unique<Socket>(::socket(FamilyOf(address), type, 0));
    if (!socket->Bind(address, 0))
        return socket;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(socket->handle, reinterpret_cast<sockaddr*>(&local), &length);
    *port = PeerPort(local);
    return socket;
}

// What a server's callbacks saw, from its threads.
struct ServerLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> connectedSlots;
    std::vector<std::string> refused;
    std::string bytes;

    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    }
};

class DualStackServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = FreeDualPort(SOCK_STREAM);
        ASSERT_NE(port, 0) << "no IPv6 socket on this host";
        server = std::make_unique<CServer>([this](int, const char* data, int length) {
            std::lock_guard lock(log.mutex);
            log.bytes.append(data, static_cast<size_t>(length));
            log.changed.notify_all();
        });
        server->SetConnectionCallback([this](int slot, bool connected) {
            std::lock_guard lock(log.mutex);
            if (connected)
                log.connectedSlots.push_back(slot);
            log.changed.notify_all();
        });
    }
    void TearDown() override { server->Stop(); }

    void Allow(const char* list) {
        server->SetAllowedNetworks(*IpNetwork::ParseList(list), [this](const std::string& from) {
            std::lock_guard lock(log.mutex);
            log.refused.push_back(from);
            log.changed.notify_all();
        });
    }
    // A raw client from `local` to `node`, connected.
    std::unique_ptr<Socket> Connect(const std::string& node, const std::string& local) {
        auto client = std::make_unique<Socket>(::socket(FamilyOf(node), SOCK_STREAM, 0));
        EXPECT_TRUE(client->Bind(local, 0)) << client->errorText;
        EXPECT_TRUE(client->Connect(node, port)) << node << ": " << client->errorText;
        return client;
    }
    // Reads until the server's end of the connection shows.
    static bool SeesEnd(Socket& client) {
        char buffer[64];
        int n;
        while ((n = client.Receive(buffer, sizeof(buffer))) > 0) {
        }
        return n == 0 || n == -1;
    }

    uint16_t port = 0;
    ServerLog log;
    std::unique_ptr<CServer> server;
};

loopback::Inbox clientInbox;

void CollectClient(const char* data, int length) {
    clientInbox.Add(data, length);
}

// One server on every address: an IPv4 client and an IPv6 client (a CClient
// bound to ::1 first) are connected at the same time, each slot named by
// its client's own text, the IPv4 one dotted (not ::ffff:127.0.0.1), and
// each gets what is sent to its slot.
TEST_F(DualStackServerTest, OnEveryAddressServesAnIpv4AndAnIpv6ClientAtOnce) {
    ASSERT_TRUE(server->Start(2, port)) << server->GetError();
    auto ipv4 = Connect(kIpv4Loopback, kIpv4Loopback);
    ASSERT_TRUE(log.WaitFor([&] { return log.connectedSlots.size() == 1; }));
    clientInbox.Clear();
    CClient ipv6(CollectClient);
    ASSERT_TRUE(ipv6.Start(kIpv6Loopback, port, kIpv6Loopback)) << ipv6.GetError();
    ASSERT_TRUE(log.WaitFor([&] { return log.connectedSlots.size() == 2; }));
    EXPECT_EQ(server->CountClients(), 2);

    const int ipv4Slot = log.connectedSlots[0];
    const int ipv6Slot = log.connectedSlots[1];
    EXPECT_EQ(server->GetClientAddress(ipv4Slot), kIpv4Loopback);
    EXPECT_EQ(server->GetClientAddress(ipv6Slot), kIpv6Loopback);
    EXPECT_EQ(ipv4->GetPeerAddress(), kIpv4Loopback);

    ASSERT_EQ(server->SendText(ipv4Slot, "four"), 4);
    ASSERT_EQ(server->SendText(ipv6Slot, "six"), 3);
    char buffer[16] = {};
    ASSERT_EQ(ipv4->Receive(buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "four");
    ASSERT_TRUE(clientInbox.WaitForBytes(3));
    EXPECT_EQ(clientInbox.Bytes(), "six");

    ASSERT_EQ(ipv4->Send("4", 1), 1);
    ASSERT_EQ(ipv6.SendText("6"), 1);
    ASSERT_TRUE(log.WaitFor([&] { return log.bytes.size() == 2; }));
    EXPECT_NE(log.bytes.find('4'), std::string::npos);
    EXPECT_NE(log.bytes.find('6'), std::string::npos);
    ipv6.Stop();
}

struct OneAddressRow {
    const char* name;
    const char* host;      // CServer::Start's address
    const char* served;    // a client to this address connects
    const char* unserved;  // one to this address is refused
};

class OneAddressTest : public DualStackServerTest,
                       public ::testing::WithParamInterface<OneAddressRow> {};

// Hosting on one address serves that address alone, of either family.
TEST_P(OneAddressTest, ServesItsAddressAlone) {
    const OneAddressRow& row = GetParam();
    ASSERT_TRUE(server->Start(1, port, row.host)) << server->GetError();
    auto served = Connect(row.served, "");
    ASSERT_TRUE(log.WaitFor([&] { return log.connectedSlots.size() == 1; }));
    EXPECT_EQ(server->GetClientAddress(log.connectedSlots[0]), row.served);

    Socket unserved(::socket(FamilyOf(row.unserved), SOCK_STREAM, 0));
    EXPECT_FALSE(unserved.Connect(row.unserved, port));
    EXPECT_EQ(unserved.errorText, ErrorText(10061));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, OneAddressTest,
    ::testing::Values(OneAddressRow{"ipv6Loopback", "::1", "::1", "127.0.0.1"},
                      OneAddressRow{"ipv6InBrackets", "[::1]", "::1", "127.0.0.1"},
                      OneAddressRow{"ipv4Loopback", "127.0.0.1", "127.0.0.1", "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AllowRow {
    const char* name;
    const char* allowed;  // the allow-list
    const char* node;     // the server's address the client connects to
    const char* from;     // the client's own address
    bool served;
};

class AllowListTest : public DualStackServerTest, public ::testing::WithParamInterface<AllowRow> {};

// A client outside the list is closed before it takes a slot and reported
// by its own text, an IPv4 one dotted although it came to the IPv6 socket
// mapped; one inside is served. A mapped peer is held to the IPv4 rules
// and to those alone, an IPv6 peer to the IPv6 ones.
TEST_P(AllowListTest, HoldsEachClientToTheRulesOfItsFamily) {
    const AllowRow& row = GetParam();
    Allow(row.allowed);
    ASSERT_TRUE(server->Start(1, port)) << server->GetError();
    auto client = Connect(row.node, row.from);
    ASSERT_TRUE(log.WaitFor([&] { return !log.connectedSlots.empty() || !log.refused.empty(); }));
    if (row.served) {
        EXPECT_TRUE(log.refused.empty());
        EXPECT_EQ(server->GetClientAddress(log.connectedSlots.at(0)), row.from);
        return;
    }
    EXPECT_EQ(log.refused, std::vector<std::string>{row.from});
    EXPECT_TRUE(log.connectedSlots.empty());
    EXPECT_TRUE(SeesEnd(*client)) << "the refused connection was left open";
    EXPECT_EQ(server->CountClients(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, AllowListTest,
    ::testing::Values(
        AllowRow{"ipv6StrangerUnderAnIpv6List", "2001:db8:7::/48", "::1", "::1", false},
        AllowRow{"ipv6PeerInTheList", "2001:db8:7::/48,::1", "::1", "::1", true},
        AllowRow{"mappedPeerMatchedByAnIpv4Rule", "127.0.0.0/8", "127.0.0.1", "127.0.0.1", true},
        AllowRow{"ipv4StrangerNamedDotted", "127.0.0.1,2001:db8::/32", "127.0.0.1", "127.0.0.2",
                 false},
        AllowRow{"mappedPeerNotHeldToIpv6Rules", "::/0", "127.0.0.1", "127.0.0.1", false},
        AllowRow{"ipv6PeerNotHeldToIpv4Rules", "0.0.0.0/0", "::1", "::1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClientFailureRow {
    const char* name;
    const char* node;
    const char* local;
    int errorCode;  // of the error table
};

class ClientFailureTest : public ::testing::TestWithParam<ClientFailureRow> {};

// A start that cannot connect leaves the error of the step that failed.
TEST_P(ClientFailureTest, LeavesTheTextOfWhatFailed) {
    const ClientFailureRow& row = GetParam();
    CClient client;
    EXPECT_FALSE(client.Start(row.node, FreeDualPort(SOCK_STREAM), row.local));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetError(), ErrorText(row.errorCode));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ClientFailureTest,
    ::testing::Values(ClientFailureRow{"nothingListensOnIpv6", "::1", "", 10061},
                      ClientFailureRow{"zoneWithoutItsInterface", "fe80::1%nosuchif9", "", 10049},
                      ClientFailureRow{"ipv6LocalForAnIpv4Node", "127.0.0.1", "::1", 10047},
                      ClientFailureRow{"malformedIpv6Node", "2001:db8::g", "", 10022}),
    [](const auto& info) { return std::string(info.param.name); });

struct Datagram {
    std::string payload;
    std::string fromAddress;
    uint16_t fromPort;
    int64_t arrivedAtNs;
};

// What an endpoint's callback was told, from its thread.
struct DatagramLog {
    std::mutex mutex;
    std::vector<Datagram> received;

    void Add(const char* data, int length, const std::string& from, uint16_t port,
             int64_t arrivedAtNs = 0) {
        std::lock_guard lock(mutex);
        received.push_back(
            {std::string(data, static_cast<size_t>(length)), from, port, arrivedAtNs});
    }
    bool WaitForCount(size_t count) {
        return WaitUntil([&] {
            std::lock_guard lock(mutex);
            return received.size() >= count;
        });
    }
    std::vector<Datagram> All() {
        std::lock_guard lock(mutex);
        return received;
    }
};

struct EndpointRow {
    const char* name;
    const char* endpoint;  // CClientUDP::Start's address
    const char* sender;    // the sending socket's own address
};

class DatagramFamilyTest : public ::testing::TestWithParam<EndpointRow> {};

// The endpoint hears each sender by its own text and port, answers it
// there, and sends a batch to it whole; an endpoint on "::" hears an IPv4
// sender dotted and answers it through the mapped address.
TEST_P(DatagramFamilyTest, HearsAndAnswersEachSenderByItsOwnText) {
    const EndpointRow& row = GetParam();
    DatagramLog log;
    CClientUDP endpoint([&log](const char* data, int length, std::string from, uint16_t fromPort) {
        log.Add(data, length, from, fromPort);
    });
    const uint16_t port = FreeDualPort(SOCK_DGRAM);
    ASSERT_TRUE(endpoint.Start(row.endpoint, port)) << endpoint.GetError();
    uint16_t senderPort = 0;
    auto sender = BoundSocket(row.sender, SOCK_DGRAM, &senderPort);
    ASSERT_NE(senderPort, 0) << sender->errorText;

    const std::string node = std::string(row.endpoint) == "::" ? row.sender : row.endpoint;
    ASSERT_EQ(sender->SendTo("ping", 4, node, port), 4);
    ASSERT_TRUE(log.WaitForCount(1));
    const Datagram got = log.All().at(0);
    EXPECT_EQ(got.payload, "ping");
    EXPECT_EQ(got.fromAddress, row.sender);
    EXPECT_EQ(got.fromPort, senderPort);

    ASSERT_EQ(endpoint.SendTextTo("pong", got.fromAddress, got.fromPort), 4);
    char buffer[128] = {};
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(sender->ReceiveFrom(buffer, sizeof buffer, from, fromPort), 4);
    EXPECT_STREQ(buffer, "pong");
    EXPECT_EQ(from, node);
    EXPECT_EQ(fromPort, port);

    constexpr int kBatch = 10;
    const std::string payload(100, 'b');
    ASSERT_EQ(endpoint.SendBatchTo(payload.data(), 100, kBatch, got.fromAddress, got.fromPort),
              kBatch);
    for (int i = 0; i < kBatch; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(sender->ReceiveFrom(buffer, sizeof buffer, from, fromPort), 100);
        EXPECT_EQ(from, node);
    }
    endpoint.Stop();
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DatagramFamilyTest,
                         ::testing::Values(EndpointRow{"ipv6Loopback", "::1", "::1"},
                                           EndpointRow{"everyAddressFromIpv6", "::", "::1"},
                                           EndpointRow{"everyAddressFromIpv4", "::", "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

int64_t RealtimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Over IPv6 too, each datagram comes with the kernel's stamp of its arrival
// (several at once through one receive call: the batch's control room).
TEST(DatagramStampTest, AnIpv6EndpointHandsOnEachDatagramsArrivalStamp) {
    DatagramLog log;
    CClientUDP endpoint(StampedDatagramCallback(
        [&log](const char* data, int length, std::string from, uint16_t port, int64_t atNs) {
            log.Add(data, length, from, port, atNs);
        }));
    const uint16_t port = FreeDualPort(SOCK_DGRAM);
    ASSERT_TRUE(endpoint.Start(kIpv6Loopback, port)) << endpoint.GetError();
    uint16_t senderPort = 0;
    auto sender = BoundSocket(kIpv6Loopback, SOCK_DGRAM, &senderPort);
    constexpr int kCount = 20;
    const int64_t firstSentNs = RealtimeNs();
    for (int i = 0; i < kCount; ++i) {
        const std::string payload = "datagram " + std::to_string(i);
        ASSERT_EQ(
            sender->SendTo(payload.data(), static_cast<int>(payload.size()), kIpv6Loopback, port),
            static_cast<int>(payload.size()));
    }
    ASSERT_TRUE(log.WaitForCount(kCount));
    endpoint.Stop();
    const std::vector<Datagram> all = log.All();
    int64_t previousNs = firstSentNs;
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].payload, "datagram " + std::to_string(i));
        EXPECT_EQ(all[i].fromAddress, kIpv6Loopback);
        EXPECT_GE(all[i].arrivedAtNs, previousNs);
        EXPECT_LE(all[i].arrivedAtNs, RealtimeNs());
        previousNs = all[i].arrivedAtNs;
    }
}

}  // namespace
