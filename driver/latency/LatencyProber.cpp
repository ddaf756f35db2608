#include "LatencyProber.h"

#include <algorithm>
#include <cmath>

namespace {

uint64_t Nanoseconds(LatencyProber::Clock::time_point time) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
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
    idleClosed = false;
    answeredVersion = 0;
    stampsUsed = StampUse{};
}

LatencyDatagram LatencyProber::NextProbe(Clock::time_point now) {
    std::lock_guard hold(lock);
    const uint32_t sequence = nextSequence++;
    Probe probe;
    probe.sent = now;
    probe.version = VersionToSend(sequence);
    probes.push_back(probe);
    LatencyProbe wire;
    wire.sequence = sequence;
    wire.sentNs = Nanoseconds(now);
    wire.version = probe.version;
    return EncodeLatencyProbe(wire);
}

uint8_t LatencyProber::VersionToSend(uint32_t sequence) const {
    if (answeredVersion != 0)
        return answeredVersion;
    return sequence % 2 == 0 ? LatencyProbe::kVersion2 : LatencyProbe::kVersion1;
}

bool LatencyProber::Counts(const Probe& probe) const {
    return answeredVersion == 0 || probe.version == answeredVersion;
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
    // A node answers in the probe's own version.
    if (!probe || probe->roundTrip || Nanoseconds(probe->sent) != echo->sentNs ||
        probe->version != echo->version)
        return false;
    const Clock::duration roundTrip = arrival - probe->sent;
    if (roundTrip < Clock::duration::zero() || roundTrip >= kEchoDeadline)
        return false;
    probe->roundTrip = roundTrip;
    probe->turnaroundNs = echo->turnaroundNs;
    if (arrivedAtNs > 0)
        probe->arrivedNs = arrivedAtNs;
    anyEcho = true;
    if (answeredVersion == 0 && (echo->version == LatencyProbe::kVersion2 || idleClosed))
        answeredVersion = echo->version;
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
    int64_t spanNs = 0;
    if (fromNs == 0 || toNs <= fromNs) {
        ++used.fromSend;
        ++used.toReading;
        spanNs = std::chrono::duration_cast<std::chrono::nanoseconds>(*probe.roundTrip).count();
    } else {
        ++(probe.queuedNs != 0 ? used.fromQueueEntry : used.fromCapture);
        ++(probe.arrivedNs != 0 ? used.toArrivalStamp : used.toCapture);
        spanNs = toNs - fromNs;
    }
    if (probe.turnaroundNs != 0)
        ++used.lessTurnaround;
    // The node's turnaround lies within the span; one that does not (the
    // node's clock set forward meanwhile) leaves nothing.
    const int64_t pathNs = std::max<int64_t>(spanNs - probe.turnaroundNs, 0);
    return static_cast<float>(static_cast<double>(pathNs) / 1e6);
}

bool LatencyProber::AnyEcho() const {
    std::lock_guard hold(lock);
    return anyEcho;
}

uint8_t LatencyProber::AnsweredVersion() const {
    std::lock_guard hold(lock);
    return answeredVersion;
}

LatencyProber::StampUse LatencyProber::StampsUsed() const {
    std::lock_guard hold(lock);
    return stampsUsed;
}

IdleLatency LatencyProber::CloseIdle() {
    std::lock_guard hold(lock);
    // A node that answered only version 1 by now knows no other.
    idleClosed = true;
    if (answeredVersion == 0 && anyEcho)
        answeredVersion = LatencyProbe::kVersion1;
    std::vector<float> roundTrips;
    for (uint32_t sequence = openFrom; sequence != nextSequence; ++sequence) {
        if (const Probe* probe = Find(sequence); probe && probe->roundTrip && Counts(*probe))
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
        if (Counts(probe) && !probe.roundTrip && now - probe.sent < kEchoDeadline)
            return false;
    }
    return true;
}

LatencyProber::Second LatencyProber::FiguresOfFront(const Span& span, Clock::time_point now) {
    std::vector<float> roundTrips;
    int lost = 0;
    for (uint32_t index = 0; index != span.end - firstSequence; ++index) {
        const Probe& probe = probes[index];
        if (!Counts(probe))
            continue;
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
            if (span.test != 0 && !probe.roundTrip && Counts(probe))
                latest = probe.sent + kEchoDeadline;
        }
        from = span.end;
    }
    return latest;
}
