// Public. The median of one second's round trips, each weighed by the time it
// stands for rather than counted once.
//
// Round trips come when the path allows: a short path gives many in a
// quarter of a second, a long queue few in the rest. Counted one by one, the
// many short ones would outvote the state the path was in for most of the
// second. Here each round trip stands for the time from its own instant to
// the next round trip's instant in the second, and the last one for the time
// from its instant to the second's end; the time before the second's first
// round trip is nobody's. The median is the value with half of that time
// below it and half above: the smallest value whose round trips, together
// with all shorter ones, stand for at least half of the time covered. Where
// they stand for exactly half, it is the mean of that value and the next
// larger one, so that round trips evenly spread in time give the plain
// median. Round trips at one instant stand for nothing but the last of them;
// where none stands for any time (all at the second's end), the plain median
// by count is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct TimedRoundTrip {
    int64_t atNs = 0;  // when it was taken (any clock the second's end is on)
    double value = 0;  // ms or ns, as the caller likes
};

// `roundTrips` in order of `atNs`; reordered. None when it is empty.
std::optional<double> TimeWeightedMedian(std::vector<TimedRoundTrip>& roundTrips, int64_t endNs);
