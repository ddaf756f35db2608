#include "ProbeTurnaround.h"

#include <ctime>
#include <limits>

namespace {

int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

uint32_t ProbeTurnaround::Ns(int64_t arrivedAtNs, int64_t answeredAtNs) {
    constexpr int64_t kMost = std::numeric_limits<uint32_t>::max();
    if (arrivedAtNs <= 0 || answeredAtNs <= arrivedAtNs)
        return 0;
    const int64_t held = answeredAtNs - arrivedAtNs;  // both positive: no overflow
    return static_cast<uint32_t>(held < kMost ? held : kMost);
}

std::optional<LatencyDatagram> ProbeTurnaround::EchoNow(const char* data, int length,
                                                        int64_t arrivedAtNs) {
    // Decoded first: the clock is read last, as close to the send as can be.
    if (!DecodeLatencyProbe(data, length))
        return std::nullopt;
    return EchoOfProbe(data, length, Ns(arrivedAtNs, RealtimeNs()));
}
