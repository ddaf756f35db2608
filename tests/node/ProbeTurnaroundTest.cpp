// How long the node tells a driver it held a probe: never negative, 0
// without the kernel's stamp, at most what the echo's field holds.
#include "ProbeTurnaround.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "toolkit/CClientUDP.h"
#include "toolkit/Socket.h"
#include "toolkit/SocketAddress.h"

namespace {

constexpr int64_t kArrivedNs = 1'797'240'601'000'000'000;

struct TurnaroundRow {
    const char* name;
    int64_t arrivedAtNs;
    int64_t answeredAtNs;
    uint32_t expectedNs;
};

class ProbeTurnaroundTest : public ::testing::TestWithParam<TurnaroundRow> {};

TEST_P(ProbeTurnaroundTest, IsTheTimeHeldClampedToTheField) {
    const TurnaroundRow& row = GetParam();
    EXPECT_EQ(ProbeTurnaround::Ns(row.arrivedAtNs, row.answeredAtNs), row.expectedNs);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeTurnaroundTest,
    ::testing::Values(
        TurnaroundRow{"heldFourAndAHalfMs", kArrivedNs, kArrivedNs + 4'500'000, 4'500'000},
        TurnaroundRow{"oneNs", kArrivedNs, kArrivedNs + 1, 1},
        TurnaroundRow{"answeredAtItsArrival", kArrivedNs, kArrivedNs, 0},
        // The clock set back between the two readings.
        TurnaroundRow{"clockSetBack", kArrivedNs, kArrivedNs - 3'000'000, 0},
        // A kernel that gave no stamp: nothing is known, nothing is taken.
        TurnaroundRow{"noStamp", 0, kArrivedNs, 0},
        TurnaroundRow{"negativeStamp", -5, kArrivedNs, 0},
        TurnaroundRow{"justFits", kArrivedNs, kArrivedNs + 0xFFFFFFFFLL, 0xFFFFFFFFu},
        TurnaroundRow{"saturates", kArrivedNs, kArrivedNs + 0x100000000LL, 0xFFFFFFFFu},
        TurnaroundRow{"saturatesFarOut", 1, INT64_MAX, 0xFFFFFFFFu}),
    [](const auto& info) { return std::string(info.param.name); });

int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

TEST(ProbeTurnaroundEchoTest, AnswersEachVersionInItsOwnWithTheTimeUpToNow) {
    LatencyProbe probe{7, 0x0102030405060708ull, LatencyProbe::kVersion2};
    const LatencyDatagram wire = EncodeLatencyProbe(probe);
    const int64_t arrivedNs = RealtimeNs() - 2'000'000;
    const int64_t beforeNs = RealtimeNs();
    const auto echo = ProbeTurnaround::EchoNow(reinterpret_cast<const char*>(wire.data()),
                                               LatencyProbe::kSize, arrivedNs);
    const int64_t afterNs = RealtimeNs();
    ASSERT_TRUE(echo.has_value());
    const auto back =
        DecodeLatencyEcho(reinterpret_cast<const char*>(echo->data()), LatencyProbe::kSize);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->version, LatencyProbe::kVersion2);
    EXPECT_EQ(back->sequence, 7u);
    EXPECT_GE(back->turnaroundNs, static_cast<uint32_t>(beforeNs - arrivedNs));
    EXPECT_LE(back->turnaroundNs, static_cast<uint32_t>(afterNs - arrivedNs));

    // Version 1: today's echo, byte for byte.
    probe.version = LatencyProbe::kVersion1;
    const LatencyDatagram wire1 = EncodeLatencyProbe(probe);
    const auto echo1 = ProbeTurnaround::EchoNow(reinterpret_cast<const char*>(wire1.data()),
                                                LatencyProbe::kSize, arrivedNs);
    ASSERT_TRUE(echo1.has_value());
    EXPECT_EQ(*echo1, EncodeLatencyEcho(probe));

    const LatencyDatagram echoItself = EncodeLatencyEcho(probe);
    EXPECT_FALSE(ProbeTurnaround::EchoNow(reinterpret_cast<const char*>(echoItself.data()),
                                          LatencyProbe::kSize, arrivedNs)
                     .has_value());
}

class ProbeTurnaroundLoopbackTest : public ::testing::TestWithParam<const char*> {};

// The node's path for a probe, over each family: the stamped datagram
// endpoint hands the probe on with the kernel's arrival stamp, and the echo
// sent back at once carries a time held that lies within the sender's own
// round trip. The kernel may stamp the first datagrams after the stamps are
// asked for not at all (0: nothing taken); the probes go on until one is.
TEST_P(ProbeTurnaroundLoopbackTest, TheEchoCarriesTheTimeHeldSinceTheKernelsStamp) {
    const std::string loopback = GetParam();
    CClientUDP* endpointSeen = nullptr;
    CClientUDP endpoint(
        StampedDatagramCallback([&endpointSeen](const char* data, int length, std::string from,
                                                uint16_t fromPort, int64_t arrivedAtNs) {
            if (const auto echo = ProbeTurnaround::EchoNow(data, length, arrivedAtNs))
                endpointSeen->SendTo(echo->data(), static_cast<int>(echo->size()), from, fromPort);
        }));
    endpointSeen = &endpoint;
    Socket sender(::socket(FamilyOf(loopback), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sender.Bind(loopback, 0)) << sender.errorText;
    timeval wait{2, 0};
    ASSERT_EQ(::setsockopt(sender.handle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    Socket portProbe(::socket(FamilyOf(loopback), SOCK_DGRAM, 0));
    ASSERT_TRUE(portProbe.Bind(loopback, 0));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(portProbe.handle, reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = PeerPort(bound);
    portProbe.Close();
    ASSERT_TRUE(endpoint.Start(loopback, port)) << endpoint.GetError();

    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (uint32_t sequence = 0; std::chrono::steady_clock::now() < giveUp; ++sequence) {
        const LatencyDatagram probe = EncodeLatencyProbe({sequence, 1, LatencyProbe::kVersion2});
        const int64_t sentNs = RealtimeNs();
        ASSERT_EQ(sender.SendTo(probe.data(), static_cast<int>(probe.size()), loopback, port),
                  static_cast<int>(probe.size()));
        char reply[64];
        std::string from;
        uint16_t fromPort = 0;
        const int got = sender.ReceiveFrom(reply, sizeof reply, from, fromPort);
        const int64_t backNs = RealtimeNs();
        ASSERT_EQ(got, LatencyProbe::kSize) << "no echo came back";
        EXPECT_EQ(from, loopback);
        EXPECT_EQ(fromPort, port);
        const auto echo = DecodeLatencyEcho(reply, got);
        ASSERT_TRUE(echo.has_value());
        ASSERT_EQ(echo->sequence, sequence);
        if (echo->turnaroundNs == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        EXPECT_LE(static_cast<int64_t>(echo->turnaroundNs), backNs - sentNs);
        endpoint.Stop();
        return;
    }
    endpoint.Stop();
    FAIL() << "no echo came back with a time held within 5 s";
}

INSTANTIATE_TEST_SUITE_P(Loopback, ProbeTurnaroundLoopbackTest,
                         ::testing::Values("127.0.0.1", "::1"), [](const auto& info) {
                             return std::string(info.param) == "::1" ? "ipv6" : "ipv4";
                         });

}  // namespace
