// The test sequencer: runs a series of tests against a node, records one
// sample per second and direction, and ends the series.
#include "SeriesEngine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "ResultGraph.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LatencyProbe.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/TextNumbers.h"

std::atomic<SeriesEngine*> theSeriesEngine{nullptr};

namespace {
constexpr const char* kAveragesName = "Test Averages";
constexpr unsigned kStopPauseMs = 500;
constexpr size_t kSecondsTextLength = 9;
// The node reads each receive as one message. Sent back to back right after
// the connection is made, the length and the first test message reach the
// node's new receive thread as one block, which it drops, and the series
// would wait for an echo that never comes. A pause keeps them apart.
constexpr unsigned kFirstMessagePauseMs = 200;
// After a test in which the node writes load into the connection, its echo
// of the next test is read only if nothing of that load is still on the way:
// a block with the echo glued to load is dropped, and a repeated test
// message would find the node's next run flooding the connection, so the
// echo would never come alone. The next test message therefore waits until
// the connection has been quiet this long (the node's run ends by itself one
// second after the test length).
constexpr int64_t kQuietBeforeNextMs = 300;
constexpr const char* kNoEchoes = "no latency (the node gives no echoes)";
// How often the end of a finished series looks whether the last echoes
// have come.
constexpr auto kEchoPoll = std::chrono::milliseconds(5);
constexpr const char* kNoFlowRttText = "no flow RTT (the peers use no TCP timestamps)";

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A rate in KB/s: the float value truncated toward zero.
int32_t ToSample(float value) {
    if (!(value == value))
        return 0;  // NaN
    if (value >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void Append(TestResult& record, std::vector<int32_t>& samples, float value) {
    samples.push_back(ToSample(value));
    record.max = LargestSample(record);
}

// Bytes of one period in KB/s, as the samples hold them.
int32_t BytesToSample(double bytes) {
    return ToSample(static_cast<float>(bytes / 1000.0));
}

// Gives the probes' lists room for `seconds`, with no figure in the new ones.
void GrowLatency(LatencyRecord& latency, size_t seconds) {
    for (auto* figures : {&latency.medianMs, &latency.p95Ms, &latency.probeLossPercent}) {
        if (figures->size() < seconds)
            figures->resize(seconds);
    }
}

// The capture's clock (CLOCK_REALTIME), on which the meter's periods end.
int64_t RealtimeNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Ticked(const std::vector<int>& tests, int test) {
    return std::find(tests.begin(), tests.end(), test) != tests.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Callbacks: plain functions that reach the engine through theSeriesEngine.

void OnNodeMessage(const char* data, int length) {
    if (SeriesEngine* engine = theSeriesEngine.load())
        engine->OnNodeMessage(data, length);
}

void OnNodeConnectionEnded(StreamEnd how) {
    if (SeriesEngine* engine = theSeriesEngine.load())
        engine->OnNodeConnectionEnded(how);
}

void OnDriverDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort) {
    if (SeriesEngine* engine = theSeriesEngine.load())
        engine->OnDatagram(data, length, fromAddress, fromPort);
}

void OnDriverCapture(const char* data, int length) {
    if (SeriesEngine* engine = theSeriesEngine.load())
        engine->OnCapture(data, length, CPacket::FrameScope());
}

void OnDriverMeterReport(int kind, float first, float second) {
    if (SeriesEngine* engine = theSeriesEngine.load())
        engine->OnMeterReport(kind, first, second);
}

// ---------------------------------------------------------------------------

SeriesEngine::SeriesEngine(SeriesObserver& observer) : observer(observer) {
    TrafficFilter filter;
    filter.AddAddressRule("*.*.*.*", 1);
    filter.AddPortRule(0, 1);
    trafficFilters.push_back(filter);

    streamClient = std::make_unique<CClient>(&::OnNodeMessage, &::OnNodeConnectionEnded);
    datagramEndpoint = std::make_unique<CClientUDP>(&::OnDriverDatagram);
    capture = std::make_unique<CPacket>(&::OnDriverCapture);
    meter = std::make_unique<TrafficMeter>(&::OnDriverMeterReport);
    meter->selectedFilter = 0;
    generator = std::make_unique<LoadGenerator>(*streamClient, *datagramEndpoint);
    for (int index = 0; index < kResultCount; ++index)
        results[index].name = index == 0 ? kAveragesName : TestTitle(index);
    theSeriesEngine = this;
}

SeriesEngine::~SeriesEngine() {
    {
        // A series that ended on a worker thread may still be inside its
        // stop steps, using the endpoints released below: let it finish.
        // Idle from here on, so no report or message acts any more.
        std::unique_lock lock(seriesLock);
        stopDone.wait(lock, [this] { return !stopping; });
        state = SeriesState::Idle;
        ++generation;
    }
    probeLoop.Stop();
    {
        std::lock_guard lock(generatorLock);
        generator->Stop(false);
    }
    // Every thread that calls back into the engine ends while all endpoints
    // still exist: a report or a message under way finishes against them.
    streamClient->Stop();
    meter->Stop(true);
    capture->Stop();
    datagramEndpoint->Stop();

    // The generator first: its thread sends through the two endpoints.
    generator.reset();
    streamClient.reset();
    capture.reset();
    meter.reset();
    datagramEndpoint.reset();
    trafficFilters.clear();
    SeriesEngine* self = this;
    theSeriesEngine.compare_exchange_strong(self, nullptr);
}

bool SeriesEngine::Start(const SeriesSettings& settings) {
    const std::string& node = settings.node;
    const std::string& local = settings.client;
    const uint16_t port = settings.port;
    WaitForStop();  // a stop on a worker must not stop what this starts
    const std::string address = IsDottedQuad(node) ? node : lookupSocket.HostToAddress(node);
    {
        std::lock_guard lock(seriesLock);
        nodeAddress = address;
        nodePort = port;
    }

    captureAddress = inet_addr(local.c_str());
    probedNodeAddress = inet_addr(address.c_str());
    // The test is the traffic between this host's address and the node's;
    // whatever else the interface carries is counted apart.
    capture->SetTestPeers({address});
    if (!capture->Start(local, 0)) {
        observer.OnStartFailed("CPacket::Error", capture->GetError());
        return false;
    }
    if (!datagramEndpoint->Start(local, port)) {
        observer.OnStartFailed("CClientUDP::Error", datagramEndpoint->GetError());
        capture->Stop();
        return false;
    }

    // Running from the connection on, so that a message the node sends at
    // once (its StopMessage) is acted upon.
    uint64_t series = 0;
    {
        std::unique_lock lock(seriesLock);
        stopDone.wait(lock, [this] { return !stopping; });
        state = SeriesState::Running;
        series = ++generation;
    }
    // Bound to the Client IP, so that the node sees, and answers to, the
    // address that this side captures on.
    blockEndedWithStop = false;
    if (!streamClient->Start(address, port, local)) {
        {
            std::lock_guard lock(seriesLock);
            if (generation == series) {
                state = SeriesState::Idle;
                ++generation;
            }
        }
        observer.OnStartFailed("CClient::Error", streamClient->GetError());
        datagramEndpoint->Stop();
        capture->Stop();
        return false;
    }
    {
        std::lock_guard lock(seriesLock);
        if (generation == series)
            connectedSeries = series;
    }
    captureDrops = 0;

    ResetResults();
    {
        std::lock_guard generatorGuard(generatorLock);
        askedTest = 0;
    }
    int count = 0;
    {
        std::lock_guard lock(seriesLock);
        pendingTests.clear();
        for (int test = kLastTestId; test >= kFirstTestId; --test) {
            if (Ticked(settings.tests, test))
                pendingTests.push_back(test);
        }
        count = static_cast<int>(pendingTests.size());
    }
    observer.OnTestCount(count);

    const auto seconds = static_cast<uint16_t>(
        ReadLeadingInteger(settings.secondsText.substr(0, kSecondsTextLength)));
    {
        std::lock_guard lock(seriesLock);
        testSeconds = seconds;
    }

    trafficFilters.front().SetLocalAddress(local);
    meter->Start(meterPeriodMs.load(), trafficFilters);

    lastStreamBlockMs = NowMs();
    const auto lengthMessage = MakeLengthMessage(seconds);
    streamClient->Send(lengthMessage.data(), static_cast<int>(lengthMessage.size()));

    int first = 0;
    const unsigned idleMs = idlePhaseMs.load();
    {
        std::lock_guard lock(seriesLock);
        if (!pendingTests.empty())
            first = pendingTests.back();
        idleLatency = IdleLatency{};
        latencyRecorded = false;
        probedSeries = series;
    }
    prober.Reset();
    if (first != 0) {
        if (idleMs > 0) {
            probeLoop.Stop();  // the socket is the loop's
            probeSocket.Open(local);
            // The probe loop sends the first test once the idle phase is
            // over, no sooner than the pause below would have.
            const auto idleEnds = IdlePhaseEnd(std::max(idleMs, kFirstMessagePauseMs));
            probeLoop.Start(LatencyProber::kInterval,
                            [this, series, address, port, idleEnds, idle = true]() mutable {
                                return ProbeTick(series, address, port, idleEnds, idle);
                            });
        }
        WorkerThread::Sleep(kFirstMessagePauseMs);
        if (idleMs == 0 && IsSeriesCurrent(series)) {
            const auto message = static_cast<uint8_t>(first);
            streamClient->Send(&message, 1);
        }
        std::lock_guard lock(seriesLock);
        if (state == SeriesState::Running && generation == series)
            return true;
    }
    // No test ticked, or the node ended the series while it was starting.
    Stop();
    return false;
}

void SeriesEngine::Stop() {
    std::optional<SeriesEnd> why;
    std::vector<UploadDelivery> settledUploads;
    uint64_t series = 0;
    {
        std::unique_lock lock(seriesLock);
        // Only a front-end's thread can find a stop in progress: the workers
        // stop a series only when they find it running.
        stopDone.wait(lock, [this] { return !stopping; });
        // A series that ended meanwhile (its last report, the node) already
        // told why; the steps below then only make sure all is stopped.
        if (state == SeriesState::Running) {
            why = SeriesEnd::Stopped;
            if (EveryTestRanToItsEndLocked()) {
                // A stop that comes between the last sample and the report
                // that would end the series takes nothing from it.
                why = SeriesEnd::Finished;
                if (IsReportedTest(currentTest))
                    settledUploads = SettleUploadLocked(currentTest, true);
            }
        }
        series = generation;
        state = SeriesState::Idle;
        ++generation;
        stopping = true;
    }
    for (const UploadDelivery& delivery : settledUploads)
        observer.OnUploadDelivery(series, delivery);
    StopSeriesBody(why);
}

size_t SeriesEngine::TakenPeriodsLocked(int test) const {
    // The upload samples of tests 4 and 6 settle after their period, so
    // those tests count the periods taken instead.
    if (IsReportedTest(test))
        return static_cast<size_t>(ledger.SentPeriods());
    const TestResult& record = results[test];
    const bool downloadOnly = test == TcpDownload || test == UdpDownload;
    return (downloadOnly ? record.download : record.upload).size();
}

bool SeriesEngine::EveryTestRanToItsEndLocked() const {
    return pendingTests.empty() && currentTest >= kFirstTestId && currentTest <= kLastTestId &&
           TakenPeriodsLocked(currentTest) >= testSeconds;
}

void SeriesEngine::WaitForStop() {
    std::unique_lock lock(seriesLock);
    stopDone.wait(lock, [this] { return !stopping; });
}

bool SeriesEngine::BeginStopLocked() {
    if (state != SeriesState::Running)
        return false;
    state = SeriesState::Idle;
    ++generation;
    stopping = true;
    return true;
}

void SeriesEngine::StopSeriesBody(std::optional<SeriesEnd> why) {
    {
        std::lock_guard lock(generatorLock);
        generator->Stop(true);
    }
    EndLatency(why == SeriesEnd::Finished);
    capture->Stop();
    const uint8_t stop = kStopMessage;
    streamClient->Send(&stop, 1);
    streamClient->Stop();
    datagramEndpoint->Stop();
    CheckCaptureDrops();
    observer.OnTestCount(0);
    if (why)
        observer.OnSeriesEnded(*why);
    WorkerThread::Sleep(kStopPauseMs);
    meter->Stop(true);
    // The last test's final seconds settle in the report that ends the
    // series, after the averages were last taken: the saved records and the
    // graph shown must hold them.
    RecomputeAverages();
    observer.OnRedrawWanted();
    // Notified under the lock: a waiting destructor may destroy the
    // condition variable as soon as it sees the stop finished.
    std::lock_guard lock(seriesLock);
    stopping = false;
    stopDone.notify_all();
}

void SeriesEngine::CheckCaptureDrops() {
    const uint64_t drops = capture->GetDropCount();
    uint64_t seen = captureDrops.load();
    while (drops > seen) {
        if (captureDrops.compare_exchange_weak(seen, drops)) {
            observer.OnCaptureDrops(drops);
            return;
        }
    }
}

void SeriesEngine::ResetResults() {
    {
        std::lock_guard lock(seriesLock);
        for (int index = 0; index < kResultCount; ++index) {
            results[index] = TestResult{};
            results[index].name = index == 0 ? kAveragesName : TestTitle(index);
            deliveries[index] = UploadDeliveryRecord{};
            secondEndsNs[index].clear();
        }
        currentTest = 0;
    }
    observer.OnTestCount(0);
    // The graph shown may be of a test that the new series has not reached
    // yet; it must not keep the last series' curves until then.
    observer.OnRedrawWanted();
}

int SeriesEngine::NextPendingTest() {
    std::lock_guard lock(seriesLock);
    return pendingTests.empty() ? 0 : pendingTests.back();
}

void SeriesEngine::OnNodeMessage(const char* data, int length) {
    lastStreamBlockMs = NowMs();
    blockEndedWithStop.store(length > 1 && static_cast<uint8_t>(data[length - 1]) == kStopMessage,
                             std::memory_order_relaxed);
    for (const ControlMessage& message : nodeMessages.Read(data, length)) {
        if (!OnNodeControlMessage(message.tag))
            return;
    }
}

bool SeriesEngine::OnNodeControlMessage(int value) {
    uint64_t series = 0;
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running)
            return false;
        if (value == kStopMessage) {
            BeginStopLocked();
        } else if (value == currentTest) {
            // The node answered a message sent again while its first echo
            // was on its way: the test runs already, and the pending ones
            // stay as they are.
            return true;
        } else {
            currentTest = value;
            if (!pendingTests.empty())
                pendingTests.pop_back();
            series = generation;
            // The node begins its reports as it echoes; any of the test
            // before that still arrive are not of this test.
            ledger.Begin(value, testSeconds, deliveryClock());
            figureWaits = 0;
            deliveries[value] = UploadDeliveryRecord{};
            // The TCP load shares the connection with the messages, and the
            // echo that starts a test came on it: from here on, its TCP
            // timestamps time the load. Between tests it is nearly idle, and
            // a value sent into it is echoed only when the node next sends.
            flowRttUnavailableTold = false;
            // One connection per series: where its segments enter this
            // host's stack carries over from test to test.
            if (IsStreamTest(value))
                flowRtt.Follow(captureAddress, inet_addr(nodeAddress.c_str()), nodePort, series);
            else
                flowRtt.StopFollowing();
        }
    }
    if (value == kStopMessage) {
        StopSeriesBody(SeriesEnd::NodeStopped);
        return false;
    }
    observer.OnTestStarted(series, value);
    if (DriverSends(value))
        StartGenerator(series, value);
    return true;
}

void SeriesEngine::OnNodeConnectionEnded(StreamEnd how) {
    // A node that stops sends its StopMessage last and then closes. A driver
    // slower to read than the node's pause after its TCP load takes that
    // byte glued to the end of the load. Behind load bytes (IsLoadByte) it
    // is read as a message; behind load of a node whose load bytes cover
    // every value the block is not read at all, and the end right behind it
    // is what shows it was one. Load bytes are never 0, so a node killed in
    // the middle of its load does not read as stopped. A peer that fell
    // silent sent nothing last.
    const bool stopLast =
        how != StreamEnd::Silent && blockEndedWithStop.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(seriesLock);
        // Only the running series' connection can end here: Start joins the
        // receive thread of the one before.
        if (!BeginStopLocked())
            return;
    }
    StopSeriesBody(stopLast ? SeriesEnd::NodeStopped : SeriesEnd::ConnectionClosed);
}

void SeriesEngine::StartGenerator(uint64_t series, int test) {
    std::lock_guard generatorGuard(generatorLock);
    std::string address;
    uint16_t port = 0;
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running || generation != series || currentTest != test)
            return;
        address = nodeAddress;
        port = nodePort;
    }
    if (IsStreamTest(test)) {
        generator->Start(StreamMode, std::string(), 0);
    } else {
        generator->Start(DatagramMode, address, port);
    }
}

void SeriesEngine::EndTest(uint64_t series, int test, bool stopGenerator, int next) {
    // Under the generator lock, so that an echo of the next test cannot
    // start its generator between the check and the actions below.
    std::lock_guard generatorGuard(generatorLock);
    {
        std::lock_guard lock(seriesLock);
        // The echo of the next test may have come since the report decided:
        // its generator must keep running and its message must not go again.
        if (state != SeriesState::Running || generation != series || currentTest != test)
            return;
    }
    if (stopGenerator)
        generator->Stop(false);
    // Each report asks again while the echo has not come, but only once the
    // last test's load sent before the message has been taken in (the
    // message itself may wait for a delayed acknowledgement): until then
    // the message waits behind that load, and a copy would reach the node
    // after it has started the test, which would start it again.
    constexpr int kOneMessage = 1;
    if (next != 0 && (askedTest != next || streamClient->PendingSendBytes() <= kOneMessage)) {
        const auto message = static_cast<uint8_t>(next);
        streamClient->Send(&message, 1);
        askedTest = next;
    }
}

void SeriesEngine::OnCapture(const char* data, int length, CaptureScope scope) {
    const int64_t capturedAtNs = CPacket::FrameTimeNs();
    if (scope != CaptureScope::Test) {
        meter->CountDatagram(data, length, capturedAtNs, scope);
        return;
    }
    // Ahead of the meter: a round trip echoed before a period's end is in
    // once the meter's report, which waits until the capture has handed
    // over a datagram stamped past that end, takes the period's median.
    if (length >= 40) {
        uint32_t source;
        std::memcpy(&source, data + 12, sizeof source);
        flowRtt.OnDatagram(data, length, capturedAtNs,
                           source == captureAddress.load(std::memory_order_relaxed));
    }
    // The probes and their echoes, to time them by the kernel's stamps: a
    // datagram of their size with a plain header, between this host and
    // the node.
    constexpr uint8_t kUdpProtocol = 17;
    constexpr int kHeaders = LatencyProbe::kIpBytes - LatencyProbe::kSize;
    if (length == LatencyProbe::kIpBytes && static_cast<uint8_t>(data[0]) == 0x45 &&
        static_cast<uint8_t>(data[9]) == kUdpProtocol) {
        uint32_t source, destination;
        std::memcpy(&source, data + 12, sizeof source);
        std::memcpy(&destination, data + 16, sizeof destination);
        const uint32_t node = probedNodeAddress.load(std::memory_order_relaxed);
        const uint32_t own = captureAddress.load(std::memory_order_relaxed);
        if ((source == own && destination == node) || (source == node && destination == own))
            prober.OnCaptured(data + kHeaders, LatencyProbe::kSize, source == own, capturedAtNs);
    }
    meter->CountDatagram(data, length, capturedAtNs);
}

bool SeriesEngine::StreamQuietFor(int64_t milliseconds) const {
    return NowMs() - lastStreamBlockMs.load() >= milliseconds;
}

void SeriesEngine::OnMeterReport(int kind, float first, float second) {
    if (kind != DataBytes)
        return;
    const auto down = static_cast<float>(static_cast<double>(first) / 1000.0);
    const auto up = static_cast<float>(static_cast<double>(second) / 1000.0);
    // The meter has opened the next period: the one reported ended a
    // period before the open one's end.
    const int64_t periodEndNs =
        meter->OpenPeriodEndNs() - static_cast<int64_t>(meterPeriodMs.load()) * 1'000'000;
    const std::optional<float> flowRttMs = flowRtt.TakeMedianMs(periodEndNs);
    bool flowRttUnavailable = false;
    // Taken here, inside the report: the meter closes the next period later.
    const TrafficMeter::OtherBytes otherBytes = meter->ClosedOtherBytes();
    const int32_t otherDownload = BytesToSample(static_cast<double>(otherBytes.download));
    const int32_t otherUpload = BytesToSample(static_cast<double>(otherBytes.upload));

    uint64_t series = 0;
    int test = 0;
    int next = 0;
    bool ended = false;
    bool stopGenerator = false;
    bool awaitFigures = false;
    bool endSeries = false;
    bool connectionLost = false;
    bool redraw = false;
    std::vector<UploadDelivery> settledUploads;
    std::vector<LatencySecond> settledLatency;
    int latencySecond = 0;  // the second this report recorded, if any
    int32_t statusUpload = ToSample(up);
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running)
            return;
        series = generation;
        test = currentTest;
        if (connectedSeries == generation && !streamClient->IsConnected()) {
            // The node went away without a StopMessage (killed, its host
            // gone): nothing more can come, so the series ends as a stop.
            connectionLost = BeginStopLocked();
        } else if (test >= kFirstTestId && test <= kLastTestId) {
            TestResult& record = results[test];
            const bool reported = IsReportedTest(test);
            const size_t taken = TakenPeriodsLocked(test);
            if (taken >= testSeconds && reported)
                awaitFigures = AwaitFiguresLocked(test, settledUploads);
            if (taken >= testSeconds && !awaitFigures) {
                ended = true;
                stopGenerator = test == TcpUpload || test == TcpUploadDownload || test == UdpUpload;
                next = pendingTests.empty() ? 0 : pendingTests.back();
                if (next == 0) {
                    endSeries = BeginStopLocked();
                } else if (NodeSends(test) && IsStreamTest(test) &&
                           !StreamQuietFor(kQuietBeforeNextMs)) {
                    next = 0;  // asked again at the next report
                }
            } else if (!awaitFigures) {
                // Test 6's first second in both directions is the one after
                // the lead-in, in which its loads began.
                const bool leadIn = reported && !TakeUploadPeriod(record, second);
                if (NodeSends(test) && !leadIn)
                    Append(record, record.download, down);
                if (reported) {
                    settledUploads = SettleUploadLocked(test, false);
                } else if (DriverSends(test)) {
                    Append(record, record.upload, up);
                }
                if (!leadIn) {
                    latencySecond = static_cast<int>(TakenPeriodsLocked(test));
                    secondEndsNs[test].push_back(periodEndNs);
                    record.otherTraffic.download.push_back(otherDownload);
                    record.otherTraffic.upload.push_back(otherUpload);
                }
                if (IsStreamTest(test))
                    flowRttUnavailable =
                        RecordFlowRttLocked(record, TakenPeriodsLocked(test), flowRttMs);
            }
            if (reported)
                statusUpload = UploadStatusLocked(test, up);
        }
        if (latencyRecorded && probedSeries == series)
            settledLatency = RecordLatencyLocked(test, latencySecond, periodEndNs);
        if (!endSeries && !connectionLost) {
            const int selected = selectedGraph.load();
            if (selected == currentTest) {
                redraw = true;
            } else if (selected == 0) {
                ComputeAverages(results, testSeconds);
                redraw = true;
            }
        }
    }

    for (const UploadDelivery& delivery : settledUploads)
        observer.OnUploadDelivery(series, delivery);
    for (const LatencySecond& figures : settledLatency)
        observer.OnLatency(series, figures);
    if (flowRttUnavailable)
        observer.OnFlowRttUnavailable(series, test, kNoFlowRttText);
    if (connectionLost) {
        StopSeriesBody(SeriesEnd::ConnectionClosed);
        return;
    }
    if (endSeries) {
        if (stopGenerator) {
            std::lock_guard generatorGuard(generatorLock);
            generator->Stop(false);
        }
        StopSeriesBody(SeriesEnd::Finished);
        return;
    }
    CheckCaptureDrops();
    if (awaitFigures)
        StopUploadWhileAwaiting(series, test);
    if (ended) {
        observer.OnTestEnded(series, test);
        EndTest(series, test, stopGenerator, next);
    }
    if (redraw)
        observer.OnRedrawWanted();
    if (meter->IsRunning()) {
        observer.OnOtherTraffic(series, test, otherDownload, otherUpload);
        observer.OnStatus(series, test, ToSample(down), statusUpload);
    }
}

void SeriesEngine::OnDatagram(const char* data, int length, const std::string& fromAddress,
                              uint16_t fromPort) {
    if (length == LatencyProbe::kSize) {
        OnEcho(data, length, fromAddress, fromPort);
        return;
    }
    const auto arrival = deliveryClock();
    // Test load of the download tests comes here by the thousand each
    // second; only a report's size is worth a look.
    if (!IsDeliveryReportSize(length))
        return;
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running || fromAddress != nodeAddress || fromPort != nodePort)
            return;
    }
    ledger.OnDatagram(data, length, arrival);
}

void SeriesEngine::OnEcho(const char* data, int length, const std::string& fromAddress,
                          uint16_t fromPort, int64_t arrivedAtNs) {
    const auto arrival = LatencyProber::Clock::now();
    {
        // Taken also while a finished series waits for its last echoes.
        std::lock_guard lock(seriesLock);
        if (fromAddress != nodeAddress || fromPort != nodePort)
            return;
    }
    prober.OnEcho(data, length, arrival, arrivedAtNs);
}

void SeriesEngine::DrainProbeSocket() {
    probeSocket.Drain(
        [this](uint32_t sequence, int64_t queuedAtNs) { prober.OnQueued(sequence, queuedAtNs); },
        [this](const char* data, int length, const std::string& fromAddress, uint16_t fromPort,
               int64_t arrivedAtNs) {
            if (length == LatencyProbe::kSize)
                OnEcho(data, length, fromAddress, fromPort, arrivedAtNs);
        });
}

bool SeriesEngine::ProbeTick(uint64_t series, const std::string& address, uint16_t port,
                             LatencyProber::Clock::time_point idleEnds, bool& idle) {
    if (!IsSeriesCurrent(series))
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
        datagramEndpoint->SendTo(probe.data(), static_cast<int>(probe.size()), address, port);
    else
        probeSocket.Send(probe, address, port);
    return true;
}

LatencyProber::Clock::time_point SeriesEngine::IdlePhaseEnd(unsigned aboutMs) const {
    // The first test's message goes out just after one of the meter's
    // periods has begun. Its echo then opens the test early in a period, as
    // at any other phase on average; at the end of one, the test's first
    // recorded second would hold almost none of its load.
    constexpr int64_t kAfterPeriodStartNs = 20'000'000;
    const int64_t periodNs = static_cast<int64_t>(meterPeriodMs.load()) * 1'000'000;
    const auto steadyNow = LatencyProber::Clock::now();
    const int64_t realtimeNowNs = RealtimeNowNs();
    const int64_t wantedNs = realtimeNowNs + static_cast<int64_t>(aboutMs) * 1'000'000;
    const int64_t openEndNs = meter->OpenPeriodEndNs();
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
        realtimeNowNs + static_cast<int64_t>(kFirstMessagePauseMs) * 1'000'000;
    if (startNs < earliestNs || std::abs(startNs - wantedNs) > kMostMovedNs)
        return steadyNow + std::chrono::milliseconds(aboutMs);
    return steadyNow + std::chrono::nanoseconds(startNs - realtimeNowNs + kAfterPeriodStartNs);
}

bool SeriesEngine::EndIdlePhase(uint64_t series) {
    // An idle phase with no echo has no median: the node does not answer.
    const IdleLatency idle = prober.CloseIdle();
    const bool echoed = idle.medianMs.has_value();
    int first = 0;
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running || generation != series)
            return false;
        idleLatency = idle;
        latencyRecorded = echoed;
        first = pendingTests.empty() ? 0 : pendingTests.back();
    }
    if (!echoed)
        observer.OnLatencyUnavailable(series, kNoEchoes);
    if (first != 0) {
        std::lock_guard generatorGuard(generatorLock);
        if (IsSeriesCurrent(series)) {
            const auto message = static_cast<uint8_t>(first);
            streamClient->Send(&message, 1);
        }
    }
    return echoed;
}

std::vector<LatencySecond> SeriesEngine::RecordLatencyLocked(int test, int second,
                                                             int64_t periodEndNs) {
    // The period ended on the capture's clock (realtime) a little before
    // this report; the probes run on the steady clock. A report that comes
    // long after its period's end (a meter held up, or reports made by
    // hand) closes at its own time, as it always did.
    constexpr int64_t kReportLateAtMostNs = 500'000'000;
    const int64_t realtimeNowNs = RealtimeNowNs();
    const int64_t sinceEndNs = realtimeNowNs - periodEndNs;
    const auto endsAt = LatencyProber::Clock::now() -
                        std::chrono::nanoseconds(
                            sinceEndNs > 0 && sinceEndNs <= kReportLateAtMostNs ? sinceEndNs : 0);
    if (second > 0 && test >= kFirstTestId && test <= kLastTestId) {
        prober.CloseSecond(test, second, endsAt);
        GrowLatency(results[test].latency, static_cast<size_t>(second));
    } else {
        prober.CloseUnrecorded(endsAt);
    }
    return ApplyLatencyLocked(prober.Settle(LatencyProber::Clock::now()));
}

std::vector<LatencySecond> SeriesEngine::ApplyLatencyLocked(
    const std::vector<LatencyProber::Second>& seconds) {
    std::vector<LatencySecond> applied;
    for (const LatencyProber::Second& second : seconds) {
        LatencyRecord& latency = results[second.test].latency;
        const auto index = static_cast<size_t>(second.second - 1);
        GrowLatency(latency, index + 1);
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

void SeriesEngine::EndLatency(bool finished) {
    probeLoop.Stop();
    uint64_t series = 0;
    {
        std::lock_guard lock(seriesLock);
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
        std::lock_guard lock(seriesLock);
        latencyRecorded = false;
        prober.CloseUnrecorded();
        settled = ApplyLatencyLocked(prober.SettleAll(LatencyProber::Clock::now()));
    }
    for (const LatencySecond& figures : settled)
        observer.OnLatency(series, figures);
}

IdleLatency SeriesEngine::IdleLatencyFigures() const {
    std::lock_guard lock(seriesLock);
    return idleLatency;
}

bool SeriesEngine::TakeUploadPeriod(TestResult& record, float uploadBytes) {
    if (ledger.OnSentPeriod(uploadBytes, deliveryClock()) == 0)
        return false;  // the lead-in
    // Until the node is heard from, the driver's own figure stands in at
    // once, as against a node without reports; the node's figure replaces
    // it when its second settles.
    if (!ledger.HeardFromNode())
        Append(record, record.upload,
               static_cast<float>(static_cast<double>(uploadBytes) / 1000.0));
    return true;
}

bool SeriesEngine::AwaitFiguresLocked(int test, std::vector<UploadDelivery>& settledNow) {
    settledNow = SettleUploadLocked(test, false);
    // Test 6's last figures come once the node's flood has ended, in the
    // next report, which carries the last minute; in test 4 a last report
    // may have been lost. A node without reports has nothing to wait for.
    const bool missing = ledger.Unsettled() > 0 && ledger.HeardFromNode();
    if (missing && figureWaits < kFigureWaitPeriods) {
        ++figureWaits;
        return true;
    }
    const std::vector<UploadDelivery> rest = SettleUploadLocked(test, true);
    settledNow.insert(settledNow.end(), rest.begin(), rest.end());
    return false;
}

void SeriesEngine::StopUploadWhileAwaiting(uint64_t series, int test) {
    // Its own upload would still fill the path that the figures wait on.
    std::lock_guard generatorGuard(generatorLock);
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running || generation != series || currentTest != test)
            return;
    }
    if (generator->IsRunning())
        generator->Stop(false);
}

std::vector<UploadDelivery> SeriesEngine::SettleUploadLocked(int test, bool testEnded) {
    std::vector<UploadDelivery> settledNow;
    TestResult& record = results[test];
    UploadDeliveryRecord& delivery = deliveries[test];
    for (const DeliveryLedger::Sample& sample : ledger.Settle(testEnded)) {
        UploadDelivery second;
        second.test = test;
        second.second = sample.period;
        second.sentKBps = BytesToSample(sample.sentBytes);
        second.deliveredKBps = BytesToSample(sample.deliveredBytes);
        second.lossPercent = sample.LossPercent();
        second.fromNode = sample.fromNode;
        second.nodePeriod = sample.nodePeriod;
        const auto index = static_cast<size_t>(sample.period - 1);
        if (index < record.upload.size())
            record.upload[index] = second.deliveredKBps;
        else
            record.upload.push_back(second.deliveredKBps);
        delivery.sentKBps.push_back(second.sentKBps);
        delivery.lossPercent.push_back(second.lossPercent);
        delivery.fromNode.push_back(sample.fromNode);
        second.secondsAsSent = delivery.SecondsAsSent();
        settledNow.push_back(second);
    }
    if (!settledNow.empty())
        record.max = LargestSample(record);
    return settledNow;
}

bool SeriesEngine::RecordFlowRttLocked(TestResult& record, size_t second,
                                       std::optional<float> medianMs) {
    if (!flowRtt.NoTimestamps()) {
        // A list without a single round trip stays empty, so that a test
        // whose flow gave none records (and saves) no flow RTT at all; once
        // one came, the seconds before it read as without a figure.
        std::vector<SecondFigure>& figures = record.latency.flowRttMs;
        if (medianMs || !figures.empty())
            figures.resize(second);
        if (medianMs && second > 0)
            figures[second - 1] = medianMs;
        return false;
    }
    // Seconds recorded before the flow showed it were empty: none is kept.
    record.latency.flowRttMs.clear();
    const bool tell = !flowRttUnavailableTold;
    flowRttUnavailableTold = true;
    return tell;
}

int32_t SeriesEngine::UploadStatusLocked(int test, float uploadKBps) const {
    // What the node received is shown once it reports; before that, and
    // against a node without reports, the driver's own figure as ever.
    const UploadDeliveryRecord& delivery = deliveries[test];
    if (!ledger.HeardFromNode() || !delivery.AnyFromNode() || results[test].upload.empty())
        return ToSample(uploadKBps);
    return results[test].upload[delivery.sentKBps.size() - 1];
}

void SeriesEngine::SelectGraph(int index) {
    selectedGraph = index;
}

void SeriesEngine::RecomputeAverages() {
    std::lock_guard lock(seriesLock);
    ComputeAverages(results, testSeconds);
}

void SeriesEngine::SetResults(const TestResults& replacement, uint16_t seconds) {
    std::lock_guard lock(seriesLock);
    results = replacement;
    testSeconds = seconds;
    deliveries.fill(UploadDeliveryRecord{});
}

TestResults SeriesEngine::Results() const {
    std::lock_guard lock(seriesLock);
    return results;
}

std::vector<int64_t> SeriesEngine::SecondEndsNs(int test) const {
    std::lock_guard lock(seriesLock);
    if (test < kFirstTestId || test > kLastTestId)
        return {};
    return secondEndsNs[static_cast<size_t>(test)];
}

UploadDeliveryRecord SeriesEngine::Delivery(int test) const {
    std::lock_guard lock(seriesLock);
    if (!IsReportedTest(test))
        return {};
    return deliveries[static_cast<size_t>(test)];
}

TestResult SeriesEngine::Record(int index) const {
    std::lock_guard lock(seriesLock);
    return results.at(static_cast<size_t>(index));
}

int SeriesEngine::CurrentTest() const {
    std::lock_guard lock(seriesLock);
    return currentTest;
}

std::vector<int> SeriesEngine::PendingTests() const {
    std::lock_guard lock(seriesLock);
    return pendingTests;
}

uint16_t SeriesEngine::TestSeconds() const {
    std::lock_guard lock(seriesLock);
    return testSeconds;
}

bool SeriesEngine::SeriesRunning() const {
    std::lock_guard lock(seriesLock);
    return state == SeriesState::Running;
}

bool SeriesEngine::IsSeriesCurrent(uint64_t series) const {
    std::lock_guard lock(seriesLock);
    return state == SeriesState::Running && generation == series;
}

bool SeriesEngine::IsStreamClientConnected() const {
    return streamClient->IsConnected();
}
bool SeriesEngine::IsCaptureRunning() const {
    return capture->IsRunning();
}
bool SeriesEngine::IsDatagramEndpointStarted() const {
    return datagramEndpoint->IsStarted();
}
bool SeriesEngine::IsMeterRunning() const {
    return meter->IsRunning();
}
bool SeriesEngine::IsGeneratorRunning() const {
    return generator->IsRunning();
}
