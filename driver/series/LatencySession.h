// Public within the driver's engine. The latency probes of one engine's
// series: the idle phase before the first test (whose end sends that
// test's message), a probe each tick of the probe loop, each recorded
// second's figures, and the end, which waits for a finished series' last
// echoes. The probes go from their own kernel-stamped socket, or, where it
// cannot be opened, from the datagram endpoint, timed by the capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "LatencyProber.h"
#include "ProbeLoop.h"
#include "ProbeSocket.h"
#include "SeriesObserver.h"

class ControlChannel;
class SeriesEndpoints;
class SeriesRecorder;
class SeriesState;

class LatencySession {
  public:
    LatencySession(SeriesState& state, SeriesRecorder& recorder, ControlChannel& channel,
                   SeriesEndpoints& endpoints, SeriesObserver& observer,
                   const std::atomic<unsigned>& meterPeriodMs)
        : state(state),
          recorder(recorder),
          channel(channel),
          endpoints(endpoints),
          observer(observer),
          meterPeriodMs(meterPeriodMs) {}
    LatencySession(const LatencySession&) = delete;
    LatencySession& operator=(const LatencySession&) = delete;

    // Start's thread, under the series lock: `series` has no figures yet.
    void BeginSeriesLocked(uint64_t series);
    // Start's thread: no probe of the last series counts any more.
    void ResetProber() { prober.Reset(); }
    // Start's thread: probes `address` for about `idleMs` with no load,
    // then sends the first test (no sooner than the first message's pause).
    void StartProbes(uint64_t series, const std::string& local, const std::string& address,
                     uint16_t port, unsigned idleMs);
    // No probe goes out any more.
    void StopProbes() { probeLoop.Stop(); }
    // The datagram endpoint's thread: a datagram of a probe's size.
    void OnEcho(const char* data, int length, const std::string& fromAddress, uint16_t fromPort,
                int64_t arrivedAtNs = 0);

    // Under the series lock: whether the seconds of `series` are recorded
    // (its idle phase had echoes).
    bool RecordsLocked(uint64_t series) const { return latencyRecorded && probedSeries == series; }
    // Under the series lock, at each meter report once the idle phase has
    // had echoes: the probes since the last report go with `second` of
    // `test` (0: the report recorded no sample), those sent from the
    // period's end (realtime ns) on with the next; returns the seconds
    // settled now.
    std::vector<LatencySecond> RecordLocked(int test, int second, int64_t periodEndNs);
    // The stop steps: no probe goes out any more; a finished series waits
    // for the echoes of its last seconds (never past their deadline), and
    // every second still open settles.
    void End(bool finished);

    IdleLatency IdleFigures() const;
    LatencyProber::StampUse StampsUsed() const { return prober.StampsUsed(); }
    // The capture's stamps of the probes go here.
    LatencyProber& Prober() { return prober; }

  private:
    // The probe loop's tick: the idle phase's end (when `idle` and its time
    // has come), then a probe; false ends the loop.
    bool ProbeTick(uint64_t series, const std::string& address, uint16_t port,
                   LatencyProber::Clock::time_point idleEnds, bool& idle);
    // Takes the idle figures and sends the first test; false when no echo
    // came (no more probes go out then).
    bool EndIdlePhase(uint64_t series);
    // When the idle phase of about `aboutMs` ends: just after the start of
    // the meter's period nearest to that.
    LatencyProber::Clock::time_point IdlePhaseEnd(unsigned aboutMs) const;
    // Probe loop, or the stop steps once it has ended: hands the probe
    // socket's stamps and echoes to the prober.
    void DrainProbeSocket();
    // Under the series lock: writes settled seconds into the records.
    std::vector<LatencySecond> ApplyLocked(const std::vector<LatencyProber::Second>& seconds);

    SeriesState& state;
    SeriesRecorder& recorder;
    ControlChannel& channel;
    SeriesEndpoints& endpoints;
    SeriesObserver& observer;
    const std::atomic<unsigned>& meterPeriodMs;

    LatencyProber prober;
    ProbeLoop probeLoop;
    // Used by the probe loop's thread and, once it has ended, by the stop
    // steps.
    ProbeSocket probeSocket;
    // Under the series lock: the idle figures, whether seconds are recorded
    // (the idle phase had echoes), and the series the probes belong to.
    IdleLatency idleLatency;
    bool latencyRecorded = false;
    uint64_t probedSeries = 0;
};
