#include "JsonReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "CommandLine.h"
#include "protocol/DeliveryReport.h"
#include "protocol/TestProtocol.h"

QJsonObject DirectionJson(const std::vector<int32_t>& samples) {
    QJsonArray values;
    for (int32_t sample : samples)
        values.append(static_cast<qint64>(sample));
    return QJsonObject{{"samples", values},
                       {"max", static_cast<qint64>(SampleMax(samples))},
                       {"average", SampleAverage(samples)}};
}

QJsonObject TestJson(int id, const TestResult& record) {
    return QJsonObject{{"id", id},
                       {"name", QString::fromStdString(record.name)},
                       {"download", DirectionJson(record.download)},
                       {"upload", DirectionJson(record.upload)}};
}

QJsonObject TestJson(int id, const TestResult& record, const UploadDeliveryRecord& delivery) {
    QJsonObject test = TestJson(id, record);
    if (!IsReportedTest(id))
        return test;
    QJsonArray sent;
    for (int32_t sample : delivery.sentKBps)
        sent.append(static_cast<qint64>(sample));
    // A second without the node's figure has no loss to give: null, never 0.
    QJsonArray loss;
    for (const std::optional<double>& percent : delivery.lossPercent) {
        if (percent)
            loss.append(std::round(*percent * 100.0) / 100.0);
        else
            loss.append(QJsonValue::Null);
    }
    QJsonArray fromNode;
    for (bool nodeFigure : delivery.fromNode)
        fromNode.append(nodeFigure);
    QJsonObject upload = test["upload"].toObject();
    upload["sent"] = sent;
    upload["loss_percent"] = loss;
    upload["from_node"] = fromNode;
    test["upload"] = upload;
    test["node_reported"] = delivery.AllFromNode();
    test["seconds_as_sent"] = delivery.SecondsAsSent();
    return test;
}

QJsonObject SeriesJson(const SeriesReport& report) {
    QJsonArray tests;
    for (int id : report.tests) {
        if (id >= kFirstTestId && id <= kLastTestId)
            tests.append(TestJson(id, report.results[id], report.deliveries[id]));
    }
    return QJsonObject{
        {"program", "Velthar"},
        {"version", kVeltharVersion},
        {"node", QString::fromStdString(report.node)},
        {"client", QString::fromStdString(report.client)},
        {"port", report.port},
        {"test_seconds", report.testSeconds},
        {"start_time", QString::fromStdString(report.startTime)},
        {"end", SeriesEndName(report.end)},
        {"capture_interface", QString::fromStdString(report.captureInterface)},
        {"capture_drops", static_cast<qint64>(report.captureDrops)},
        {"tests", tests},
    };
}

std::string FormatSeriesJson(const SeriesReport& report) {
    return QJsonDocument(SeriesJson(report)).toJson(QJsonDocument::Indented).toStdString();
}
