// Public within the driver. A series as one JSON document: the series' own
// fields, then per test its samples and figures per direction.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "SeriesObserver.h"
#include "TestResult.h"
#include "UploadDelivery.h"

// Everything the document says about one series.
struct SeriesReport {
    std::string node;
    std::string client;
    uint16_t port = 0;
    uint16_t testSeconds = 0;
    std::string startTime;  // UTC, ISO 8601
    std::string captureInterface;
    uint64_t captureDrops = 0;
    SeriesEnd end = SeriesEnd::Stopped;
    std::vector<int> tests;  // the ticked tests, ascending
    TestResults results;
    // Measured before the first test; both figures null when it was not.
    IdleLatency idleLatency;
    // Tests 4 and 6: what was sent and lost beside the upload samples.
    std::array<UploadDeliveryRecord, kResultCount> deliveries;
    // Per test, when each recorded second ended (CLOCK_REALTIME ns).
    std::array<std::vector<int64_t>, kResultCount> secondEndsNs;
};

// The mean of the samples; 0 for none.
double SampleAverage(const std::vector<int32_t>& samples);
// The largest sample; 0 for none.
int32_t SampleMax(const std::vector<int32_t>& samples);
// "finished", "stopped", "node_stopped" or "connection_closed".
const char* SeriesEndName(SeriesEnd end);

// One direction of a test: "samples", "max", "average".
QJsonObject DirectionJson(const std::vector<int32_t>& samples);
// A figure rounded to `decimals` places, or null for none.
QJsonValue FigureJson(SecondFigure figure, int decimals);
// "median" and "p95" of the idle latency, in ms.
QJsonObject IdleLatencyJson(const IdleLatency& idle);
// "median", "p95" and "probe_loss_percent" per second of one test.
QJsonObject LatencyJson(const LatencyRecord& latency);
// One test: "id", "name", "download", "upload", "latency_ms", and for the
// TCP tests "flow_rtt_ms". The latency keys are always there: lists with no
// seconds when nothing was measured, null for a second without a figure.
QJsonObject TestJson(int id, const TestResult& record);
// Tests 4 and 6 add "node_reported", and "sent" and "loss_percent" per
// second beside the upload samples.
QJsonObject TestJson(int id, const TestResult& record, const UploadDeliveryRecord& delivery);
// Instants as UTC ISO 8601 texts to the millisecond.
QJsonArray SecondEndsJson(const std::vector<int64_t>& endsNs);
// The series' fields, "idle_latency_ms" and "tests", each test with its
// "second_ends".
QJsonObject SeriesJson(const SeriesReport& report);
// The document, indented, ending with a line end.
std::string FormatSeriesJson(const SeriesReport& report);
