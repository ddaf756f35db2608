#include "JsonReport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "BufferbloatGrade.h"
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

namespace {
// Milliseconds to the microsecond, as the probes' clock resolves them;
// percentages as the delivery's loss.
constexpr int kMsDecimals = 3;
constexpr int kPercentDecimals = 2;

QJsonArray FiguresJson(const std::vector<SecondFigure>& figures, int decimals) {
    QJsonArray values;
    for (const SecondFigure& figure : figures)
        values.append(FigureJson(figure, decimals));
    return values;
}
}  // namespace

QJsonValue FigureJson(SecondFigure figure, int decimals) {
    if (!figure || !std::isfinite(*figure))
        return QJsonValue::Null;
    const double scale = std::pow(10.0, decimals);
    return std::round(static_cast<double>(*figure) * scale) / scale;
}

QJsonObject IdleLatencyJson(const IdleLatency& idle) {
    return QJsonObject{{"median", FigureJson(idle.medianMs, kMsDecimals)},
                       {"p95", FigureJson(idle.p95Ms, kMsDecimals)}};
}

QJsonObject LatencyJson(const LatencyRecord& latency) {
    return QJsonObject{
        {"median", FiguresJson(latency.medianMs, kMsDecimals)},
        {"p95", FiguresJson(latency.p95Ms, kMsDecimals)},
        {"probe_loss_percent", FiguresJson(latency.probeLossPercent, kPercentDecimals)}};
}

QJsonObject OtherTrafficJson(const OtherTraffic& other) {
    const auto values = [](const std::vector<int32_t>& samples) {
        QJsonArray list;
        for (int32_t sample : samples)
            list.append(static_cast<qint64>(sample));
        return list;
    };
    return QJsonObject{{"download", values(other.download)}, {"upload", values(other.upload)}};
}

QJsonObject TestJson(int id, const TestResult& record) {
    QJsonObject test{{"id", id},
                     {"name", QString::fromStdString(record.name)},
                     {"download", DirectionJson(record.download)},
                     {"upload", DirectionJson(record.upload)},
                     {"latency_ms", LatencyJson(record.latency)},
                     {"other_traffic", OtherTrafficJson(record.otherTraffic)}};
    if (IsStreamTest(id))
        test["flow_rtt_ms"] = FiguresJson(record.latency.flowRttMs, kMsDecimals);
    return test;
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

void AddGradeJson(QJsonObject& object, const std::optional<BufferbloatGrade>& grade) {
    object["grade"] = grade ? QJsonValue(QString::fromStdString(grade->Name())) : QJsonValue::Null;
    object["added_latency_ms"] =
        grade ? FigureJson(static_cast<float>(grade->AddedMs()), kMsDecimals) : QJsonValue::Null;
}

QJsonArray SecondEndsJson(const std::vector<int64_t>& endsNs) {
    QJsonArray ends;
    for (int64_t endNs : endsNs) {
        const qint64 ms = (endNs + 500'000) / 1'000'000;
        ends.append(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs));
    }
    return ends;
}

QJsonObject SeriesJson(const SeriesReport& report) {
    QJsonArray tests;
    for (int id : report.tests) {
        if (id < kFirstTestId || id > kLastTestId)
            continue;
        QJsonObject test = TestJson(id, report.results[id], report.deliveries[id]);
        test["second_ends"] = SecondEndsJson(report.secondEndsNs[id]);
        AddGradeJson(test, BufferbloatGrade::OfTest(report.results[id].latency,
                                                    report.idleLatency.medianMs));
        tests.append(test);
    }
    QJsonObject series{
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
        {"idle_latency_ms", IdleLatencyJson(report.idleLatency)},
        {"tests", tests},
    };
    AddGradeJson(series, BufferbloatGrade::OfSeries(report.results, report.idleLatency.medianMs));
    return series;
}

std::string FormatSeriesJson(const SeriesReport& report) {
    return QJsonDocument(SeriesJson(report)).toJson(QJsonDocument::Indented).toStdString();
}
