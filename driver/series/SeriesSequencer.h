// Public within the driver's engine. The decisions of one engine's series,
// under its series lock: a test becomes current at the node's echo, each
// meter report records a second or ends the test (waiting for figures,
// asking for the next test, ending the series), and every end of the series
// (the last report, the node's StopMessage, the connection, a Stop) runs the
// stop steps once. Runs on the meter's and the stream client's threads and
// on the front-end's.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "SeriesObserver.h"

class CaptureTap;
class ControlChannel;
class LatencySession;
class SeriesEndpoints;
class SeriesRecorder;
class SeriesState;
class UploadDeliveries;

class SeriesSequencer {
  public:
    struct Parts {
        SeriesState& state;
        SeriesRecorder& recorder;
        UploadDeliveries& uploads;
        LatencySession& latency;
        ControlChannel& channel;
        CaptureTap& tap;
        SeriesEndpoints& endpoints;
        SeriesObserver& observer;
        const std::atomic<unsigned>& meterPeriodMs;
    };

    explicit SeriesSequencer(const Parts& parts) : parts(parts) {}
    SeriesSequencer(const SeriesSequencer&) = delete;
    SeriesSequencer& operator=(const SeriesSequencer&) = delete;

    // Start's thread, once the sockets run: the series runs from here on,
    // so that a message the node sends at once (its StopMessage) is acted
    // upon. Returns the series.
    uint64_t BeginSeries();
    // The stream client could not connect: `series` ends before it began.
    void AbandonStart(uint64_t series);
    // The stream client of `series` connected.
    void Connected(uint64_t series);
    // The ticked tests, to be run from the lowest; returns their count.
    int SetTests(const std::vector<int>& ticked);

    // Any thread; see SeriesEngine::Stop.
    void Stop();

    // Stream client's thread: one stop or echo of the node's; false once
    // the series stops.
    bool OnNodeControlMessage(int value);
    // Stream client's thread: the connection ended.
    void OnConnectionEnded(bool stopLast);
    // Meter's thread.
    void OnDriverMeterReport(int kind, float first, float second);

    void ResetCaptureDrops() { captureDrops = 0; }
    uint64_t CaptureDrops() const { return captureDrops.load(); }

  private:
    // One period of the meter, as its report gives it.
    struct Period {
        float downKBps = 0;
        float upKBps = 0;
        float uploadBytes = 0;
        int64_t endNs = 0;  // realtime
        std::optional<float> flowRttMs;
        int32_t otherDownload = 0;
        int32_t otherUpload = 0;
    };
    // What a report decided under the series lock, to be acted on after it.
    struct ReportOutcome {
        uint64_t series = 0;
        int test = 0;
        int next = 0;
        bool ended = false;
        bool stopGenerator = false;
        bool awaitFigures = false;
        bool endSeries = false;
        bool connectionLost = false;
        bool redraw = false;
        bool flowRttUnavailable = false;
        int32_t statusUpload = 0;
        std::vector<UploadDelivery> settledUploads;
        std::vector<LatencySecond> settledLatency;
    };

    Period TakePeriod(float first, float second);
    // Under the series lock.
    void DecideReportLocked(const Period& period, ReportOutcome& outcome);
    // Under the series lock: records one second of the current test; returns
    // the second the latency figures go with (0: none was recorded).
    int RecordSecondLocked(const Period& period, ReportOutcome& outcome);
    void ActOnReport(const Period& period, ReportOutcome& outcome);

    // `why` is reported to the observer; none when the series had already
    // ended and reported its own reason.
    void StopSeriesBody(std::optional<SeriesEnd> why);
    // Under the series lock: the periods the current test has taken so far.
    size_t TakenPeriodsLocked(int test) const;
    bool EveryTestRanToItsEndLocked() const;
    void StartGenerator(uint64_t series, int test);
    void EndTest(uint64_t series, int test, bool stopGenerator, int next);
    void StopUploadWhileAwaiting(uint64_t series, int test);
    void CheckCaptureDrops();

    const Parts parts;
    // Datagrams the capture dropped during the last series.
    std::atomic<uint64_t> captureDrops{0};
};
