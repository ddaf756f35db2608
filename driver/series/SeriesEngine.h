// Public within the driver. One test series against a node, with no window:
// starts the driver's endpoints, sends the test length and the tests one
// after the other, records one rate sample per second and direction, ends
// each test and the series, and reports through a SeriesObserver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CaptureTap.h"
#include "ControlChannel.h"
#include "LatencySession.h"
#include "SeriesEndpoints.h"
#include "SeriesObserver.h"
#include "SeriesRecorder.h"
#include "SeriesSequencer.h"
#include "SeriesState.h"
#include "TestResult.h"
#include "UploadDeliveries.h"
#include "measure/CaptureScope.h"
#include "protocol/DeliveryLedger.h"
#include "toolkit/IpAddress.h"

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

    // What the endpoints' callbacks run, also for a test to call.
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
    int SelectedGraph() const { return recorder.selectedGraph.load(); }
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
    LatencyProber::StampUse LatencyStampsUsed() const { return latency.StampsUsed(); }
    // Datagrams the capture dropped during the last series.
    uint64_t CaptureDrops() const { return sequencer.CaptureDrops(); }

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
    // Starts the sockets and connects to the first of `addresses` that
    // answers from `local`; `address` and `series` are then that address and
    // the series begun. False, the observer told why, when none did.
    bool ConnectToNode(const std::vector<std::string>& addresses, const std::string& local,
                       uint16_t port, std::string& address, uint64_t& series);
    // The datagram endpoint's callback: a probe's echo, or a datagram among
    // the test load (the node's delivery reports).
    void OnDriverDatagram(const char* data, int length, const std::string& fromAddress,
                          uint16_t fromPort);

    SeriesObserver& observer;
    // The parts, in the order they are made; each endpoint's callback is
    // bound to the part that takes it, and only called once its thread runs.
    SeriesState state;
    SeriesRecorder recorder;
    SeriesEndpoints endpoints;
    ControlChannel channel;
    UploadDeliveries uploads;
    LatencySession latency;
    CaptureTap tap;
    SeriesSequencer sequencer;
};
