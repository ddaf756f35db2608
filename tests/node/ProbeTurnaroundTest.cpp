// How long the node tells a driver it held a probe: never negative, 0
// without the kernel's stamp, at most what the echo's field holds.
#include "ProbeTurnaround.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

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

}  // namespace
