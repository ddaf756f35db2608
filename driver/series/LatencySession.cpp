#include "LatencySession.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ControlChannel.h"
#include "SeriesEndpoints.h"
#include "SeriesRecorder.h"
#include "SeriesState.h"
#include "protocol/LatencyProbe.h"
#include "protocol/TestProtocol.h"

namespace {

constexpr const char* kNoEchoes = "no latency (the node gives no echoes)";
// How often the end of a finished series looks whether the last echoes
// have come.
constexpr auto kEchoPoll = std::chrono::milliseconds(5);

// The capture's clock (CLOCK_REALTIME), on which the meter's periods end.
int64_t RealtimeNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void LatencySession::BeginSeriesLocked(uint64_t series) {
    idleLatency = IdleLatency{};
    latencyRecorded = false;
    probedSeries = series;
}

void LatencySession::StartProbes(uint64_t series, const std::string& local,
                                 const std::string& address, uint16_t port, unsigned idleMs) {
    probeLoop.Stop();  // the socket is the loop's
    probeSocket.Open(local);
    const auto idleEnds = IdlePhaseEnd(std::max(idleMs, ControlChannel::kFirstMessagePauseMs));
    probeLoop.Start(LatencyProber::kInterval,
                    [this, series, address, port, idleEnds, idle = true]() mutable {
                        return ProbeTick(series, address, port, idleEnds, idle);
                    });
}

void LatencySession::OnEcho(const char* data, int length, const std::string& fromAddress,
                            uint16_t fromPort, int64_t arrivedAtNs) {
    const auto arrival = LatencyProber::Clock::now();
    {
        // Taken also while a finished series waits for its last echoes.
        std::lock_guard lock(state.seriesLock);
        if (!state.FromNodeLocked(fromAddress, fromPort))
            return;
    }
    prober.OnEcho(data, length, arrival, arrivedAtNs);
}

void LatencySession::DrainProbeSocket() {
    probeSocket.Drain(
        [this](uint32_t sequence, int64_t queuedAtNs) { prober.OnQueued(sequence, queuedAtNs); },
        [this](const char* data, int length, const std::string& fromAddress, uint16_t fromPort,
               int64_t arrivedAtNs) {
            if (length == LatencyProbe::kSize)
                OnEcho(data, length, fromAddress, fromPort, arrivedAtNs);
        });
}

bool LatencySession::ProbeTick(uint64_t series, const std::string& address, uint16_t port,
                               LatencyProber::Clock::time_point idleEnds, bool& idle) {
    if (!state.IsSeriesCurrent(series))
        return false;
    // The echoes come back to the probe socket, stamped by the kernel: read
    // once a tick, they lose nothing by waiting.
    DrainProbeSocket();
    if (idle && LatencyProber::Clock::now() >= idleEnds) {
        idle = false;
        if (!EndIdlePhase(series))
            return false;
    }
    const LatencyDatagram probe = prober.NextProbe(LatencyProber::Clock::now());
    if (!probeSocket.IsOpen())
        endpoints.DatagramEndpoint().SendTo(probe.data(), static_cast<int>(probe.size()), address,
                                            port);
    else
        probeSocket.Send(probe, address, port);
    return true;
}

LatencyProber::Clock::time_point LatencySession::IdlePhaseEnd(unsigned aboutMs) const {
    // The first test's message goes out just after one of the meter's
    // periods has begun. Its echo then opens the test early in a period, as
    // at any other phase on average; at the end of one, the test's first
    // recorded second would hold almost none of its load.
    constexpr int64_t kAfterPeriodStartNs = 20'000'000;
    const int64_t periodNs = static_cast<int64_t>(meterPeriodMs.load()) * 1'000'000;
    const auto steadyNow = LatencyProber::Clock::now();
    const int64_t realtimeNowNs = RealtimeNowNs();
    const int64_t wantedNs = realtimeNowNs + static_cast<int64_t>(aboutMs) * 1'000'000;
    const int64_t openEndNs = endpoints.Meter().OpenPeriodEndNs();
    if (periodNs <= 0 || openEndNs <= 0)
        return steadyNow + std::chrono::milliseconds(aboutMs);
    // The period start nearest to the wanted end; none where that would
    // move the end by more than half a second, or before the pause that
    // the first message has to wait anyway.
    constexpr int64_t kMostMovedNs = 500'000'000;
    const int64_t sinceOpenEndNs = wantedNs - openEndNs;
    const int64_t periods =
        (sinceOpenEndNs >= 0 ? sinceOpenEndNs + periodNs / 2 : sinceOpenEndNs - periodNs / 2) /
        periodNs;
    const int64_t startNs = openEndNs + periods * periodNs;
    const int64_t earliestNs =
        realtimeNowNs + static_cast<int64_t>(ControlChannel::kFirstMessagePauseMs) * 1'000'000;
    if (startNs < earliestNs || std::abs(startNs - wantedNs) > kMostMovedNs)
        return steadyNow + std::chrono::milliseconds(aboutMs);
    return steadyNow + std::chrono::nanoseconds(startNs - realtimeNowNs + kAfterPeriodStartNs);
}

bool LatencySession::EndIdlePhase(uint64_t series) {
    // An idle phase with no echo has no median: the node does not answer.
    const IdleLatency idle = prober.CloseIdle();
    const bool echoed = idle.medianMs.has_value();
    int first = 0;
    {
        std::lock_guard lock(state.seriesLock);
        if (!state.IsCurrentLocked(series))
            return false;
        idleLatency = idle;
        latencyRecorded = echoed;
        first = state.NextPendingLocked();
    }
    if (!echoed)
        observer.OnLatencyUnavailable(series, kNoEchoes);
    if (first != 0) {
        std::lock_guard generatorGuard(state.generatorLock);
        if (state.IsSeriesCurrent(series))
            channel.SendTest(first);
    }
    return echoed;
}

std::vector<LatencySecond> LatencySession::RecordLocked(int test, int second, int64_t periodEndNs) {
    // The period ended on the capture's clock (realtime) a little before
    // this report; the probes run on the steady clock. A report that comes
    // long after its period's end (a meter held up, or reports made by
    // hand) closes at its own time, as it always did.
    constexpr int64_t kReportLateAtMostNs = 500'000'000;
    const int64_t sinceEndNs = RealtimeNowNs() - periodEndNs;
    const auto endsAt = LatencyProber::Clock::now() -
                        std::chrono::nanoseconds(
                            sinceEndNs > 0 && sinceEndNs <= kReportLateAtMostNs ? sinceEndNs : 0);
    if (second > 0 && test >= kFirstTestId && test <= kLastTestId) {
        prober.CloseSecond(test, second, endsAt);
        recorder.GrownLatency(test, static_cast<size_t>(second));
    } else {
        prober.CloseUnrecorded(endsAt);
    }
    return ApplyLocked(prober.Settle(LatencyProber::Clock::now()));
}

std::vector<LatencySecond> LatencySession::ApplyLocked(
    const std::vector<LatencyProber::Second>& seconds) {
    std::vector<LatencySecond> applied;
    for (const LatencyProber::Second& second : seconds) {
        const auto index = static_cast<size_t>(second.second - 1);
        LatencyRecord& latency = recorder.GrownLatency(second.test, index + 1);
        latency.medianMs[index] = second.medianMs;
        latency.p95Ms[index] = second.p95Ms;
        latency.probeLossPercent[index] = second.probeLossPercent;
        LatencySecond figures;
        figures.test = second.test;
        figures.second = second.second;
        figures.medianMs = second.medianMs;
        figures.p95Ms = second.p95Ms;
        figures.probeLossPercent = second.probeLossPercent;
        if (index < latency.flowRttMs.size())
            figures.flowRttMs = latency.flowRttMs[index];
        figures.idle = idleLatency;
        applied.push_back(figures);
    }
    return applied;
}

void LatencySession::End(bool finished) {
    probeLoop.Stop();
    uint64_t series = 0;
    {
        std::lock_guard lock(state.seriesLock);
        if (!latencyRecorded) {
            probeSocket.Close();
            return;
        }
        series = probedSeries;
    }
    // The last second was recorded a meter period before the series ended:
    // its echoes are back unless one was lost, which is waited for only
    // until its deadline.
    while (finished) {
        DrainProbeSocket();
        const auto settledBy = prober.SettledBy();
        const auto now = LatencyProber::Clock::now();
        if (!settledBy || now >= *settledBy)
            break;
        std::this_thread::sleep_for(
            std::min<LatencyProber::Clock::duration>(*settledBy - now, kEchoPoll));
    }
    DrainProbeSocket();
    probeSocket.Close();
    std::vector<LatencySecond> settled;
    {
        std::lock_guard lock(state.seriesLock);
        latencyRecorded = false;
        prober.CloseUnrecorded();
        settled = ApplyLocked(prober.SettleAll(LatencyProber::Clock::now()));
    }
    for (const LatencySecond& figures : settled)
        observer.OnLatency(series, figures);
}

IdleLatency LatencySession::IdleFigures() const {
    std::lock_guard lock(state.seriesLock);
    return idleLatency;
}
