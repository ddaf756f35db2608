#include "SeriesSequencer.h"

#include <algorithm>
#include <mutex>

#include "CaptureTap.h"
#include "ControlChannel.h"
#include "LatencySession.h"
#include "RateSamples.h"
#include "SeriesEndpoints.h"
#include "SeriesRecorder.h"
#include "SeriesState.h"
#include "UploadDeliveries.h"
#include "protocol/DeliveryReport.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"

namespace {

constexpr unsigned kStopPauseMs = 500;
// After a test in which the node writes load into the connection, its echo
// of the next test is read only if nothing of that load is still on the way:
// a block with the echo glued to load is dropped, and a repeated test
// message would find the node's next run flooding the connection, so the
// echo would never come alone. The next test message therefore waits until
// the connection has been quiet this long (the node's run ends by itself one
// second after the test length).
constexpr int64_t kQuietBeforeNextMs = 300;
constexpr const char* kNoFlowRttText = "no flow RTT (the peers use no TCP timestamps)";

bool Ticked(const std::vector<int>& tests, int test) {
    return std::find(tests.begin(), tests.end(), test) != tests.end();
}

}  // namespace

uint64_t SeriesSequencer::BeginSeries() {
    SeriesState& state = parts.state;
    auto lock = state.LockOnceStopped();
    state.phase = SeriesState::Phase::Running;
    return ++state.generation;
}

void SeriesSequencer::AbandonStart(uint64_t series) {
    SeriesState& state = parts.state;
    std::lock_guard lock(state.seriesLock);
    if (state.generation == series) {
        state.phase = SeriesState::Phase::Idle;
        ++state.generation;
    }
}

void SeriesSequencer::Connected(uint64_t series) {
    SeriesState& state = parts.state;
    std::lock_guard lock(state.seriesLock);
    if (state.generation == series)
        state.connectedSeries = series;
}

int SeriesSequencer::SetTests(const std::vector<int>& ticked) {
    SeriesState& state = parts.state;
    std::lock_guard lock(state.seriesLock);
    state.pendingTests.clear();
    for (int test = kLastTestId; test >= kFirstTestId; --test) {
        if (Ticked(ticked, test))
            state.pendingTests.push_back(test);
    }
    return static_cast<int>(state.pendingTests.size());
}

void SeriesSequencer::Stop() {
    SeriesState& state = parts.state;
    std::optional<SeriesEnd> why;
    std::vector<UploadDelivery> settledUploads;
    uint64_t series = 0;
    {
        // Only a front-end's thread can find a stop in progress: the workers
        // stop a series only when they find it running.
        auto lock = state.LockOnceStopped();
        // A series that ended meanwhile (its last report, the node) already
        // told why; the steps below then only make sure all is stopped.
        if (state.RunningLocked()) {
            why = SeriesEnd::Stopped;
            if (EveryTestRanToItsEndLocked()) {
                // A stop that comes between the last sample and the report
                // that would end the series takes nothing from it.
                why = SeriesEnd::Finished;
                const int test = state.currentTest;
                if (IsReportedTest(test))
                    settledUploads = parts.uploads.Settle(test, parts.recorder.Record(test), true);
            }
        }
        series = state.generation;
        state.phase = SeriesState::Phase::Idle;
        ++state.generation;
        state.stopping = true;
    }
    for (const UploadDelivery& delivery : settledUploads)
        parts.observer.OnUploadDelivery(series, delivery);
    StopSeriesBody(why);
}

size_t SeriesSequencer::TakenPeriodsLocked(int test) const {
    // The upload samples of tests 4 and 6 settle after their period, so
    // those tests count the periods taken instead.
    if (IsReportedTest(test))
        return static_cast<size_t>(parts.uploads.SentPeriods());
    const TestResult& record = parts.recorder.RecordAt(test);
    const bool downloadOnly = test == TcpDownload || test == UdpDownload;
    return (downloadOnly ? record.download : record.upload).size();
}

bool SeriesSequencer::EveryTestRanToItsEndLocked() const {
    const SeriesState& state = parts.state;
    const int test = state.currentTest;
    return state.pendingTests.empty() && test >= kFirstTestId && test <= kLastTestId &&
           TakenPeriodsLocked(test) >= state.testSeconds;
}

void SeriesSequencer::StopSeriesBody(std::optional<SeriesEnd> why) {
    SeriesEndpoints& endpoints = parts.endpoints;
    {
        std::lock_guard lock(parts.state.generatorLock);
        endpoints.Generator().Stop(true);
    }
    parts.latency.End(why == SeriesEnd::Finished);
    endpoints.Capture().Stop();
    parts.channel.SendStop();
    endpoints.StreamClient().Stop();
    endpoints.DatagramEndpoint().Stop();
    CheckCaptureDrops();
    parts.observer.OnTestCount(0);
    if (why)
        parts.observer.OnSeriesEnded(*why);
    WorkerThread::Sleep(kStopPauseMs);
    endpoints.Meter().Stop(true);
    {
        // The last test's final seconds settle in the report that ends the
        // series, after the averages were last taken: the saved records and
        // the graph shown must hold them.
        std::lock_guard lock(parts.state.seriesLock);
        parts.recorder.RecomputeAverages(parts.state.testSeconds);
    }
    parts.observer.OnRedrawWanted();
    parts.state.EndStop();
}

void SeriesSequencer::CheckCaptureDrops() {
    const uint64_t drops = parts.endpoints.Capture().GetDropCount();
    uint64_t seen = captureDrops.load();
    while (drops > seen) {
        if (captureDrops.compare_exchange_weak(seen, drops)) {
            parts.observer.OnCaptureDrops(drops);
            return;
        }
    }
}

bool SeriesSequencer::OnNodeControlMessage(int value) {
    SeriesState& state = parts.state;
    uint64_t series = 0;
    {
        std::lock_guard lock(state.seriesLock);
        if (!state.RunningLocked())
            return false;
        if (value == kStopMessage) {
            state.BeginStopLocked();
        } else if (value == state.currentTest) {
            // The node answered a message sent again while its first echo
            // was on its way: the test runs already, and the pending ones
            // stay as they are.
            return true;
        } else {
            state.currentTest = value;
            if (!state.pendingTests.empty())
                state.pendingTests.pop_back();
            series = state.generation;
            parts.uploads.BeginTest(value, state.testSeconds);
            // The TCP load shares the connection with the messages, and the
            // echo that starts a test came on it: from here on, its TCP
            // timestamps time the load. Between tests it is nearly idle, and
            // a value sent into it is echoed only when the node next sends.
            parts.recorder.BeginTest();
            parts.tap.FollowTestFlow(IsStreamTest(value), state.nodeAddress, state.nodePort,
                                     series);
        }
    }
    if (value == kStopMessage) {
        StopSeriesBody(SeriesEnd::NodeStopped);
        return false;
    }
    parts.observer.OnTestStarted(series, value);
    if (DriverSends(value))
        StartGenerator(series, value);
    return true;
}

void SeriesSequencer::OnConnectionEnded(bool stopLast) {
    {
        std::lock_guard lock(parts.state.seriesLock);
        // Only the running series' connection can end here: Start joins the
        // receive thread of the one before.
        if (!parts.state.BeginStopLocked())
            return;
    }
    StopSeriesBody(stopLast ? SeriesEnd::NodeStopped : SeriesEnd::ConnectionClosed);
}

void SeriesSequencer::StartGenerator(uint64_t series, int test) {
    SeriesState& state = parts.state;
    std::lock_guard generatorGuard(state.generatorLock);
    std::string address;
    uint16_t port = 0;
    {
        std::lock_guard lock(state.seriesLock);
        if (!state.IsTestCurrentLocked(series, test))
            return;
        address = state.nodeAddress;
        port = state.nodePort;
    }
    if (IsStreamTest(test)) {
        parts.endpoints.Generator().Start(StreamMode, std::string(), 0);
    } else {
        parts.endpoints.Generator().Start(DatagramMode, address, port);
    }
}

void SeriesSequencer::EndTest(uint64_t series, int test, bool stopGenerator, int next) {
    SeriesState& state = parts.state;
    // Under the generator lock, so that an echo of the next test cannot
    // start its generator between the check and the actions below.
    std::lock_guard generatorGuard(state.generatorLock);
    {
        std::lock_guard lock(state.seriesLock);
        // The echo of the next test may have come since the report decided:
        // its generator must keep running and its message must not go again.
        if (!state.IsTestCurrentLocked(series, test))
            return;
    }
    if (stopGenerator)
        parts.endpoints.Generator().Stop(false);
    parts.channel.AskFor(next);
}

void SeriesSequencer::StopUploadWhileAwaiting(uint64_t series, int test) {
    SeriesState& state = parts.state;
    // Its own upload would still fill the path that the figures wait on.
    std::lock_guard generatorGuard(state.generatorLock);
    {
        std::lock_guard lock(state.seriesLock);
        if (!state.IsTestCurrentLocked(series, test))
            return;
    }
    LoadGenerator& generator = parts.endpoints.Generator();
    if (generator.IsRunning())
        generator.Stop(false);
}

void SeriesSequencer::OnDriverMeterReport(int kind, float first, float second) {
    if (kind != DataBytes)
        return;
    const Period period = TakePeriod(first, second);
    ReportOutcome outcome;
    outcome.statusUpload = ToSample(period.upKBps);
    {
        std::lock_guard lock(parts.state.seriesLock);
        if (!parts.state.RunningLocked())
            return;
        DecideReportLocked(period, outcome);
    }
    ActOnReport(period, outcome);
}

SeriesSequencer::Period SeriesSequencer::TakePeriod(float first, float second) {
    TrafficMeter& meter = parts.endpoints.Meter();
    Period period;
    period.downKBps = static_cast<float>(static_cast<double>(first) / 1000.0);
    period.upKBps = static_cast<float>(static_cast<double>(second) / 1000.0);
    period.uploadBytes = second;
    // The meter has opened the next period: the one reported ended a
    // period before the open one's end.
    period.endNs =
        meter.OpenPeriodEndNs() - static_cast<int64_t>(parts.meterPeriodMs.load()) * 1'000'000;
    period.flowRttMs = parts.tap.TakeFlowRttMs(period.endNs);
    // Taken here, inside the report: the meter closes the next period later.
    const TrafficMeter::OtherBytes otherBytes = meter.ClosedOtherBytes();
    period.otherDownload = BytesToSample(static_cast<double>(otherBytes.download));
    period.otherUpload = BytesToSample(static_cast<double>(otherBytes.upload));
    return period;
}

void SeriesSequencer::DecideReportLocked(const Period& period, ReportOutcome& outcome) {
    SeriesState& state = parts.state;
    outcome.series = state.generation;
    const int test = outcome.test = state.currentTest;
    int latencySecond = 0;  // the second this report recorded, if any
    if (state.connectedSeries == state.generation &&
        !parts.endpoints.StreamClient().IsConnected()) {
        // The node went away without a StopMessage (killed, its host gone):
        // nothing more can come, so the series ends as a stop.
        outcome.connectionLost = state.BeginStopLocked();
    } else if (test >= kFirstTestId && test <= kLastTestId) {
        TestResult& record = parts.recorder.Record(test);
        const bool reported = IsReportedTest(test);
        const size_t taken = TakenPeriodsLocked(test);
        if (taken >= state.testSeconds && reported)
            outcome.awaitFigures = parts.uploads.AwaitFigures(test, record, outcome.settledUploads);
        if (taken >= state.testSeconds && !outcome.awaitFigures) {
            outcome.ended = true;
            outcome.stopGenerator =
                test == TcpUpload || test == TcpUploadDownload || test == UdpUpload;
            outcome.next = state.NextPendingLocked();
            if (outcome.next == 0) {
                outcome.endSeries = state.BeginStopLocked();
            } else if (NodeSends(test) && IsStreamTest(test) &&
                       !parts.channel.QuietFor(kQuietBeforeNextMs)) {
                outcome.next = 0;  // asked again at the next report
            }
        } else if (!outcome.awaitFigures) {
            latencySecond = RecordSecondLocked(period, outcome);
        }
        if (reported)
            outcome.statusUpload = parts.uploads.StatusUpload(test, record, period.upKBps);
    }
    if (parts.latency.RecordsLocked(outcome.series))
        outcome.settledLatency = parts.latency.RecordLocked(test, latencySecond, period.endNs);
    if (!outcome.endSeries && !outcome.connectionLost)
        outcome.redraw = parts.recorder.RedrawAfterReport(test, state.testSeconds);
}

int SeriesSequencer::RecordSecondLocked(const Period& period, ReportOutcome& outcome) {
    const int test = outcome.test;
    TestResult& record = parts.recorder.Record(test);
    const bool reported = IsReportedTest(test);
    // Test 6's first second in both directions is the one after the
    // lead-in, in which its loads began.
    const bool leadIn = reported && !parts.uploads.TakePeriod(record, period.uploadBytes);
    if (NodeSends(test) && !leadIn)
        AppendSample(record, record.download, period.downKBps);
    if (reported) {
        outcome.settledUploads = parts.uploads.Settle(test, record, false);
    } else if (DriverSends(test)) {
        AppendSample(record, record.upload, period.upKBps);
    }
    int latencySecond = 0;
    if (!leadIn) {
        latencySecond = static_cast<int>(TakenPeriodsLocked(test));
        parts.recorder.NoteSecond(test, period.endNs, period.otherDownload, period.otherUpload);
    }
    if (IsStreamTest(test))
        outcome.flowRttUnavailable = parts.recorder.RecordFlowRtt(
            test, TakenPeriodsLocked(test), period.flowRttMs, parts.tap.FlowGivesNoRtt());
    return latencySecond;
}

void SeriesSequencer::ActOnReport(const Period& period, ReportOutcome& outcome) {
    SeriesObserver& observer = parts.observer;
    const uint64_t series = outcome.series;
    const int test = outcome.test;
    for (const UploadDelivery& delivery : outcome.settledUploads)
        observer.OnUploadDelivery(series, delivery);
    for (const LatencySecond& figures : outcome.settledLatency)
        observer.OnLatency(series, figures);
    if (outcome.flowRttUnavailable)
        observer.OnFlowRttUnavailable(series, test, kNoFlowRttText);
    if (outcome.connectionLost) {
        StopSeriesBody(SeriesEnd::ConnectionClosed);
        return;
    }
    if (outcome.endSeries) {
        if (outcome.stopGenerator) {
            std::lock_guard generatorGuard(parts.state.generatorLock);
            parts.endpoints.Generator().Stop(false);
        }
        StopSeriesBody(SeriesEnd::Finished);
        return;
    }
    CheckCaptureDrops();
    if (outcome.awaitFigures)
        StopUploadWhileAwaiting(series, test);
    if (outcome.ended) {
        observer.OnTestEnded(series, test);
        EndTest(series, test, outcome.stopGenerator, outcome.next);
    }
    if (outcome.redraw)
        observer.OnRedrawWanted();
    if (parts.endpoints.Meter().IsRunning()) {
        observer.OnOtherTraffic(series, test, period.otherDownload, period.otherUpload);
        observer.OnStatus(series, test, ToSample(period.downKBps), outcome.statusUpload);
    }
}
