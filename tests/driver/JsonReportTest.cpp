// The JSON document of a series: it parses, carries the series' fields, and
// its samples are those the results file holds for the same records.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "JsonReport.h"
#include "ProjectVersion.h"
#include "ResetRecords.h"
#include "ResultsFile.h"

namespace {

std::vector<int32_t> Samples(const QJsonValue& direction) {
    std::vector<int32_t> samples;
    for (const QJsonValue& value : direction.toObject()["samples"].toArray())
        samples.push_back(static_cast<int32_t>(value.toInteger()));
    return samples;
}

SeriesReport ExampleReport() {
    SeriesReport report;
    report.node = "198.18.0.1";
    report.client = "198.18.0.2";
    report.port = 20000;
    report.testSeconds = 3;
    report.startTime = "2026-12-14T09:30:00Z";
    report.captureInterface = "veth1";
    report.captureDrops = 17;
    report.end = SeriesEnd::Finished;
    report.tests = {1, 2, 6};
    report.results = ResetRecords();
    report.results[1].upload = {11800, 11950, -5};
    report.results[1].max = 11950;
    report.results[2].download = {2147483647, 0, 7};
    report.results[2].max = 2147483647;
    report.results[6].download = {100, 300, 200};
    report.results[6].upload = {40, 50, 60};
    report.results[6].max = 300;
    return report;
}

TEST(JsonReportTest, DocumentCarriesTheSeriesFields) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromStdString(FormatSeriesJson(ExampleReport())), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonObject root = document.object();
    EXPECT_EQ(root["program"].toString(), "Velthar");
    EXPECT_EQ(root["version"].toString(), NETKIT_VERSION);
    EXPECT_EQ(root["node"].toString(), "198.18.0.1");
    EXPECT_EQ(root["client"].toString(), "198.18.0.2");
    EXPECT_EQ(root["port"].toInt(), 20000);
    EXPECT_EQ(root["test_seconds"].toInt(), 3);
    EXPECT_EQ(root["start_time"].toString(), "2026-12-14T09:30:00Z");
    EXPECT_EQ(root["end"].toString(), "finished");
    EXPECT_EQ(root["capture_interface"].toString(), "veth1");
    EXPECT_EQ(root["capture_drops"].toInteger(), 17);

    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 3);
    EXPECT_EQ(tests[0].toObject()["id"].toInt(), 1);
    EXPECT_EQ(tests[1].toObject()["id"].toInt(), 2);
    EXPECT_EQ(tests[2].toObject()["id"].toInt(), 6);
    EXPECT_EQ(tests[2].toObject()["name"].toString(), "UDP - Upload/Download test");

    // Figures per direction; a direction without samples reads 0.
    const QJsonObject upload1 = tests[0].toObject()["upload"].toObject();
    EXPECT_EQ(upload1["max"].toInteger(), 11950);
    EXPECT_DOUBLE_EQ(upload1["average"].toDouble(), (11800 + 11950 - 5) / 3.0);
    const QJsonObject download1 = tests[0].toObject()["download"].toObject();
    EXPECT_TRUE(download1["samples"].toArray().isEmpty());
    EXPECT_EQ(download1["max"].toInteger(), 0);
    EXPECT_EQ(download1["average"].toDouble(), 0.0);
    const QJsonObject download2 = tests[1].toObject()["download"].toObject();
    EXPECT_EQ(download2["max"].toInteger(), 2147483647);
}

TEST(JsonReportTest, SamplesEqualTheResultsFilesForTheSameRecords) {
    const SeriesReport report = ExampleReport();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("series.xml").toStdString();
    std::string error;
    ASSERT_TRUE(WriteResultsFile(kResultCount, path, report.results, &error)) << error;
    XmlResultsReader reader;
    TestResults fromFile;
    ASSERT_TRUE(reader.Read(path, fromFile, &error)) << error;

    const QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatSeriesJson(report))).object();
    for (const QJsonValue& value : root["tests"].toArray()) {
        const QJsonObject test = value.toObject();
        const int id = test["id"].toInt();
        SCOPED_TRACE(id);
        EXPECT_EQ(test["name"].toString().toStdString(), fromFile[id].name);
        EXPECT_EQ(Samples(test["download"]), fromFile[id].download);
        EXPECT_EQ(Samples(test["upload"]), fromFile[id].upload);
    }
}

struct EndRow {
    SeriesEnd end;
    const char* name;
};

class SeriesEndNameTest : public ::testing::TestWithParam<EndRow> {};

TEST_P(SeriesEndNameTest, EveryEndHasItsName) {
    SeriesReport report = ExampleReport();
    report.end = GetParam().end;
    const QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatSeriesJson(report))).object();
    EXPECT_EQ(root["end"].toString(), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Json, SeriesEndNameTest,
                         ::testing::Values(EndRow{SeriesEnd::Finished, "finished"},
                                           EndRow{SeriesEnd::Stopped, "stopped"},
                                           EndRow{SeriesEnd::NodeStopped, "node_stopped"},
                                           EndRow{SeriesEnd::ConnectionClosed,
                                                  "connection_closed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Tests 4 and 6 carry what was sent and lost beside the delivered samples,
// and whether the node reported; the other tests are as before.
TEST(JsonReportTest, UdpUploadTestsCarrySentLossAndWhetherTheNodeReported) {
    SeriesReport report = ExampleReport();
    report.tests = {1, 4, 6};
    report.results[4].upload = {12500, 11877};
    report.deliveries[4] = {{100000, 120000}, {87.5, 90.10251}, {true, true}};
    report.deliveries[6] = {
        {40, 50, 60}, {std::nullopt, std::nullopt, std::nullopt}, {false, false, false}};
    const QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatSeriesJson(report))).object();
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 3);

    const QJsonObject tcp = tests[0].toObject();
    EXPECT_FALSE(tcp.contains("node_reported"));
    EXPECT_FALSE(tcp["upload"].toObject().contains("sent"));

    const QJsonObject reported = tests[1].toObject();
    EXPECT_TRUE(reported["node_reported"].toBool());
    const QJsonObject upload4 = reported["upload"].toObject();
    EXPECT_EQ(Samples(reported["upload"]), (std::vector<int32_t>{12500, 11877}));
    const QJsonArray sent4 = upload4["sent"].toArray();
    ASSERT_EQ(sent4.size(), 2);
    EXPECT_EQ(sent4[0].toInteger(), 100000);
    EXPECT_EQ(sent4[1].toInteger(), 120000);
    const QJsonArray loss4 = upload4["loss_percent"].toArray();
    ASSERT_EQ(loss4.size(), 2);
    EXPECT_DOUBLE_EQ(loss4[0].toDouble(), 87.5);
    EXPECT_DOUBLE_EQ(loss4[1].toDouble(), 90.1);
    EXPECT_EQ(upload4["max"].toInteger(), 12500);

    const QJsonObject unreported = tests[2].toObject();
    ASSERT_TRUE(unreported.contains("node_reported"));
    EXPECT_FALSE(unreported["node_reported"].toBool());
    EXPECT_EQ(unreported["upload"].toObject()["sent"].toArray().size(), 3);
    EXPECT_EQ(Samples(unreported["upload"]), (std::vector<int32_t>{40, 50, 60}));
}

// Per second, whether the sample is the node's figure; the loss of a second
// without it is null, and node_reported holds only when every second has it.
struct MarkRow {
    const char* name;
    std::vector<bool> fromNode;
    bool nodeReported;
    int secondsAsSent;
};

class JsonDeliveryMarks : public ::testing::TestWithParam<MarkRow> {};

TEST_P(JsonDeliveryMarks, SecondsWithoutTheNodesFigureAreMarkedAndHaveNoLoss) {
    const MarkRow& row = GetParam();
    SeriesReport report = ExampleReport();
    report.tests = {6};
    UploadDeliveryRecord& delivery = report.deliveries[6];
    delivery.fromNode = row.fromNode;
    for (size_t k = 0; k < row.fromNode.size(); ++k) {
        report.results[6].upload.push_back(row.fromNode[k] ? 12000 : 230000);
        delivery.sentKBps.push_back(230000);
        delivery.lossPercent.push_back(row.fromNode[k] ? std::optional<double>(94.78)
                                                       : std::nullopt);
    }
    const QJsonObject test =
        QJsonDocument::fromJson(QByteArray::fromStdString(FormatSeriesJson(report)))
            .object()["tests"]
            .toArray()[0]
            .toObject();
    EXPECT_EQ(test["node_reported"].toBool(), row.nodeReported);
    EXPECT_EQ(test["seconds_as_sent"].toInt(), row.secondsAsSent);
    const QJsonObject upload = test["upload"].toObject();
    const QJsonArray marks = upload["from_node"].toArray();
    const QJsonArray loss = upload["loss_percent"].toArray();
    ASSERT_EQ(marks.size(), static_cast<qsizetype>(row.fromNode.size()));
    ASSERT_EQ(loss.size(), marks.size());
    for (size_t k = 0; k < row.fromNode.size(); ++k) {
        const auto at = static_cast<qsizetype>(k);
        EXPECT_EQ(marks[at].toBool(), row.fromNode[k]) << "second " << k + 1;
        if (row.fromNode[k]) {
            EXPECT_DOUBLE_EQ(loss[at].toDouble(), 94.78) << "second " << k + 1;
        } else {
            EXPECT_TRUE(loss[at].isNull()) << "second " << k + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonDeliveryMarks,
    ::testing::Values(MarkRow{"everySecondFromTheNode", {true, true, true}, true, 0},
                      MarkRow{"firstSecondAsSent", {false, true, true}, false, 1},
                      MarkRow{"lastTwoAsSent", {true, false, false}, false, 2},
                      MarkRow{"nodeWithoutReports", {false, false, false}, false, 3},
                      MarkRow{"noSecondRecorded", {}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

QJsonObject Root(const SeriesReport& report) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(FormatSeriesJson(report))).object();
}

// Each value as text: a number as the document gives it, null as "null".
std::vector<std::string> Texts(const QJsonValue& list) {
    std::vector<std::string> texts;
    for (const QJsonValue& value : list.toArray()) {
        texts.push_back(value.isNull() ? "null"
                                       : QString::number(value.toDouble(), 'g', 12).toStdString());
    }
    return texts;
}

// Per second the figures of the record, rounded (ms to the microsecond,
// percent to the hundredth), null where a second has none; flow RTT only
// in the TCP tests.
TEST(JsonReportTest, LatencyPerSecondWithNullWhereASecondHasNone) {
    SeriesReport report = ExampleReport();
    report.tests = {1, 6};
    report.idleLatency = {0.4f, 0.61234f};
    LatencyRecord& tcp = report.results[1].latency;
    tcp.medianMs = {23.4f, std::nullopt, 210.0004f};
    tcp.p95Ms = {31.25f, std::nullopt, 250.5f};
    tcp.probeLossPercent = {0.0f, 100.0f, 8.333333f};
    tcp.flowRttMs = {25.1f, std::nullopt, 199.9996f};
    report.results[6].latency.medianMs = {1.0f, 2.0f, 3.0f};
    report.results[6].latency.p95Ms = {1.5f, 2.5f, 3.5f};
    report.results[6].latency.probeLossPercent = {0.0f, 0.0f, std::nullopt};
    const QJsonObject root = Root(report);

    const QJsonObject idle = root["idle_latency_ms"].toObject();
    EXPECT_DOUBLE_EQ(idle["median"].toDouble(), 0.4);
    EXPECT_DOUBLE_EQ(idle["p95"].toDouble(), 0.612);

    const QJsonArray tests = root["tests"].toArray();
    const QJsonObject test1 = tests[0].toObject();
    const QJsonObject latency1 = test1["latency_ms"].toObject();
    using Figures = std::vector<std::string>;
    EXPECT_EQ(Texts(latency1["median"]), (Figures{"23.4", "null", "210"}));
    EXPECT_EQ(Texts(latency1["p95"]), (Figures{"31.25", "null", "250.5"}));
    EXPECT_EQ(Texts(latency1["probe_loss_percent"]), (Figures{"0", "100", "8.33"}));
    EXPECT_EQ(Texts(test1["flow_rtt_ms"]), (Figures{"25.1", "null", "200"}));

    const QJsonObject test6 = tests[1].toObject();
    EXPECT_FALSE(test6.contains("flow_rtt_ms"));
    EXPECT_EQ(Texts(test6["latency_ms"].toObject()["median"]), (Figures{"1", "2", "3"}));
    EXPECT_EQ(Texts(test6["latency_ms"].toObject()["probe_loss_percent"]),
              (Figures{"0", "0", "null"}));
}

// Each test is graded by the median of its seconds' medians less the idle
// median, the series by its worst test; null where there is no grade.
TEST(JsonReportTest, GradesEachTestAndTheSeriesByTheWorstTest) {
    SeriesReport report = ExampleReport();
    report.idleLatency = {0.5f, 0.75f};
    report.results[1].latency.medianMs = {199.5f, std::nullopt, 250.5f, 100.5f};
    report.results[6].latency.medianMs = {400.5f, 390.5f, 410.5f};
    const QJsonObject root = Root(report);
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 3);
    EXPECT_EQ(tests[0].toObject()["grade"].toString(), "C");
    EXPECT_DOUBLE_EQ(tests[0].toObject()["added_latency_ms"].toDouble(), 199.0);
    ASSERT_TRUE(tests[1].toObject().contains("grade"));
    EXPECT_TRUE(tests[1].toObject()["grade"].isNull());  // test 2 measured no latency
    EXPECT_TRUE(tests[1].toObject()["added_latency_ms"].isNull());
    EXPECT_EQ(tests[2].toObject()["grade"].toString(), "F");
    EXPECT_DOUBLE_EQ(tests[2].toObject()["added_latency_ms"].toDouble(), 400.0);
    EXPECT_EQ(root["grade"].toString(), "F");
    EXPECT_DOUBLE_EQ(root["added_latency_ms"].toDouble(), 400.0);

    // Without the idle figure nothing can be graded.
    report.idleLatency = {};
    const QJsonObject ungraded = Root(report);
    ASSERT_TRUE(ungraded.contains("grade"));
    EXPECT_TRUE(ungraded["grade"].isNull());
    EXPECT_TRUE(ungraded["added_latency_ms"].isNull());
    EXPECT_TRUE(ungraded["tests"].toArray()[0].toObject()["grade"].isNull());
}

// Per test and direction one value per recorded second, as recorded (0
// included, the largest sample whole); a test without other traffic, as
// from a results file, has both lists, empty.
TEST(JsonReportTest, OtherTrafficPerSecondAndDirection) {
    SeriesReport report = ExampleReport();
    report.results[1].otherTraffic = {{3750, 0, 2147483647}, {0, 12, 1}};
    report.results[6].otherTraffic = {{5, 6, 7}, {8, 9, 10}};
    const QJsonArray tests = Root(report)["tests"].toArray();
    ASSERT_EQ(tests.size(), 3);
    const auto values = [](const QJsonObject& test, const char* direction) {
        std::vector<int64_t> list;
        for (const QJsonValue& value : test["other_traffic"].toObject()[direction].toArray()) {
            EXPECT_TRUE(value.isDouble()) << direction;
            list.push_back(value.toInteger(-1));
        }
        return list;
    };
    using Values = std::vector<int64_t>;
    const QJsonObject test1 = tests[0].toObject();
    EXPECT_EQ(values(test1, "download"), (Values{3750, 0, 2147483647}));
    EXPECT_EQ(values(test1, "upload"), (Values{0, 12, 1}));
    const QJsonObject test6 = tests[2].toObject();
    EXPECT_EQ(values(test6, "download"), (Values{5, 6, 7}));
    EXPECT_EQ(values(test6, "upload"), (Values{8, 9, 10}));
    const QJsonObject other2 = tests[1].toObject()["other_traffic"].toObject();
    for (const char* direction : {"download", "upload"}) {
        ASSERT_TRUE(other2[direction].isArray()) << direction;
        EXPECT_TRUE(other2[direction].toArray().isEmpty()) << direction;
    }
}

// Scripts can rely on the keys: with nothing measured the idle figures are
// null and every list is there, empty.
TEST(JsonReportTest, NothingMeasuredGivesNullIdleAndEmptyLists) {
    SeriesReport report = ExampleReport();
    report.tests = {2, 5};
    const QJsonObject root = Root(report);
    const QJsonObject idle = root["idle_latency_ms"].toObject();
    ASSERT_TRUE(idle.contains("median"));
    ASSERT_TRUE(idle.contains("p95"));
    EXPECT_TRUE(idle["median"].isNull());
    EXPECT_TRUE(idle["p95"].isNull());
    for (const QJsonValue& value : root["tests"].toArray()) {
        const QJsonObject test = value.toObject();
        SCOPED_TRACE(test["id"].toInt());
        const QJsonObject latency = test["latency_ms"].toObject();
        for (const char* key : {"median", "p95", "probe_loss_percent"}) {
            ASSERT_TRUE(latency[key].isArray()) << key;
            EXPECT_TRUE(latency[key].toArray().isEmpty()) << key;
        }
        EXPECT_EQ(test.contains("flow_rtt_ms"), test["id"].toInt() == 2);
        if (test.contains("flow_rtt_ms")) {
            ASSERT_TRUE(test["flow_rtt_ms"].isArray());
            EXPECT_TRUE(test["flow_rtt_ms"].toArray().isEmpty());
        }
    }
}

}  // namespace

namespace {

std::vector<std::string> Strings(const QJsonValue& list) {
    std::vector<std::string> strings;
    for (const QJsonValue& value : list.toArray())
        strings.push_back(value.toString().toStdString());
    return strings;
}

// Each recorded second's end, UTC to the millisecond, rounded to the
// nearest one; a test that recorded none has an empty list.
TEST(JsonReportTest, EachTestTellsWhenItsRecordedSecondsEnded) {
    SeriesReport report = ExampleReport();
    // 2026-12-14T09:30:01.000Z and .9995 s later, on the way to the next.
    constexpr int64_t kSecondNs = 1'000'000'000;
    constexpr int64_t kStartNs = 1'797'240'601LL * kSecondNs;
    report.secondEndsNs[1] = {kStartNs, kStartNs + kSecondNs - 500'000,
                              kStartNs + 2 * kSecondNs + 499'999};
    const QJsonArray tests = Root(report)["tests"].toArray();
    ASSERT_EQ(tests.size(), 3);
    EXPECT_EQ(Strings(tests[0].toObject()["second_ends"]),
              (std::vector<std::string>{"2026-12-14T09:30:01.000Z", "2026-12-14T09:30:02.000Z",
                                        "2026-12-14T09:30:03.000Z"}));
    for (const int index : {1, 2}) {
        const QJsonObject test = tests[index].toObject();
        ASSERT_TRUE(test["second_ends"].isArray()) << test["id"].toInt();
        EXPECT_TRUE(test["second_ends"].toArray().isEmpty()) << test["id"].toInt();
    }
}

}  // namespace
