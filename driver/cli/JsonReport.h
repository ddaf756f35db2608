// Public within the driver. A series as one JSON document: the series' own
// fields, then per test its samples and figures per direction.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BufferbloatGrade.h"
#include "SeriesObserver.h"
#include "SeriesRecord.h"
#include "TestResult.h"
#include "UploadDelivery.h"

// Everything the document says about one series: the record the history
// keeps of it.
using SeriesReport = SeriesRecord;

// One direction of a test: "samples", "max", "average".
QJsonObject DirectionJson(const std::vector<int32_t>& samples);
// A figure rounded to `decimals` places, or null for none.
QJsonValue FigureJson(SecondFigure figure, int decimals);
// "median" and "p95" of the idle latency, in ms.
QJsonObject IdleLatencyJson(const IdleLatency& idle);
// "median", "p95" and "probe_loss_percent" per second of one test.
QJsonObject LatencyJson(const LatencyRecord& latency);
// "download" and "upload": what else the captured interface carried, in
// KB/s, one value per recorded second; lists with no seconds where it was
// not measured.
QJsonObject OtherTrafficJson(const OtherTraffic& other);
// One test: "id", "name", "download", "upload", "latency_ms",
// "other_traffic", and for the TCP tests "flow_rtt_ms". The latency keys are
// always there: lists with no seconds when nothing was measured, null for a
// second without a figure.
QJsonObject TestJson(int id, const TestResult& record);
// Tests 4 and 6 add "node_reported", and "sent" and "loss_percent" per
// second beside the upload samples.
QJsonObject TestJson(int id, const TestResult& record, const UploadDeliveryRecord& delivery);
// Instants as UTC ISO 8601 texts to the millisecond.
QJsonArray SecondEndsJson(const std::vector<int64_t>& endsNs);
// "grade" and "added_latency_ms" of a bufferbloat grade (BufferbloatGrade),
// both null for none.
void AddGradeJson(QJsonObject& object, const std::optional<BufferbloatGrade>& grade);
// The series' fields, "idle_latency_ms" and "tests", each test with its
// "second_ends" and its grade; then the series' grade (its worst test's).
QJsonObject SeriesJson(const SeriesReport& report);
// The document, indented, ending with a line end.
std::string FormatSeriesJson(const SeriesReport& report);
