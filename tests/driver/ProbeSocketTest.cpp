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

class ProbeSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sockaddr_in local = peers::MakeAddress(kLoopback, 0);
        ASSERT_EQ(::bind(peer.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        peerPort = peers::LocalPort(peer.Get());
        ASSERT_TRUE(socket.Open(kLoopback));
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
            ASSERT_TRUE(socket.Send(EncodeLatencyProbe({0, 1}), kLoopback, peerPort));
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
        sockaddr_in from{};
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

    peers::Fd peer{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    uint16_t peerPort = 0;
    ProbeSocket socket;
    std::map<uint32_t, int64_t> queued;
    std::vector<Read> reads;
};

TEST_F(ProbeSocketTest, EachQueueStampIsTiedToItsProbeAndEachEchoCarriesItsArrival) {
    // Numbered from 7: the stamps are tied to the probes' own numbers, not
    // to the order of the sends.
    constexpr uint32_t kFirst = 7;
    constexpr int kProbes = 5;
    std::map<uint32_t, std::pair<int64_t, int64_t>> sendCalls;
    for (uint32_t sequence = kFirst; sequence < kFirst + kProbes; ++sequence) {
        const int64_t fromNs = RealtimeNs();
        ASSERT_TRUE(
            socket.Send(EncodeLatencyProbe({sequence, 1000 + sequence}), kLoopback, peerPort));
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
        EXPECT_EQ(read.fromAddress, kLoopback);
        EXPECT_EQ(read.fromPort, peerPort);
        EXPECT_GT(read.arrivedAtNs, queued[echo->sequence]);
        EXPECT_LE(read.arrivedAtNs, RealtimeNs());
    }
}

// A datagram longer than an echo is handed on cut to one byte more than an
// echo, which no echo is.
TEST_F(ProbeSocketTest, ALongerDatagramIsHandedOnAsNoEcho) {
    ASSERT_TRUE(socket.Send(EncodeLatencyProbe({0, 1}), kLoopback, peerPort));
    Answer(std::string(LatencyProbe::kSize + 20, 'x'));
    ASSERT_FALSE(HasFatalFailure());
    DrainUntil(1);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].data.size(), static_cast<size_t>(LatencyProbe::kSize + 1));
    EXPECT_GT(reads[0].arrivedAtNs, 0);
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
