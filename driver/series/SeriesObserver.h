// Public within the driver. What a series engine tells its front-end (the
// window or the command line), and why a series ended.
#pragma once

#include <cstdint>
#include <string>

#include "TestResult.h"
#include "UploadDelivery.h"

enum class SeriesEnd {
    Finished,          // the last ticked test recorded all its samples
    Stopped,           // Stop was asked for (Stop button, Load Test, a signal)
    NodeStopped,       // the node sent its StopMessage (it stopped hosting)
    ConnectionClosed,  // the node's connection ended without a StopMessage
};

// Caption and text that tell the user the node's connection ended.
constexpr const char* kConnectionClosedCaption = "CClient::Error";
constexpr const char* kConnectionClosedText = "The node closed the connection.";

// One recorded second's latency figures (see LatencyRecord).
struct LatencySecond {
    int test = 0;
    int second = 0;  // from 1
    SecondFigure medianMs;
    SecondFigure p95Ms;
    SecondFigure probeLossPercent;
    SecondFigure flowRttMs;  // TCP tests only
    IdleLatency idle;
};

// Callbacks run on the thread named with each. `series` identifies one run
// of the engine (SeriesEngine::IsSeriesCurrent); a front-end that hands a
// report to another thread checks it again there. No callback may wait for
// one of the engine's threads to end.
class SeriesObserver {
  public:
    virtual ~SeriesObserver() = default;

    // Start's thread: an endpoint could not start. Called before what was
    // already started is stopped again, like the window's message box.
    virtual void OnStartFailed(const std::string& caption, const std::string& text) = 0;
    // Any thread: the number of tests of the running series (0 when none).
    virtual void OnTestCount(int count) = 0;
    // Stream client's thread: the node echoed `test`, which is now recorded.
    virtual void OnTestStarted(uint64_t series, int test) = 0;
    // Meter's thread: `test` has all its samples; the next test is asked
    // for (again at each report until the node's echo comes). Called before
    // the engine acts on it, which it does only while `test` is current.
    virtual void OnTestEnded(uint64_t series, int test) = 0;
    // Meter's thread, once per period while the series runs: the current
    // test and the period's samples in KB/s.
    virtual void OnStatus(uint64_t series, int test, int download, int upload) = 0;
    // Meter's thread, once per period while the series runs, just before
    // OnStatus: what else the captured interface carried in the period
    // (TestResult::otherTraffic), in KB/s. A recorded second keeps the same
    // figures in its record.
    virtual void OnOtherTraffic(uint64_t series, int test, int download, int upload) {
        (void)series;
        (void)test;
        (void)download;
        (void)upload;
    }
    // Any thread: the records behind the selected graph changed (a report,
    // a reset, the end of the series); the graph shown is to be redrawn.
    virtual void OnRedrawWanted() = 0;
    // The thread that ends the series, inside its stop steps: the page may
    // go back to idle. SeriesEngine::WaitForStop waits for the remaining
    // steps.
    virtual void OnSeriesEnded(SeriesEnd why) = 0;
    // Meter's thread or the stopping thread: the capture's drop counter rose
    // to `drops` (counted from the start of the series).
    virtual void OnCaptureDrops(uint64_t drops) = 0;
    // Meter's thread, in tests 4 and 6: a second's upload sample is now
    // recorded, with what was sent and lost. Seconds come in order, each
    // once, a period or two after they closed (all left at the test's end).
    virtual void OnUploadDelivery(uint64_t series, const UploadDelivery& delivery) {
        (void)series;
        (void)delivery;
    }
    // Meter's thread, once per recorded second of a test: that second's
    // latency figures, beside the idle latency measured before the first test.
    // Seconds come in order, each once, about a period after they closed (a
    // lost probe holds one back up to 2 s); those still open when the series
    // ends come on the thread that ends it, inside its stop steps.
    virtual void OnLatency(uint64_t series, const LatencySecond& figures) {
        (void)series;
        (void)figures;
    }
    // Any engine thread, at most once per series: no latency can be measured,
    // and why (for example "no latency (the node gives no echoes)", on the
    // thread that sends the probes, as the idle phase ends).
    virtual void OnLatencyUnavailable(uint64_t series, const std::string& why) {
        (void)series;
        (void)why;
    }
    // Meter's thread, at most once per TCP test: the test's flow gives no
    // round-trip times, and why (for example the peers negotiated no TCP
    // timestamps); no flow RTT is recorded for it.
    virtual void OnFlowRttUnavailable(uint64_t series, int test, const std::string& why) {
        (void)series;
        (void)test;
        (void)why;
    }
};
