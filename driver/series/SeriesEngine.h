// Public within the driver. One test series against a node, with no window:
// starts the driver's endpoints, sends the test length and the tests one
// after the other, records one rate sample per second and direction, ends
// each test and the series, and reports through a SeriesObserver.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LatencyProber.h"
#include "ProbeLoop.h"
#include "ProbeSocket.h"
#include "SeriesObserver.h"
#include "TestResult.h"
#include "measure/CaptureScope.h"
#include "measure/FlowRttTracker.h"
#include "measure/TrafficFilter.h"
#include "protocol/ControlMessageReader.h"
#include "protocol/DeliveryLedger.h"
#include "toolkit/CClient.h"
#include "toolkit/IpAddress.h"
#include "toolkit/Socket.h"

class CClientUDP;
class CPacket;
class TrafficMeter;
class LoadGenerator;

// The page values of one series, as the user gave them.
struct SeriesSettings {
    std::string node;         // dotted address or host name
    std::string client;       // local address to bind and capture on
    uint16_t port = 0;        // the node's port
    std::string secondsText;  // test length as typed; read as atoi reads it
    std::vector<int> tests;   // the ticked TestIds, in any order
    // The family a host name in `node` is to be resolved in (-4, -6, the
    // window's Host Name Lookup); none: either, the first address that
    // connects from `client`. `node` and `client` may also hold IPv6
    // addresses (RFC 5952's form, a link-local one with its zone: fe80::1%eth0),
    // both of one family, checked by the front-end; the family is for names.
    std::optional<IpAddress::Family> family{};
};

class SeriesEngine {
  public:
    explicit SeriesEngine(SeriesObserver& observer);
    ~SeriesEngine();
    SeriesEngine(const SeriesEngine&) = delete;
    SeriesEngine& operator=(const SeriesEngine&) = delete;

    // True when a series now runs. False when an endpoint could not start
    // (OnStartFailed told why), when no test is ticked (the node gets the
    // length and a StopMessage) or when the node ended the series at once.
    bool Start(const SeriesSettings& settings);
    // Any thread; always ends idle. A stop still running on another thread
    // is waited for first. A series that has already ended keeps the reason
    // it ended with; one whose every test ran to its end (the last one's
    // ending report has not come yet) ends as finished, the others as
    // stopped.
    void Stop();
    // Blocks until no thread is inside the stop steps any more.
    void WaitForStop();
    void ResetResults();
    int NextPendingTest();

    // The endpoints' callbacks (reached through theSeriesEngine).
    void OnNodeMessage(const char* data, int length);
    void OnNodeConnectionEnded(StreamEnd how);
    void OnMeterReport(int kind, float first, float second);
    // A captured datagram. One of other traffic (by the capture's scope)
    // only counts as such: it is no part of the test's flow or probes.
    void OnCapture(const char* data, int length, CaptureScope scope = CaptureScope::Test);
    // A datagram at the driver's datagram endpoint: the node's delivery
    // reports among the test load.
    void OnDatagram(const char* data, int length, const std::string& fromAddress,
                    uint16_t fromPort);

    // The graph tab the front-end shows: 0 the averages, 1 to 6 a test.
    // Reports recompute the averages while 0 is selected.
    void SelectGraph(int index);
    int SelectedGraph() const { return selectedGraph.load(); }
    void RecomputeAverages();
    // Replaces the records and the time axis (a loaded file, a test).
    void SetResults(const TestResults& replacement, uint16_t seconds);

    // Snapshots taken under the series lock.
    TestResults Results() const;
    TestResult Record(int index) const;
    // What was sent and lost in the recorded seconds of test 4 or 6 of the
    // last series; empty for the other tests.
    UploadDeliveryRecord Delivery(int test) const;
    // When each recorded second of `test` ended (CLOCK_REALTIME ns, the
    // capture's clock), in the order of its samples: the meter's periods,
    // which the latency figures of the seconds share.
    std::vector<int64_t> SecondEndsNs(int test) const;
    int CurrentTest() const;
    std::vector<int> PendingTests() const;
    uint16_t TestSeconds() const;
    bool SeriesRunning() const;
    // True while `series` is the running series.
    bool IsSeriesCurrent(uint64_t series) const;
    // The idle latency measured before the first test of the last series;
    // nothing where no echo came.
    IdleLatency IdleLatencyFigures() const;
    // Which stamps the last series' probe round trips were taken by.
    LatencyProber::StampUse LatencyStampsUsed() const { return prober.StampsUsed(); }
    // Datagrams the capture dropped during the last series.
    uint64_t CaptureDrops() const { return captureDrops.load(); }

    bool IsStreamClientConnected() const;
    bool IsCaptureRunning() const;
    bool IsDatagramEndpointStarted() const;
    bool IsMeterRunning() const;
    bool IsGeneratorRunning() const;

    // Period of the meter that Start starts. Tests lengthen it so that they
    // can deliver the reports themselves.
    std::atomic<unsigned> meterPeriodMs{1000};
    // The clock by which the delivery ledger places the Echo, the node's
    // reports and the driver's periods. Tests script it; set before Start.
    std::function<DeliveryLedger::Clock::time_point()> deliveryClock = [] {
        return DeliveryLedger::Clock::now();
    };
    // How long the latency probes run with no load before the first test;
    // 0 measures no latency at all. Set before Start.
    std::atomic<unsigned> idlePhaseMs{2000};

  private:
    enum class SeriesState { Idle, Running };

    // `why` is reported to the observer; none when the series had already
    // ended and reported its own reason.
    void StopSeriesBody(std::optional<SeriesEnd> why);
    bool BeginStopLocked();
    // Under seriesLock: the periods the current test has taken so far.
    size_t TakenPeriodsLocked(int test) const;
    bool EveryTestRanToItsEndLocked() const;
    // One stop or echo of the node's; false once the series stops.
    bool OnNodeControlMessage(int value);
    void StartGenerator(uint64_t series, int test);
    void EndTest(uint64_t series, int test, bool stopGenerator, int next);
    bool StreamQuietFor(int64_t milliseconds) const;
    void CheckCaptureDrops();
    // Under seriesLock, tests 4 and 6: takes the period's own upload figure
    // and records the seconds the ledger can settle now.
    // False for the lead-in, the period in which the Echo came.
    bool TakeUploadPeriod(TestResult& record, float uploadBytes);
    // Under seriesLock, at the end of test 4 or 6: settles what it can; true
    // while figures are missing that a report may still bring, for at most
    // kFigureWaitPeriods periods, before the next message is sent.
    bool AwaitFiguresLocked(int test, std::vector<UploadDelivery>& settledNow);
    void StopUploadWhileAwaiting(uint64_t series, int test);
    std::vector<UploadDelivery> SettleUploadLocked(int test, bool testEnded);
    int32_t UploadStatusLocked(int test, float uploadKBps) const;
    // Under seriesLock, in each recorded second of a TCP test (`second` from
    // 1): records the period's flow RTT; true when the test's flow is now known to give none
    // and the observer is to be told (once per test).
    bool RecordFlowRttLocked(TestResult& record, size_t second, std::optional<float> medianMs);

    // Latency probes. The probe loop's tick: the idle phase's end (when
    // `idle` and its time has come), then a probe; false ends the loop.
    bool ProbeTick(uint64_t series, const std::string& address, uint16_t port,
                   LatencyProber::Clock::time_point idleEnds, bool& idle);
    // Takes the idle figures and sends the first test; false when no echo
    // came (no more probes go out then).
    bool EndIdlePhase(uint64_t series);
    // When the idle phase of about `aboutMs` ends: just after the start of
    // the meter's period nearest to that.
    LatencyProber::Clock::time_point IdlePhaseEnd(unsigned aboutMs) const;
    void OnEcho(const char* data, int length, const std::string& fromAddress, uint16_t fromPort,
                int64_t arrivedAtNs = 0);
    // Probe loop, or the stop steps once it has ended: hands the probe
    // socket's stamps and echoes to the prober.
    void DrainProbeSocket();
    // Under seriesLock, at each meter report once the idle phase has had
    // echoes: the probes since the last report go with `second` of `test`
    // (0: the report recorded no sample), those sent from the period's end
    // (realtime ns) on with the next; returns the seconds settled now.
    std::vector<LatencySecond> RecordLatencyLocked(int test, int second, int64_t periodEndNs);
    // Under seriesLock: writes settled seconds into the records.
    std::vector<LatencySecond> ApplyLatencyLocked(
        const std::vector<LatencyProber::Second>& seconds);
    // The stop steps: no probe goes out any more; a finished series waits
    // for the echoes of its last seconds (never past their deadline), and
    // every second still open settles.
    void EndLatency(bool finished);

    SeriesObserver& observer;

    // Members follow the order in which the engine owns them.
    Socket lookupSocket;
    std::unique_ptr<CClient> streamClient;
    std::unique_ptr<CClientUDP> datagramEndpoint;
    std::unique_ptr<CPacket> capture;
    std::unique_ptr<TrafficMeter> meter;
    std::unique_ptr<LoadGenerator> generator;
    std::vector<TrafficFilter> trafficFilters;
    // Times the running TCP test's own connection (the node's port, which
    // carries the load), fed by the capture thread.
    FlowRttTracker flowRtt;
    // The address captured on, in network byte order: what the capture's
    // datagrams leave from.
    std::atomic<uint32_t> captureAddress{0};
    // The node's address, the same way: where the probes go.
    std::atomic<uint32_t> probedNodeAddress{0};

    // Series state, guarded by seriesLock.
    mutable std::mutex seriesLock;
    int currentTest = 0;
    uint16_t testSeconds = 30;
    std::string nodeAddress;
    uint16_t nodePort = 0;
    std::vector<int> pendingTests;
    TestResults results;
    std::array<UploadDeliveryRecord, kResultCount> deliveries;
    std::array<std::vector<int64_t>, kResultCount> secondEndsNs;
    // Turns the node's reports into the upload samples of tests 4 and 6.
    // Begun at each echo under seriesLock; fed by the datagram thread.
    DeliveryLedger ledger;
    // Periods waited for missing figures at the end of the running test.
    int figureWaits = 0;
    // The running test's lack of flow RTT has been reported.
    bool flowRttUnavailableTold = false;
    // The node reports no more than this many periods after the test length.
    static constexpr int kFigureWaitPeriods = DeliveryLedger::kNodeExtraPeriods;
    SeriesState state = SeriesState::Idle;
    uint64_t generation = 0;       // grows with every start and every stop
    uint64_t connectedSeries = 0;  // the generation whose stream client connected
    bool stopping = false;         // a thread is inside the stop steps
    std::condition_variable stopDone;
    // Serialises starts and stops of the generator, and the sends that end a
    // test, between the threads.
    std::mutex generatorLock;
    // Under generatorLock: the test whose message a test's end sent last.
    int askedTest = 0;
    // When the stream client last received a block (steady clock, ms).
    std::atomic<int64_t> lastStreamBlockMs{0};
    // The node's last block was of several bytes and ended in a
    // StopMessage; kept by the stream client's receive thread.
    std::atomic<bool> blockEndedWithStop{false};
    const ControlMessageReader nodeMessages{ControlMessageReader::Sender::Node};
    std::atomic<int> selectedGraph{0};
    // The latency probes of the running series. Under seriesLock: the idle
    // figures, whether seconds are recorded (the idle phase had echoes), and
    // the series the probes belong to.
    LatencyProber prober;
    ProbeLoop probeLoop;
    // The probes' own socket, used by the probe loop's thread and, once it
    // has ended, by the stop steps. Where it cannot be opened the probes go
    // out from the datagram endpoint, timed by the capture's stamps.
    ProbeSocket probeSocket;
    IdleLatency idleLatency;
    bool latencyRecorded = false;
    uint64_t probedSeries = 0;
    std::atomic<uint64_t> captureDrops{0};
};

// The one series engine; its constructor sets it. The endpoints' callbacks
// reach the engine through it.
extern std::atomic<SeriesEngine*> theSeriesEngine;

// Callbacks installed on the endpoints and the meter.
void OnNodeMessage(const char* data, int length);
void OnNodeConnectionEnded(StreamEnd how);
void OnDriverDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort);
void OnDriverCapture(const char* data, int length);
void OnDriverMeterReport(int kind, float first, float second);
