// Public. The median of one second's round trips, each weighed by the time it
// stands for rather than counted once.
//
// Round trips come when the path allows: a short path gives many in a
// quarter of a second, a long queue few in the rest. Counted one by one, the
// many short ones would outvote the state the path was in for most of the
// second. Here each round trip stands for the time from its own instant to
// the next round trip's instant in the second, and the last one for the time
// from its instant to the second's end; but for no longer than the longer of
// itself and kPauseNs. A flow under load gives a round trip about every
// millisecond, whatever their length; a gap longer than both is a pause of
// the flow (the messages before a test's load begins), and the round trip
// before it says nothing of the path during the pause. The time before the
// second's first round trip is nobody's.
//
// The median is the value with half of that time below it and half above:
// the smallest round trip that, together with all shorter ones, stands for at
// least half of the time covered. Where they stand for exactly half, it is
// the mean of it and the next longer one, so that round trips evenly spread
// (no more than kPauseNs apart, or no farther apart than they are long) give
// the plain median. Round trips at one instant stand for nothing but the
// last of them; where none stands for any time (all at the second's end),
// each counts once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

inline constexpr int64_t kPauseNs = 10'000'000;

struct TimedRoundTrip {
    int64_t atNs = 0;         // when it was taken
    int64_t roundTripNs = 0;  // on the same clock's scale
};

// `roundTrips` in order of `atNs`; reordered. The median in ns; none when
// there is no round trip.
std::optional<double> TimeWeightedMedian(std::vector<TimedRoundTrip>& roundTrips, int64_t endNs);
