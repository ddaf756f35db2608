// The median of a second's round trips weighed by the time each stands for:
// sequences of round trips as a second brings them, against the figure a
// sampler evenly spread over the second (ping) would read.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "measure/TimeWeightedMedian.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecondNs = 1000 * kMs;

struct MedianRow {
    const char* name;
    std::vector<TimedRoundTrip> roundTrips;
    int64_t endNs;
    std::optional<double> medianMs;
    double toleranceMs = 1e-9;
};

void PrintTo(const MedianRow& row, std::ostream* out) {
    *out << row.name;
}

int64_t Ns(double ms) {
    return static_cast<int64_t>(ms * 1e6);
}

// `count` round trips evenly spread over [fromNs, toNs), the k-th of
// ms(k) milliseconds.
template <typename Ms>
void Spread(std::vector<TimedRoundTrip>& into, int count, int64_t fromNs, int64_t toNs, Ms ms) {
    for (int k = 0; k < count; ++k)
        into.push_back({fromNs + (toNs - fromNs) * k / count, Ns(ms(k))});
}

// A second of bbr's PROBE_RTT through a deep queue: with its window cut to
// four segments the queue drains, and for the first quarter of the second
// 167 round trips of about 2.5 ms come back; then the queue is full again
// and 47 round trips of about 94 ms stand for the remaining three quarters.
// Counted one by one the short ones are the majority; ping, sending evenly
// through the second, reads about 94 ms.
std::vector<TimedRoundTrip> ProbeRttSecond() {
    std::vector<TimedRoundTrip> second;
    Spread(second, 167, 0, kSecondNs / 4, [](int k) { return 2.0 + 0.006 * k; });
    Spread(second, 47, kSecondNs / 4, kSecondNs, [](int k) { return 93.0 + 0.04 * k; });
    return second;
}

// `values` (ms) spread evenly, 10 ms apart from the second's start; the
// second ends 10 ms after the last.
std::vector<TimedRoundTrip> TenMsApart(const std::vector<double>& values) {
    std::vector<TimedRoundTrip> second;
    const auto count = static_cast<int>(values.size());
    Spread(second, count, 0, count * 10 * kMs,
           [&](int k) { return values[static_cast<size_t>(k)]; });
    return second;
}

// 20 round trips 1 ms apart on an idle path, one of them delayed.
std::vector<TimedRoundTrip> ShortAndOneDelayed() {
    std::vector<TimedRoundTrip> second;
    Spread(second, 20, 500 * kMs, 520 * kMs, [](int k) { return k == 7 ? 3.0 : 0.05; });
    return second;
}

// A flow that answered once, paused, and ran again at the second's end.
std::vector<TimedRoundTrip> SilenceThenLoad() {
    std::vector<TimedRoundTrip> second{{0, Ns(9)}};
    Spread(second, 50, 950 * kMs, kSecondNs, [](int) { return 2.0; });
    return second;
}

class TimeWeightedMedianTest : public ::testing::TestWithParam<MedianRow> {};

TEST_P(TimeWeightedMedianTest, GivesTheValueHalfTheCoveredTimeLiesBelow) {
    MedianRow row = GetParam();
    const std::optional<double> median = TimeWeightedMedian(row.roundTrips, row.endNs);
    ASSERT_EQ(median.has_value(), row.medianMs.has_value());
    if (row.medianMs) {
        EXPECT_NEAR(*median / 1e6, *row.medianMs, row.toleranceMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Median, TimeWeightedMedianTest,
    ::testing::Values(
        MedianRow{"None", {}, kSecondNs, std::nullopt},
        MedianRow{"OneRoundTrip", {{300 * kMs, Ns(7.5)}}, kSecondNs, 7.5},
        // Evenly spread, each stands for the same time: the plain median.
        MedianRow{"EvenlySpreadOddCount", TenMsApart({90, 10, 20, 80, 30}), 50 * kMs, 30},
        MedianRow{"EvenlySpreadEvenCount", TenMsApart({40, 10, 30, 20}), 40 * kMs, 25},
        MedianRow{"ProbeRttSecond", ProbeRttSecond(), kSecondNs, 94.0, 1.0},
        // The 9 ms round trip before the pause stands for 10 ms, not 950.
        MedianRow{"ARoundTripBeforeAPauseStandsForLittle", SilenceThenLoad(), kSecondNs, 2.0},
        // Round trips far shorter than the gaps between them stand for the
        // gaps, whatever their length: a delayed acknowledgement's 3 ms
        // among 0.05 ms ones 1 ms apart counts as one of them.
        MedianRow{"ShortRoundTripsCountAlikeWhateverTheirLength", ShortAndOneDelayed(), kSecondNs,
                  0.05, 1e-6},
        MedianRow{"TheLastStandsForTheTimeToTheEnd",
                  {{0, Ns(10)}, {10 * kMs, Ns(10)}, {20 * kMs, Ns(10)}, {30 * kMs, Ns(500)}},
                  kSecondNs,
                  500},
        // Of round trips at one instant only the last stands for any time.
        MedianRow{"RoundTripsAtOneInstant",
                  {{500 * kMs, Ns(10)}, {500 * kMs, Ns(20)}, {500 * kMs, Ns(30)}},
                  kSecondNs,
                  30},
        // No time to weigh by: counted one by one.
        MedianRow{
            "AllAtTheSecondsEnd",
            {{kSecondNs, Ns(10)}, {kSecondNs, Ns(20)}, {kSecondNs, Ns(35)}, {kSecondNs, Ns(40)}},
            kSecondNs,
            27.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
