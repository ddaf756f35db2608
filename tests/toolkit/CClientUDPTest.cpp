#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackHelpers.h"
#include "toolkit/CClientUDP.h"

namespace {

using loopback::BoundAddress;
using loopback::FreePort;
using loopback::WaitUntil;

struct Datagram {
    std::string buffer;  // the whole receive buffer as the callback saw it
    int length;
    std::string fromAddress;
    uint16_t fromPort;
};

std::mutex receivedMutex;
std::vector<Datagram> received;

// Runs on the endpoint's side while the test thread reads the list, hence the lock. The buffer is
// reused for later datagrams, so its contents must be copied here, all kBufferSize bytes of them
// and not only `length`.
void Collect(const char* data, int length, std::string fromAddress, uint16_t fromPort) {
    std::lock_guard lock(receivedMutex);
    received.push_back({std::string(data, CClientUDP::kBufferSize), length, fromAddress, fromPort});
}

int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What a stamped endpoint's callback was told, and when it ran.
struct StampedDatagram {
    std::string payload;
    int64_t arrivedAtNs;
    int64_t handedAtNs;
};

std::vector<StampedDatagram> stampedReceived;

void CollectStamped(const char* data, int length, std::string, uint16_t, int64_t arrivedAtNs) {
    const int64_t handedAtNs = RealtimeNs();
    std::lock_guard lock(receivedMutex);
    stampedReceived.push_back(
        {std::string(data, static_cast<size_t>(length)), arrivedAtNs, handedAtNs});
}

class CClientUDPTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard lock(receivedMutex);
            received.clear();
        }
        port = FreePort(SOCK_DGRAM);
        // Port 0 lets the system choose a free port, and BoundAddress then reads back which one it
        // was, so tests can compare it with the sender port the callback reports.
        ASSERT_TRUE(sender.Listen("127.0.0.1", 0));
        BoundAddress(sender.handle, &senderPort);
    }
    // Returns as soon as at least `count` datagrams are there. It doesn't notice extra ones, so
    // tests that care about the exact number also check Count().
    bool WaitForCount(size_t count) {
        return WaitUntil([&] {
            std::lock_guard lock(receivedMutex);
            return received.size() >= count;
        });
    }
    // Returns a copy, so the caller may use it after the lock is released while the list goes on
    // growing. An index past the end throws.
    Datagram At(size_t i) {
        std::lock_guard lock(receivedMutex);
        return received.at(i);
    }
    size_t Count() {
        std::lock_guard lock(receivedMutex);
        return received.size();
    }

    uint16_t port = 0;
    uint16_t senderPort = 0;
    Socket sender{::socket(AF_INET, SOCK_DGRAM, 0)};
    CClientUDP endpoint{Collect};
};

TEST_F(CClientUDPTest, EveryAddressBindReportsSenderAndKeepsListenText) {
    ASSERT_TRUE(endpoint.Start("", port));
    EXPECT_TRUE(endpoint.IsStarted());
    // The text is kept although Start succeeded: listening is not supported on a datagram socket,
    // and that failure does not stop the endpoint.
    EXPECT_EQ(endpoint.GetError(), "WSAEOPNOTSUPP\nOperation not supported");
    ASSERT_EQ(sender.SendTo("hello", 5, "127.0.0.2", port), 5);
    ASSERT_TRUE(WaitForCount(1));
    EXPECT_EQ(At(0).length, 5);
    EXPECT_EQ(At(0).buffer.substr(0, 5), "hello");
    EXPECT_EQ(At(0).fromAddress, "127.0.0.1");
    EXPECT_EQ(At(0).fromPort, senderPort);
}

TEST_F(CClientUDPTest, OneCallbackPerDatagramInAReusedBuffer) {
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    const std::string first(1000, 'a');
    std::string marked = first;
    // The letters change with the position, so leftover bytes can be checked for place as well as
    // presence.
    for (size_t i = 0; i < marked.size(); ++i)
        marked[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(sender.SendTo(marked.data(), 1000, "127.0.0.1", port), 1000);
    ASSERT_TRUE(WaitForCount(1));
    ASSERT_EQ(sender.SendTo("0123456789", 10, "127.0.0.1", port), 10);
    ASSERT_TRUE(WaitForCount(2));
    EXPECT_EQ(At(0).length, 1000);
    EXPECT_EQ(At(1).length, 10);
    EXPECT_EQ(At(1).buffer.substr(0, 10), "0123456789");
    // The second datagram overwrites only the first 10 bytes. Position 10 must still hold 'k', the
    // eleventh letter of the first datagram, and so on up to position 999.
    EXPECT_EQ(At(1).buffer.substr(10, 990), marked.substr(10));
}

TEST_F(CClientUDPTest, BurstIsDeliveredOneCallbackEachInOrder) {
    // Sent faster than one receive per datagram could take them, from two
    // senders in turn: many arrive queued and are received together.
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    Socket second(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(second.Listen("127.0.0.1", 0));
    uint16_t secondPort = 0;
    BoundAddress(second.handle, &secondPort);
    constexpr int kCount = 100;
    // Lengths run from 300 for the first datagram down to 102 for the last, so each one leaves two
    // bytes of its predecessor uncovered.
    auto lengthOf = [](int i) { return 300 - 2 * i; };  // each shorter than the one before
    for (int i = 0; i < kCount; ++i) {
        const std::string payload(static_cast<size_t>(lengthOf(i)),
                                  static_cast<char>('A' + i % 26));
        Socket& from = i % 2 ? second : sender;
        ASSERT_EQ(from.SendTo(payload.data(), lengthOf(i), "127.0.0.1", port), lengthOf(i));
    }
    ASSERT_TRUE(WaitForCount(kCount));
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const Datagram got = At(static_cast<size_t>(i));
        ASSERT_EQ(got.length, lengthOf(i));
        EXPECT_EQ(got.buffer[0], 'A' + i % 26);
        EXPECT_EQ(got.buffer[static_cast<size_t>(got.length) - 1], 'A' + i % 26);
        EXPECT_EQ(got.fromPort, i % 2 ? secondPort : senderPort);
        EXPECT_EQ(got.fromAddress, "127.0.0.1");
        // Past its end, the one before it, as in one reused buffer.
        if (i > 0) {
            // For i = 1 the length is 298, and position 298 must still show the 'A' of datagram 0,
            // which was 300 bytes long. Datagrams received together must look to the callback as
            // if they had come one by one.
            EXPECT_EQ(got.buffer[static_cast<size_t>(got.length)], 'A' + (i - 1) % 26);
        }
    }
    // The wait above accepts more than kCount, so this rules out duplicates.
    EXPECT_EQ(Count(), static_cast<size_t>(kCount));
}

// Each datagram comes with the kernel's stamp of its arrival: after it
// was sent, before the callback ran, in the order they came, also when a
// burst is received in one call.
TEST_F(CClientUDPTest, AStampedEndpointHandsOnEachDatagramsArrivalStamp) {
    {
        std::lock_guard lock(receivedMutex);
        stampedReceived.clear();
    }
    CClientUDP stamped(CollectStamped);
    ASSERT_TRUE(stamped.Start("127.0.0.1", port));
    constexpr int kCount = 40;
    const int64_t firstSentNs = RealtimeNs();
    std::vector<int64_t> sentNs;
    for (int i = 0; i < kCount; ++i) {
        const std::string payload = "datagram " + std::to_string(i);
        sentNs.push_back(RealtimeNs());
        ASSERT_EQ(
            sender.SendTo(payload.data(), static_cast<int>(payload.size()), "127.0.0.1", port),
            static_cast<int>(payload.size()));
    }
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(receivedMutex);
        return stampedReceived.size() >= kCount;
    }));
    stamped.Stop();
    std::lock_guard lock(receivedMutex);
    ASSERT_EQ(stampedReceived.size(), static_cast<size_t>(kCount));
    EXPECT_TRUE(received.empty()) << "the plain callback is not called";
    int64_t previousNs = firstSentNs;
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const StampedDatagram& got = stampedReceived[static_cast<size_t>(i)];
        EXPECT_EQ(got.payload, "datagram " + std::to_string(i));
        EXPECT_GE(got.arrivedAtNs, sentNs[static_cast<size_t>(i)]);
        EXPECT_GE(got.arrivedAtNs, previousNs);
        EXPECT_LE(got.arrivedAtNs, got.handedAtNs);
        previousNs = got.arrivedAtNs;
    }
}

struct DisturbanceRow {
    const char* name;
    int length;            // of the disturbing datagram sent to the endpoint; -1: none
    bool towardsDeadPort;  // the endpoint sends to a port where nothing listens
};

class DisturbanceTest : public CClientUDPTest,
                        public ::testing::WithParamInterface<DisturbanceRow> {};

// Each row disturbs the endpoint once, then sends a probe that must arrive and a reply that must
// go out. `expected` is the number of callbacks the disturbance itself causes, and so also the
// index of the probe: 0 for an empty datagram, 1 for an oversized one.
TEST_P(DisturbanceTest, EndpointKeepsReceiving) {
    const DisturbanceRow& row = GetParam();
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    size_t expected = 0;
    if (row.length >= 0) {
        std::string payload(static_cast<size_t>(row.length), '\0');
        // A period of 251 does not divide a buffer size that is a power of two, so bytes copied
        // from the wrong offset would show.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i % 251);
        ASSERT_EQ(sender.SendTo(payload.data(), row.length, "127.0.0.1", port), row.length);
        if (row.length > CClientUDP::kBufferSize) {
            ASSERT_TRUE(WaitForCount(1));
            // A datagram longer than the buffer is delivered cut to the buffer size. The rest is
            // dropped and does not come as a second callback.
            EXPECT_EQ(At(0).length, CClientUDP::kBufferSize);
            EXPECT_EQ(At(0).buffer, payload.substr(0, CClientUDP::kBufferSize));
            expected = 1;
        }
    }
    if (row.towardsDeadPort) {
        // UDP does not wait for a receiver, so the send itself counts as successful. What matters
        // is that the unreachable port does not end the endpoint's receiving afterwards.
        EXPECT_EQ(endpoint.SendTo("x", 1, "127.0.0.1", FreePort(SOCK_DGRAM)), 1);
    }
    ASSERT_EQ(sender.SendTo("probe", 5, "127.0.0.1", port), 5);
    ASSERT_TRUE(WaitForCount(expected + 1));
    EXPECT_EQ(At(expected).buffer.substr(0, 5), "probe");
    EXPECT_EQ(Count(), expected + 1);  // the empty datagram made no callback
    EXPECT_TRUE(endpoint.IsStarted());
    EXPECT_EQ(endpoint.SendTo("ok", 2, "127.0.0.1", senderPort), 2);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, DisturbanceTest,
                         ::testing::Values(DisturbanceRow{"Empty", 0, false},
                                           DisturbanceRow{"Oversized", 3000, false},
                                           DisturbanceRow{"DeadPortReply", -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CClientUDPTest, BindFailuresLeaveTheirText) {
    CClientUDP taken(Collect);
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    // The address and port are still held by `endpoint`, so the second bind must fail and leave no
    // thread behind.
    EXPECT_FALSE(taken.Start("127.0.0.1", port));
    EXPECT_EQ(taken.GetError(), "WSAEADDRINUSE\nAddress already in use");
    EXPECT_FALSE(taken.HoldsThread());

    CClientUDP foreign(Collect);
    EXPECT_FALSE(foreign.Start("192.0.2.1", port));
    EXPECT_EQ(foreign.GetError(), "WSAEADDRNOTAVAIL\nCannot assign requested address");
    foreign.Stop();
    EXPECT_FALSE(foreign.IsStarted());
    EXPECT_EQ(foreign.GetError(), "");
}

TEST_F(CClientUDPTest, StopEndsAndStartRebindsTheSamePort) {
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));  // releases the old socket first
    endpoint.Stop();
    EXPECT_FALSE(endpoint.IsStarted());
    EXPECT_FALSE(endpoint.HoldsThread());
    EXPECT_EQ(endpoint.SendTo("x", 1, "127.0.0.1", senderPort), -1);
    // One byte, four times: a stopped endpoint reports -1 for a batch just as for a single send,
    // and not a count of 0.
    EXPECT_EQ(endpoint.SendBatchTo("x", 1, 4, "127.0.0.1", senderPort), -1);

    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    ASSERT_EQ(sender.SendTo("again", 5, "127.0.0.1", port), 5);
    ASSERT_TRUE(WaitForCount(1));
}

TEST_F(CClientUDPTest, BatchSendsEveryDatagramWhole) {
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    const int count = 150;  // more than one system call's worth
    std::string payload(100, 'p');
    // The whole batch waits in the sender's socket buffer until the loop below reads it. The
    // result counts datagrams, not bytes, and an empty batch gives 0 rather than an error.
    EXPECT_EQ(endpoint.SendBatchTo(payload.data(), 100, count, "127.0.0.1", senderPort), count);
    EXPECT_EQ(endpoint.SendBatchTo(payload.data(), 100, 0, "127.0.0.1", senderPort), 0);
    char buffer[256];
    std::string from;
    uint16_t fromPort = 0;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(sender.ReceiveFrom(buffer, sizeof(buffer), from, fromPort), 100) << i;
        EXPECT_EQ(fromPort, port);
    }
}

// An endpoint on an IPv4 address that serves IPv6 too: each family's
// datagrams come in, and each goes out from the bound address of its
// destination's family.
TEST_F(CClientUDPTest, OtherFamilySocketReceivesAndSendsItsFamily) {
    ASSERT_TRUE(endpoint.Start("127.0.0.1", port));
    EXPECT_FALSE(endpoint.StartOtherFamily("127.0.0.2")) << "the same family";
    if (!endpoint.StartOtherFamily("::1"))
        GTEST_SKIP() << "no IPv6 loopback: " << endpoint.GetError();
    Socket sender6{::socket(AF_INET6, SOCK_DGRAM, 0)};
    ASSERT_TRUE(sender6.Listen("::1", 0));
    uint16_t sender6Port = 0;
    BoundAddress(sender6.handle, &sender6Port);
    ASSERT_EQ(sender6.SendTo("six", 3, "::1", port), 3);
    ASSERT_EQ(sender.SendTo("four", 4, "127.0.0.1", port), 4);
    ASSERT_TRUE(WaitForCount(2));
    std::vector<std::string> from{At(0).fromAddress, At(1).fromAddress};
    std::sort(from.begin(), from.end());
    EXPECT_EQ(from, (std::vector<std::string>{"127.0.0.1", "::1"}));

    // Back to each sender: the IPv6 one hears from ::1 at the endpoint's port.
    ASSERT_EQ(endpoint.SendTo("to6", 3, "::1", sender6Port), 3);
    ASSERT_EQ(endpoint.SendBatchTo("to4", 3, 2, "127.0.0.1", senderPort), 2);
    char buffer[16];
    sockaddr_in6 from6{};
    socklen_t length = sizeof from6;
    ASSERT_EQ(::recvfrom(sender6.handle, buffer, sizeof buffer, 0,
                         reinterpret_cast<sockaddr*>(&from6), &length),
              3);
    EXPECT_EQ(ntohs(from6.sin6_port), port);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&from6.sin6_addr));
    EXPECT_EQ(::recv(sender.handle, buffer, sizeof buffer, 0), 3);
    endpoint.Stop();
    EXPECT_EQ(endpoint.SendTo("to6", 3, "::1", sender6Port), -1) << "Stop ends both";
}

}  // namespace
