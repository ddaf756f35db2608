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
    std::optional<double> median;
    double tolerance = 1e-9;
};

void PrintTo(const MedianRow& row, std::ostream* out) {
    *out << row.name;
}

// `count` round trips evenly spread over [fromNs, toNs), the k-th of value
// value(k).
template <typename Value>
void Spread(std::vector<TimedRoundTrip>& into, int count, int64_t fromNs, int64_t toNs,
            Value value) {
    for (int k = 0; k < count; ++k)
        into.push_back({fromNs + (toNs - fromNs) * k / count, value(k)});
}

// A second of bbr's PROBE_RTT through a deep queue: with its window cut to
// four segments the queue drains, and for the first quarter of the second
// 167 round trips of about 2.5 ms come back; then the queue is full again
// and 47 round trips of about 94 ms stand for the remaining three quarters.
// Counted one by one the short ones are the majority; ping, sending
// evenly through the second, reads about 94 ms.
std::vector<TimedRoundTrip> ProbeRttSecond() {
    std::vector<TimedRoundTrip> second;
    Spread(second, 167, 0, kSecondNs / 4, [](int k) { return 2.0 + 0.006 * k; });
    Spread(second, 47, kSecondNs / 4, kSecondNs, [](int k) { return 93.0 + 0.04 * k; });
    return second;
}

std::vector<TimedRoundTrip> Evenly(const std::vector<double>& values) {
    std::vector<TimedRoundTrip> second;
    Spread(second, static_cast<int>(values.size()), 0, kSecondNs,
           [&](int k) { return values[static_cast<size_t>(k)]; });
    return second;
}

class TimeWeightedMedianTest : public ::testing::TestWithParam<MedianRow> {};

TEST_P(TimeWeightedMedianTest, GivesTheValueHalfTheSecondsTimeLiesBelow) {
    MedianRow row = GetParam();
    const std::optional<double> median = TimeWeightedMedian(row.roundTrips, row.endNs);
    ASSERT_EQ(median.has_value(), row.median.has_value());
    if (row.median) {
        EXPECT_NEAR(*median, *row.median, row.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Median, TimeWeightedMedianTest,
    ::testing::Values(
        MedianRow{"None", {}, kSecondNs, std::nullopt},
        MedianRow{"OneRoundTrip", {{300 * kMs, 7.5}}, kSecondNs, 7.5},
        // Evenly spread, each stands for the same time: the plain median.
        MedianRow{"EvenlySpreadOddCount", Evenly({90, 10, 20, 80, 30}), kSecondNs, 30},
        MedianRow{"EvenlySpreadEvenCount", Evenly({40, 10, 30, 20}), kSecondNs, 25},
        MedianRow{"ProbeRttSecond", ProbeRttSecond(), kSecondNs, 94.0, 1.0},
        // Few long round trips through most of the second outweigh many
        // short ones; the time before the first is nobody's.
        MedianRow{"TheTimeBeforeTheFirstCountsNot",
                  {{600 * kMs, 1}, {700 * kMs, 50}, {800 * kMs, 50}, {900 * kMs, 60}},
                  kSecondNs,
                  50},
        MedianRow{"TheLastStandsForTheTimeToTheEnd",
                  {{0, 1}, {100 * kMs, 2}, {200 * kMs, 3}, {300 * kMs, 40}},
                  kSecondNs,
                  40},
        // Of round trips at one instant only the last stands for any time.
        MedianRow{"RoundTripsAtOneInstant",
                  {{500 * kMs, 10}, {500 * kMs, 20}, {500 * kMs, 30}},
                  kSecondNs,
                  30},
        // No time to weigh by: counted one by one.
        MedianRow{"AllAtTheSecondsEnd",
                  {{kSecondNs, 10}, {kSecondNs, 20}, {kSecondNs, 35}, {kSecondNs, 40}},
                  kSecondNs,
                  27.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
