#include "LatencyProber.h"

#include <algorithm>
#include <cmath>

namespace {

uint64_t Nanoseconds(LatencyProber::Clock::time_point time) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

float Milliseconds(LatencyProber::Clock::duration duration) {
    return std::chrono::duration<float, std::milli>(duration).count();
}

}  // namespace

SecondFigure Quantile(std::vector<float>& values, double q) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const double position = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(std::floor(position));
    const size_t above = std::min(below + 1, values.size() - 1);
    const double fraction = position - static_cast<double>(below);
    return static_cast<float>(values[below] + (values[above] - values[below]) * fraction);
}

void LatencyProber::Reset() {
    std::lock_guard hold(lock);
    probes.clear();
    closed.clear();
    firstSequence = nextSequence = openFrom = 0;
    anyEcho = false;
    stampsUsed = StampUse{};
}

LatencyDatagram LatencyProber::NextProbe(Clock::time_point now) {
    std::lock_guard hold(lock);
    const uint32_t sequence = nextSequence++;
    probes.push_back(Probe{now, std::nullopt});
    return EncodeLatencyProbe({sequence, Nanoseconds(now)});
}

LatencyProber::Probe* LatencyProber::Find(uint32_t sequence) {
    const uint32_t index = sequence - firstSequence;
    if (index >= probes.size())
        return nullptr;
    return &probes[index];
}

bool LatencyProber::OnEcho(const char* data, int length, Clock::time_point arrival,
                           int64_t arrivedAtNs) {
    const auto echo = DecodeLatencyEcho(data, length);
    if (!echo)
        return false;
    std::lock_guard hold(lock);
    Probe* probe = Find(echo->sequence);
    // The send time must be the one this series gave that number: an echo
    // of an earlier series, or a forged one, matches no probe.
    if (!probe || probe->roundTrip || Nanoseconds(probe->sent) != echo->sentNs)
        return false;
    const Clock::duration roundTrip = arrival - probe->sent;
    if (roundTrip < Clock::duration::zero() || roundTrip >= kEchoDeadline)
        return false;
    probe->roundTrip = roundTrip;
    if (arrivedAtNs > 0)
        probe->arrivedNs = arrivedAtNs;
    anyEcho = true;
    return true;
}

void LatencyProber::OnQueued(uint32_t sequence, int64_t queuedAtNs) {
    if (queuedAtNs <= 0)
        return;
    std::lock_guard hold(lock);
    if (Probe* probe = Find(sequence); probe && probe->queuedNs == 0)
        probe->queuedNs = queuedAtNs;
}

void LatencyProber::OnCaptured(const char* payload, int length, bool leaving,
                               int64_t capturedAtNs) {
    const auto seen =
        leaving ? DecodeLatencyProbe(payload, length) : DecodeLatencyEcho(payload, length);
    if (!seen || capturedAtNs <= 0)
        return;
    std::lock_guard hold(lock);
    Probe* probe = Find(seen->sequence);
    if (!probe || Nanoseconds(probe->sent) != seen->sentNs)
        return;
    int64_t& stamp = leaving ? probe->leftNs : probe->echoedNs;
    if (stamp == 0)
        stamp = capturedAtNs;
}

float LatencyProber::RoundTripMs(const Probe& probe, StampUse& used) {
    const int64_t fromNs = probe.queuedNs != 0 ? probe.queuedNs : probe.leftNs;
    const int64_t toNs = probe.arrivedNs != 0 ? probe.arrivedNs : probe.echoedNs;
    // Two stamps of one clock, in order; a realtime step between them, or a
    // missing one, leaves the send and the reading.
    if (fromNs == 0 || toNs <= fromNs) {
        ++used.fromSend;
        ++used.toReading;
        return Milliseconds(*probe.roundTrip);
    }
    ++(probe.queuedNs != 0 ? used.fromQueueEntry : used.fromCapture);
    ++(probe.arrivedNs != 0 ? used.toArrivalStamp : used.toCapture);
    return static_cast<float>(static_cast<double>(toNs - fromNs) / 1e6);
}

bool LatencyProber::AnyEcho() const {
    std::lock_guard hold(lock);
    return anyEcho;
}

LatencyProber::StampUse LatencyProber::StampsUsed() const {
    std::lock_guard hold(lock);
    return stampsUsed;
}

IdleLatency LatencyProber::CloseIdle() {
    std::lock_guard hold(lock);
    std::vector<float> roundTrips;
    for (uint32_t sequence = openFrom; sequence != nextSequence; ++sequence) {
        if (const Probe* probe = Find(sequence); probe && probe->roundTrip)
            roundTrips.push_back(RoundTripMs(*probe, stampsUsed));
    }
    Close(0, 0, Clock::time_point::max());
    IdleLatency idle;
    idle.medianMs = Quantile(roundTrips, 0.5);
    idle.p95Ms = Quantile(roundTrips, 0.95);
    return idle;
}

void LatencyProber::CloseSecond(int test, int second, Clock::time_point endsAt) {
    std::lock_guard hold(lock);
    Close(test, second, endsAt);
}

void LatencyProber::CloseUnrecorded(Clock::time_point endsAt) {
    std::lock_guard hold(lock);
    Close(0, 0, endsAt);
}

void LatencyProber::Close(int test, int second, Clock::time_point endsAt) {
    // Probes are sent in order of time: those of the span come first.
    uint32_t end = openFrom;
    while (end != nextSequence && probes[end - firstSequence].sent < endsAt)
        ++end;
    closed.push_back(Span{end, test, second});
    openFrom = end;
}

bool LatencyProber::SettledLocked(const Span& span, Clock::time_point now) const {
    for (uint32_t index = 0; index != span.end - firstSequence; ++index) {
        const Probe& probe = probes[index];
        if (!probe.roundTrip && now - probe.sent < kEchoDeadline)
            return false;
    }
    return true;
}

LatencyProber::Second LatencyProber::FiguresOfFront(const Span& span, Clock::time_point now) {
    std::vector<float> roundTrips;
    int lost = 0;
    for (uint32_t index = 0; index != span.end - firstSequence; ++index) {
        const Probe& probe = probes[index];
        if (probe.roundTrip)
            roundTrips.push_back(RoundTripMs(probe, stampsUsed));
        else if (now - probe.sent >= kEchoDeadline)
            ++lost;
    }
    Second figures;
    figures.test = span.test;
    figures.second = span.second;
    const int counted = static_cast<int>(roundTrips.size()) + lost;
    if (counted > 0)
        figures.probeLossPercent = static_cast<float>(100.0 * lost / counted);
    figures.medianMs = Quantile(roundTrips, 0.5);
    figures.p95Ms = Quantile(roundTrips, 0.95);
    return figures;
}

std::vector<LatencyProber::Second> LatencyProber::SettleLocked(Clock::time_point now,
                                                               bool everything) {
    std::vector<Second> settled;
    while (!closed.empty()) {
        const Span span = closed.front();
        // A span that records nothing is not waited for.
        if (!everything && span.test != 0 && !SettledLocked(span, now))
            break;
        if (span.test != 0)
            settled.push_back(FiguresOfFront(span, now));
        probes.erase(probes.begin(), probes.begin() + (span.end - firstSequence));
        firstSequence = span.end;
        closed.pop_front();
    }
    return settled;
}

std::vector<LatencyProber::Second> LatencyProber::Settle(Clock::time_point now) {
    std::lock_guard hold(lock);
    return SettleLocked(now, false);
}

std::vector<LatencyProber::Second> LatencyProber::SettleAll(Clock::time_point now) {
    std::lock_guard hold(lock);
    return SettleLocked(now, true);
}

std::optional<LatencyProber::Clock::time_point> LatencyProber::SettledBy() const {
    std::lock_guard hold(lock);
    std::optional<Clock::time_point> latest;
    uint32_t from = firstSequence;
    for (const Span& span : closed) {
        for (uint32_t sequence = from; sequence != span.end; ++sequence) {
            const Probe& probe = probes[sequence - firstSequence];
            if (span.test != 0 && !probe.roundTrip)
                latest = probe.sent + kEchoDeadline;
        }
        from = span.end;
    }
    return latest;
}
