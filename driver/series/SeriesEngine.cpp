// The series engine: its parts made and bound to each other, and a series
// started from the page's values.
#include "SeriesEngine.h"

#include <algorithm>
#include <mutex>

#include "protocol/LatencyProbe.h"
#include "protocol/LoadGenerator.h"
#include "toolkit/HostResolver.h"
#include "toolkit/TextNumbers.h"

namespace {
constexpr size_t kSecondsTextLength = 9;
}  // namespace

SeriesEngine::SeriesEngine(SeriesObserver& observer)
    : observer(observer),
      endpoints({
          .onNodeMessage = [this](const char* data,
                                  int length) { channel.OnNodeMessage(data, length); },
          .onNodeConnectionEnded = [this](StreamEnd how) { channel.OnNodeConnectionEnded(how); },
          .onDriverDatagram =
              [this](const char* data, int length, std::string fromAddress, uint16_t fromPort) {
                  OnDriverDatagram(data, length, fromAddress, fromPort);
              },
          .onDriverCapture =
              [this](const char* data, int length) {
                  tap.OnDriverCapture(data, length, CPacket::FrameScope());
              },
          .onDriverMeterReport =
              [this](int kind, float first, float second) {
                  sequencer.OnDriverMeterReport(kind, first, second);
              },
      }),
      channel(
          endpoints.StreamClient(),
          {
              .onControlMessage = [this](int tag) { return sequencer.OnNodeControlMessage(tag); },
              .onConnectionEnded = [this](bool stopLast) { sequencer.OnConnectionEnded(stopLast); },
          }),
      uploads(state, deliveryClock),
      latency(state, recorder, channel, endpoints, observer, meterPeriodMs),
      tap(endpoints.Meter(), latency.Prober()),
      sequencer(
          {state, recorder, uploads, latency, channel, tap, endpoints, observer, meterPeriodMs}) {}

SeriesEngine::~SeriesEngine() {
    {
        // A series that ended on a worker thread may still be inside its
        // stop steps, using the endpoints: let it finish. Idle from here on,
        // so no report or message acts any more.
        auto lock = state.LockOnceStopped();
        state.phase = SeriesState::Phase::Idle;
        ++state.generation;
    }
    latency.StopProbes();
    {
        std::lock_guard lock(state.generatorLock);
        endpoints.Generator().Stop(false);
    }
    // No part is released before every endpoint's thread has ended.
    endpoints.StopThreads();
}

bool SeriesEngine::Start(const SeriesSettings& settings) {
    const std::string& local = settings.client;
    const uint16_t port = settings.port;
    WaitForStop();  // a stop on a worker must not stop what this starts
    std::string address;
    uint64_t series = 0;
    if (!ConnectToNode(SeriesEndpoints::NodeAddresses(settings.node, settings.family, local), local,
                       port, address, series))
        return false;
    sequencer.Connected(series);
    sequencer.ResetCaptureDrops();

    ResetResults();
    {
        std::lock_guard generatorGuard(state.generatorLock);
        channel.ForgetAsked();
    }
    observer.OnTestCount(sequencer.SetTests(settings.tests));

    const auto seconds = static_cast<uint16_t>(
        ReadLeadingInteger(settings.secondsText.substr(0, kSecondsTextLength)));
    {
        std::lock_guard lock(state.seriesLock);
        state.testSeconds = seconds;
    }

    endpoints.StartMeter(local, meterPeriodMs.load());
    channel.SendLength(seconds);

    int first = 0;
    const unsigned idleMs = idlePhaseMs.load();
    {
        std::lock_guard lock(state.seriesLock);
        first = state.NextPendingLocked();
        latency.BeginSeriesLocked(series);
    }
    latency.ResetProber();
    if (first != 0) {
        // The probe loop sends the first test once the idle phase is over,
        // no sooner than the pause below would have.
        if (idleMs > 0)
            latency.StartProbes(series, local, address, port, idleMs);
        WorkerThread::Sleep(ControlChannel::kFirstMessagePauseMs);
        if (idleMs == 0 && IsSeriesCurrent(series))
            channel.SendTest(first);
        std::lock_guard lock(state.seriesLock);
        if (state.IsCurrentLocked(series))
            return true;
    }
    // No test ticked, or the node ended the series while it was starting.
    Stop();
    return false;
}

bool SeriesEngine::ConnectToNode(const std::vector<std::string>& addresses,
                                 const std::string& local, uint16_t port, std::string& address,
                                 uint64_t& series) {
    CClient& client = endpoints.StreamClient();
    const int ownTimeoutMs = client.GetConnectTimeout();
    for (size_t index = 0; index < addresses.size(); ++index) {
        const bool last = index + 1 == addresses.size();
        address = addresses[index];
        {
            std::lock_guard lock(state.seriesLock);
            state.nodeAddress = address;
            state.nodePort = port;
        }
        // The capture runs before the connection, so that its handshake
        // teaches the segment sizes; it selects this address's traffic.
        tap.SetPeers(local, address);
        if (!endpoints.StartSockets(local, address, port, observer))
            return false;
        series = sequencer.BeginSeries();
        channel.BeginSeries();
        // Bound to the Client IP, so that the node sees, and answers to,
        // the address that this side captures on. A name's next address is
        // tried after a shorter wait, as ssh does.
        if (!last)
            client.SetConnectTimeout(std::min(ownTimeoutMs, HostResolver::kAttemptTimeoutMs));
        const bool connected = client.Start(address, port, local);
        client.SetConnectTimeout(ownTimeoutMs);
        if (connected)
            return true;
        sequencer.AbandonStart(series);
        if (last)
            endpoints.FailStreamStart(observer);
        else
            endpoints.StopSockets();
    }
    return false;
}

void SeriesEngine::Stop() {
    sequencer.Stop();
}

void SeriesEngine::WaitForStop() {
    state.WaitForStop();
}

void SeriesEngine::ResetResults() {
    {
        std::lock_guard lock(state.seriesLock);
        recorder.Reset();
        uploads.Clear();
        state.currentTest = 0;
    }
    observer.OnTestCount(0);
    // The graph shown may be of a test that the new series has not reached
    // yet; it must not keep the last series' curves until then.
    observer.OnRedrawWanted();
}

int SeriesEngine::NextPendingTest() {
    std::lock_guard lock(state.seriesLock);
    return state.NextPendingLocked();
}

void SeriesEngine::OnNodeMessage(const char* data, int length) {
    channel.OnNodeMessage(data, length);
}

void SeriesEngine::OnNodeConnectionEnded(StreamEnd how) {
    channel.OnNodeConnectionEnded(how);
}

void SeriesEngine::OnMeterReport(int kind, float first, float second) {
    sequencer.OnDriverMeterReport(kind, first, second);
}

void SeriesEngine::OnCapture(const char* data, int length, CaptureScope scope) {
    tap.OnDriverCapture(data, length, scope);
}

void SeriesEngine::OnDatagram(const char* data, int length, const std::string& fromAddress,
                              uint16_t fromPort) {
    OnDriverDatagram(data, length, fromAddress, fromPort);
}

void SeriesEngine::OnDriverDatagram(const char* data, int length, const std::string& fromAddress,
                                    uint16_t fromPort) {
    if (length == LatencyProbe::kSize)
        latency.OnEcho(data, length, fromAddress, fromPort);
    else
        uploads.OnDatagram(data, length, fromAddress, fromPort);
}

void SeriesEngine::SelectGraph(int index) {
    recorder.selectedGraph = index;
}

void SeriesEngine::RecomputeAverages() {
    std::lock_guard lock(state.seriesLock);
    recorder.RecomputeAverages(state.testSeconds);
}

void SeriesEngine::SetResults(const TestResults& replacement, uint16_t seconds) {
    std::lock_guard lock(state.seriesLock);
    recorder.Replace(replacement);
    state.testSeconds = seconds;
    uploads.Clear();
}

TestResults SeriesEngine::Results() const {
    std::lock_guard lock(state.seriesLock);
    return recorder.Results();
}

std::vector<int64_t> SeriesEngine::SecondEndsNs(int test) const {
    std::lock_guard lock(state.seriesLock);
    return recorder.SecondEndsNs(test);
}

UploadDeliveryRecord SeriesEngine::Delivery(int test) const {
    std::lock_guard lock(state.seriesLock);
    return uploads.Delivery(test);
}

TestResult SeriesEngine::Record(int index) const {
    std::lock_guard lock(state.seriesLock);
    return recorder.RecordAt(index);
}

int SeriesEngine::CurrentTest() const {
    std::lock_guard lock(state.seriesLock);
    return state.currentTest;
}

std::vector<int> SeriesEngine::PendingTests() const {
    std::lock_guard lock(state.seriesLock);
    return state.pendingTests;
}

uint16_t SeriesEngine::TestSeconds() const {
    std::lock_guard lock(state.seriesLock);
    return state.testSeconds;
}

bool SeriesEngine::SeriesRunning() const {
    std::lock_guard lock(state.seriesLock);
    return state.RunningLocked();
}

bool SeriesEngine::IsSeriesCurrent(uint64_t series) const {
    return state.IsSeriesCurrent(series);
}

IdleLatency SeriesEngine::IdleLatencyFigures() const {
    return latency.IdleFigures();
}

bool SeriesEngine::IsStreamClientConnected() const {
    return endpoints.StreamClient().IsConnected();
}
bool SeriesEngine::IsCaptureRunning() const {
    return endpoints.Capture().IsRunning();
}
bool SeriesEngine::IsDatagramEndpointStarted() const {
    return endpoints.DatagramEndpoint().IsStarted();
}
bool SeriesEngine::IsMeterRunning() const {
    return endpoints.Meter().IsRunning();
}
bool SeriesEngine::IsGeneratorRunning() const {
    return endpoints.Generator().IsRunning();
}
