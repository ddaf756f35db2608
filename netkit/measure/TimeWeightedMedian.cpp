#include "TimeWeightedMedian.h"

#include <algorithm>

namespace {

// Reuses `atNs` for the time each round trip stands for; returns the sum.
int64_t WeighByTime(std::vector<TimedRoundTrip>& roundTrips, int64_t endNs) {
    int64_t total = 0;
    for (size_t i = 0; i < roundTrips.size(); ++i) {
        const int64_t untilNs = i + 1 < roundTrips.size() ? roundTrips[i + 1].atNs : endNs;
        const int64_t longestNs = std::max(roundTrips[i].roundTripNs, kPauseNs);
        roundTrips[i].atNs = std::clamp<int64_t>(untilNs - roundTrips[i].atNs, 0, longestNs);
        total += roundTrips[i].atNs;
    }
    return total;
}

}  // namespace

std::optional<double> TimeWeightedMedian(std::vector<TimedRoundTrip>& roundTrips, int64_t endNs) {
    if (roundTrips.empty())
        return std::nullopt;
    int64_t total = WeighByTime(roundTrips, endNs);
    if (total == 0) {
        // No time to weigh by: each counts once.
        for (TimedRoundTrip& roundTrip : roundTrips)
            roundTrip.atNs = 1;
        total = static_cast<int64_t>(roundTrips.size());
    } else {
        std::erase_if(roundTrips, [](const TimedRoundTrip& r) { return r.atNs == 0; });
    }
    std::sort(roundTrips.begin(), roundTrips.end(),
              [](const TimedRoundTrip& a, const TimedRoundTrip& b) {
                  return a.roundTripNs < b.roundTripNs;
              });
    // The running sum against the rest: exact in integers, so that an even
    // split falls between two values.
    int64_t below = 0;
    for (size_t i = 0; i < roundTrips.size(); ++i) {
        below += roundTrips[i].atNs;
        if (below < total - below)
            continue;
        if (below == total - below && i + 1 < roundTrips.size())
            return (static_cast<double>(roundTrips[i].roundTripNs) +
                    static_cast<double>(roundTrips[i + 1].roundTripNs)) /
                   2;
        return static_cast<double>(roundTrips[i].roundTripNs);
    }
    return static_cast<double>(roundTrips.back().roundTripNs);
}
