// Public within the driver. A series as one JSON document: the series' own
// fields, then per test its samples and figures per direction.
#pragma once

#include <QJsonObject>
#include <cstdint>
#include <string>
#include <vector>

#include "SeriesObserver.h"
#include "TestResult.h"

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
};

// The mean of the samples; 0 for none.
double SampleAverage(const std::vector<int32_t>& samples);
// The largest sample; 0 for none.
int32_t SampleMax(const std::vector<int32_t>& samples);
// "finished", "stopped", "node_stopped" or "connection_closed".
const char* SeriesEndName(SeriesEnd end);

// One direction of a test: "samples", "max", "average".
QJsonObject DirectionJson(const std::vector<int32_t>& samples);
// One test: "id", "name", "download", "upload".
QJsonObject TestJson(int id, const TestResult& record);
QJsonObject SeriesJson(const SeriesReport& report);
// The document, indented, ending with a line end.
std::string FormatSeriesJson(const SeriesReport& report);
