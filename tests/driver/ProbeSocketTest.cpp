// The latency probes' own socket on loopback: each probe's stamp of entering
// this host's queue comes back tied to that probe, within its send call, and
// each datagram that comes back carries the kernel's stamp of its arrival.
#include "latency/ProbeSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "toolkit/SocketAddress.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";

int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Read {
    std::string data;
    std::string fromAddress;
    uint16_t fromPort = 0;
    int64_t arrivedAtNs = 0;
};

// Each case over IPv4 and over IPv6 loopback: the stamps and their notes
// come at other levels for each family.
class ProbeSocketTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        loopback = GetParam();
        peer = peers::Fd(::socket(FamilyOf(loopback), SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage local{};
        socklen_t length = 0;
        ASSERT_TRUE(MakeSocketAddress(loopback, 0, FamilyOf(loopback), false, &local, &length));
        ASSERT_EQ(::bind(peer.Get(), reinterpret_cast<sockaddr*>(&local), length), 0)
            << "no " << loopback << " on loopback";
        length = sizeof local;
        ASSERT_EQ(::getsockname(peer.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        peerPort = PeerPort(local);
        ASSERT_TRUE(socket.Open(loopback));
        ASSERT_TRUE(socket.Stamped()) << "the kernel refused SO_TIMESTAMPING";
        WaitForArrivalStamps();
    }

    // The kernel turns receive stamps on for the whole host from a work
    // queue once the first socket asks for them, so on a busy machine the
    // first datagrams after that may arrive unstamped (the driver then takes
    // the capture's stamps). The cases start once an echo comes back stamped.
    void WaitForArrivalStamps() {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < giveUp) {
            ASSERT_TRUE(socket.Send(EncodeLatencyProbe({0, 1}), loopback, peerPort));
            Answer();
            ASSERT_FALSE(HasFatalFailure());
            DrainUntilDone([&] { return !reads.empty() && queued.count(0) == 1; });
            const bool stamped = !reads.empty() && reads.back().arrivedAtNs > 0;
            reads.clear();
            queued.clear();
            if (stamped)
                return;
        }
        FAIL() << "no echo came back with the kernel's arrival stamp within 5 s";
    }

    // The peer returns what it reads, `reply` in place of an echo if given.
    void Answer(const std::string& reply = "") {
        ASSERT_TRUE(peers::Readable(peer.Get(), 2000)) << "nothing came to the peer";
        char datagram[64];
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(peer.Get(), datagram, sizeof datagram, 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        ASSERT_GT(n, 0);
        const auto echo = EchoOfProbe(datagram, static_cast<int>(n));
        ASSERT_TRUE(echo.has_value() || !reply.empty());
        const void* out = reply.empty() ? static_cast<const void*>(echo->data()) : reply.data();
        const size_t length = reply.empty() ? echo->size() : reply.size();
        ASSERT_EQ(::sendto(peer.Get(), out, length, 0, reinterpret_cast<sockaddr*>(&from), size),
                  static_cast<ssize_t>(length));
    }

    // Drains until `count` datagrams have been read, for at most 2 s.
    void DrainUntil(size_t count) {
        DrainUntilDone([&] { return reads.size() >= count; });
    }
    template <typename Done>
    void DrainUntilDone(Done done) {
        for (int tries = 0; tries < 400 && !done(); ++tries) {
            socket.Drain([&](uint32_t sequence, int64_t atNs) { queued[sequence] = atNs; },
                         [&](const char* data, int length, const std::string& fromAddress,
                             uint16_t fromPort, int64_t arrivedAtNs) {
                             reads.push_back({std::string(data, static_cast<size_t>(length)),
                                              fromAddress, fromPort, arrivedAtNs});
                         });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string loopback;
    peers::Fd peer;
    uint16_t peerPort = 0;
    ProbeSocket socket;
    std::map<uint32_t, int64_t> queued;
    std::vector<Read> reads;
};

TEST_P(ProbeSocketTest, EachQueueStampIsTiedToItsProbeAndEachEchoCarriesItsArrival) {
    // Numbered from 7: the stamps are tied to the probes' own numbers, not
    // to the order of the sends.
    constexpr uint32_t kFirst = 7;
    constexpr int kProbes = 5;
    std::map<uint32_t, std::pair<int64_t, int64_t>> sendCalls;
    for (uint32_t sequence = kFirst; sequence < kFirst + kProbes; ++sequence) {
        const int64_t fromNs = RealtimeNs();
        ASSERT_TRUE(
            socket.Send(EncodeLatencyProbe({sequence, 1000 + sequence}), loopback, peerPort));
        sendCalls[sequence] = {fromNs, RealtimeNs()};
        Answer();
        ASSERT_FALSE(HasFatalFailure());
    }
    DrainUntil(kProbes);

    ASSERT_EQ(queued.size(), static_cast<size_t>(kProbes));
    for (const auto& [sequence, atNs] : queued) {
        SCOPED_TRACE(sequence);
        ASSERT_EQ(sendCalls.count(sequence), 1u);
        EXPECT_GE(atNs, sendCalls[sequence].first);
        EXPECT_LE(atNs, sendCalls[sequence].second);
    }
    ASSERT_EQ(reads.size(), static_cast<size_t>(kProbes));
    for (const Read& read : reads) {
        const auto echo = DecodeLatencyEcho(read.data.data(), static_cast<int>(read.data.size()));
        ASSERT_TRUE(echo.has_value());
        SCOPED_TRACE(echo->sequence);
        EXPECT_EQ(read.fromAddress, loopback);
        EXPECT_EQ(read.fromPort, peerPort);
        EXPECT_GT(read.arrivedAtNs, queued[echo->sequence]);
        EXPECT_LE(read.arrivedAtNs, RealtimeNs());
    }
}

// A datagram longer than an echo is handed on cut to one byte more than an
// echo, which no echo is.
TEST_P(ProbeSocketTest, ALongerDatagramIsHandedOnAsNoEcho) {
    ASSERT_TRUE(socket.Send(EncodeLatencyProbe({0, 1}), loopback, peerPort));
    Answer(std::string(LatencyProbe::kSize + 20, 'x'));
    ASSERT_FALSE(HasFatalFailure());
    DrainUntil(1);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].data.size(), static_cast<size_t>(LatencyProbe::kSize + 1));
    EXPECT_GT(reads[0].arrivedAtNs, 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ProbeSocketTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                             return std::string(info.param) == "::1" ? "ipv6" : "ipv4";
                         });

// An IPv4 probe from an IPv6 socket on every address goes to the mapped
// address; its stamp's note then comes at the IPv6 level all the same.
TEST(ProbeSocketMappedTest, AProbeToAnIpv4PeerFromADualStackSocketIsStampedAndAnswered) {
    peers::Fd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local = peers::MakeAddress(kLoopback, 0);
    ASSERT_EQ(::bind(peer.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const uint16_t peerPort = peers::LocalPort(peer.Get());
    ProbeSocket socket;
    ASSERT_TRUE(socket.Open("::"));
    ASSERT_TRUE(socket.Stamped());
    bool queued = false;
    std::string from;
    for (uint32_t sequence = 0; sequence < 20 && !(queued && !from.empty()); ++sequence) {
        ASSERT_TRUE(socket.Send(EncodeLatencyProbe({sequence, 1}), kLoopback, peerPort));
        ASSERT_TRUE(peers::Readable(peer.Get(), 2000));
        char datagram[64];
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n = ::recvfrom(peer.Get(), datagram, sizeof datagram, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &size);
        ASSERT_GT(n, 0);
        const auto echo = EchoOfProbe(datagram, static_cast<int>(n));
        ASSERT_TRUE(echo.has_value());
        ::sendto(peer.Get(), echo->data(), echo->size(), 0, reinterpret_cast<sockaddr*>(&sender),
                 size);
        for (int tries = 0; tries < 100 && (!queued || from.empty()); ++tries) {
            socket.Drain([&](uint32_t, int64_t atNs) { queued = queued || atNs > 0; },
                         [&](const char*, int, const std::string& fromAddress, uint16_t, int64_t) {
                             from = fromAddress;
                         });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(queued) << "no queue stamp came back for a probe to a mapped address";
    EXPECT_EQ(from, kLoopback);
}

TEST(ProbeSocketClosedTest, SendsNothingAndReadsNothing) {
    ProbeSocket socket;
    EXPECT_FALSE(socket.Send(EncodeLatencyProbe({0, 1}), kLoopback, 9));
    bool called = false;
    socket.Drain([&](uint32_t, int64_t) { called = true; },
                 [&](const char*, int, const std::string&, uint16_t, int64_t) { called = true; });
    EXPECT_FALSE(called);
}

}  // namespace
