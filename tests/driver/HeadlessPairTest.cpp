// Morquin without a window as a process in the node's test namespace, under
// the headless driver and under the driver's window: a full series, and the
// node stopped by SIGTERM in the middle of one.
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "ProcessPairTest.h"
#include "ResultsFile.h"

using namespace drivertest;
using testsupport::EnterNamespace;
using testsupport::NetnsPair;

namespace {

constexpr int kNodeStartMs = 10000;
constexpr int kNodeLineMs = 5000;

// What the node prints for the test driver's connection.
std::string DriverLine(const char* what) {
    return std::string("driver ") + NetnsPair::kDriverAddress + " " + what + " (slot 0)";
}

class HeadlessPairTest : public ProcessPairTest {
  protected:
    // The headless node hosting in the node's namespace, with no display.
    void StartHeadlessNode() {
        node = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", pair->NodeNs(), MORQUIN_PROGRAM,
                                     "--host", NetnsPair::kNodeAddress, "--port", "20000"},
            kNoDisplay);
        ASSERT_TRUE(node->Started());
        const std::string hosting = std::string("hosting on ") + NetnsPair::kNodeAddress +
                                    " port 20000, capturing on " + pair->NodeIf();
        ASSERT_TRUE(node->WaitForOutput(hosting, kNodeStartMs)) << node->Stdout() << node->Stderr();
    }

    // The driver's connection came and went in the node's lines, in order.
    void ExpectNodeSawTheDriverComeAndGo() {
        ASSERT_TRUE(node->WaitForOutput(DriverLine("left"), kNodeLineMs)) << node->Stdout();
        const std::string lines = node->Stdout();
        const size_t connected = lines.find(DriverLine("connected"));
        ASSERT_NE(connected, std::string::npos) << lines;
        EXPECT_LT(connected, lines.find(DriverLine("left"))) << lines;
    }

    // The node stops as its Stop button does, with status 0 and no error.
    void StopNode() {
        node->Signal(SIGTERM);
        EXPECT_EQ(node->Wait(kNodeLineMs), 0) << node->Stdout() << node->Stderr();
        EXPECT_EQ(node->Stderr(), "");
    }

    std::unique_ptr<ChildProcess> node;
};

// The results file as the headless driver saved it.
TestResults ReadResults(const std::string& path) {
    XmlResultsReader reader;
    TestResults results;
    std::string error;
    EXPECT_TRUE(reader.Read(path, results, &error)) << error;
    return results;
}

QJsonObject ReadJson(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_TRUE(document.isObject());
    return document.object();
}

// Every test in the JSON holds the results file's samples for it.
void ExpectJsonSamplesEqualTheFile(const QJsonObject& root, const TestResults& fromFile) {
    for (const QJsonValue& value : root["tests"].toArray()) {
        const QJsonObject test = value.toObject();
        const int id = test["id"].toInt();
        SCOPED_TRACE(id);
        ASSERT_GE(id, 1);
        ASSERT_LT(id, kResultCount);
        EXPECT_EQ(Samples(test["download"]), fromFile[id].download);
        EXPECT_EQ(Samples(test["upload"]), fromFile[id].upload);
    }
}

// The sample lines of a Prometheus text file: "name{labels}" to its value.
std::map<std::string, double> MetricLines(const std::string& text) {
    std::map<std::string, double> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos)
            continue;
        lines[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return lines;
}

TEST_F(HeadlessPairTest, HeadlessDriverRunsAllSixTestsAgainstTheHeadlessNode) {
    StartHeadlessNode();
    constexpr int kSeconds = 2;
    auto driver = StartHeadlessDriver({"--seconds", std::to_string(kSeconds), "--save",
                                       Path("series.xml"), "--json", Path("series.json")});
    ASSERT_TRUE(driver->Started());
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 0) << driver->Stdout() << driver->Stderr();
    EXPECT_NE(driver->Stdout().find("test 6  UDP - Upload/Download test"), std::string::npos)
        << driver->Stdout();

    const QJsonObject root = ReadJson(dir.filePath("series.json"));
    EXPECT_EQ(root["end"].toString(), "finished");
    EXPECT_EQ(root["test_seconds"].toInt(), kSeconds);
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 6);
    for (int index = 0; index < tests.size(); ++index) {
        const QJsonObject test = tests[index].toObject();
        const int id = index + 1;
        SCOPED_TRACE(id);
        EXPECT_EQ(test["id"].toInt(), id);
        EXPECT_EQ(Samples(test["download"]).size(), RecordsDownload(id) ? size_t{kSeconds} : 0u);
        EXPECT_EQ(Samples(test["upload"]).size(), RecordsUpload(id) ? size_t{kSeconds} : 0u);
    }
    ExpectJsonSamplesEqualTheFile(root, ReadResults(Path("series.xml")));

    ExpectNodeSawTheDriverComeAndGo();
    StopNode();
}

TEST_F(HeadlessPairTest, WindowDriverRunsAllSixTestsAgainstTheHeadlessNode) {
    StartHeadlessNode();
    constexpr size_t kSeconds = 2;
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        DriverWindowDriver driver;
        driver.Fill(NetnsPair::kNodeAddress, NetnsPair::kDriverAddress, "20000");
        driver.Tick({1, 2, 3, 4, 5, 6}, QString::number(kSeconds));
        driver.PressStart();
        ASSERT_EQ(driver.Text(1011), "Stop")
            << (SeenBoxes().empty() ? std::string() : SeenBoxes().front().text.toStdString());
        ASSERT_TRUE(driver.WaitForText(1011, "Start", kSeriesTimeoutMs))
            << "the series stalled at test " << driver.Dialog().CurrentTest();
        for (int test = 1; test <= 6; ++test) {
            SCOPED_TRACE(test);
            const TestResult record = driver.Dialog().Record(test);
            EXPECT_EQ(record.download.size(), RecordsDownload(test) ? kSeconds : 0u);
            EXPECT_EQ(record.upload.size(), RecordsUpload(test) ? kSeconds : 0u);
        }
        EXPECT_TRUE(ProcessUntil([&] { return driver.AllStopped(); }, 3000));
        EXPECT_TRUE(SeenBoxes().empty()) << SeenBoxes().front().text.toStdString();
    }
    ExpectNodeSawTheDriverComeAndGo();
    StopNode();
}

// The node stops hosting while test 2 runs: every connected driver gets its
// StopMessage, so the driver ends early with the status for a series the
// node ended (3), and writes what it had.
TEST_F(HeadlessPairTest, NodeStoppedBySigtermMidSeriesLeavesTheDriverItsSamples) {
    StartHeadlessNode();
    auto driver = StartHeadlessDriver({"--tests", "2,5", "--seconds", "30", "--save",
                                       Path("stopped.xml"), "--json", Path("stopped.json")});
    ASSERT_TRUE(driver->WaitForOutput("test 2  TCP - Download test", kNodeStartMs))
        << driver->Stdout() << driver->Stderr();
    ASSERT_TRUE(node->WaitForOutput(DriverLine("connected"), kNodeLineMs)) << node->Stdout();

    StopNode();
    EXPECT_EQ(driver->Wait(10000), 3) << driver->Stderr();
    EXPECT_NE(driver->Stderr().find("The node stopped the series."), std::string::npos)
        << driver->Stderr();

    const QJsonObject root = ReadJson(dir.filePath("stopped.json"));
    EXPECT_EQ(root["end"].toString(), "node_stopped");
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_FALSE(tests.isEmpty());
    EXPECT_EQ(tests[0].toObject()["id"].toInt(), 2);
    EXPECT_FALSE(Samples(tests[0].toObject()["download"]).empty()) << "the samples are kept";
    ExpectJsonSamplesEqualTheFile(root, ReadResults(Path("stopped.xml")));
}

// The metrics file of a real series holds the JSON's figures in bytes per
// second, its end and start time, under the node's label; promtool (where
// installed) accepts it.
TEST_F(HeadlessPairTest, MetricsFileHoldsTheSeriesFiguresBesideTheJson) {
    StartHeadlessNode();
    auto driver = StartHeadlessDriver({"--tests", "2,4", "--seconds", "2", "--json",
                                       Path("series.json"), "--metrics", Path("series.prom")});
    ASSERT_TRUE(driver->Started());
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 0) << driver->Stdout() << driver->Stderr();

    const QJsonObject root = ReadJson(dir.filePath("series.json"));
    const std::string text = ReadAll(Path("series.prom"));
    const std::map<std::string, double> lines = MetricLines(text);
    const std::string node = std::string("node=\"") + NetnsPair::kNodeAddress + "\"";
    EXPECT_EQ(lines.at("velthar_series_end{" + node + ",reason=\"finished\"}"), 1) << text;
    EXPECT_EQ(lines.at("velthar_series_start_time_seconds{" + node + "}"),
              QDateTime::fromString(root["start_time"].toString(), Qt::ISODate).toSecsSinceEpoch());
    EXPECT_EQ(lines.at("velthar_capture_dropped_datagrams{" + node + "}"),
              root["capture_drops"].toDouble());

    int directions = 0;
    for (const QJsonValue& value : root["tests"].toArray()) {
        const QJsonObject test = value.toObject();
        for (const char* direction : {"download", "upload"}) {
            const QJsonObject figures = test[direction].toObject();
            if (figures["samples"].toArray().isEmpty())
                continue;
            ++directions;
            const std::string labels =
                "{" + node + ",test=\"" + std::to_string(test["id"].toInt()) + "\",test_name=\"" +
                test["name"].toString().toStdString() + "\",direction=\"" + direction + "\"}";
            SCOPED_TRACE(labels);
            EXPECT_DOUBLE_EQ(lines.at("velthar_rate_average_bytes_per_second" + labels),
                             figures["average"].toDouble() * 1000);
            EXPECT_EQ(lines.at("velthar_rate_max_bytes_per_second" + labels),
                      figures["max"].toDouble() * 1000);
        }
    }
    EXPECT_EQ(directions, 2) << "test 2 downloads, test 4 uploads";

    // Test 4's loss: the JSON's per-second loss weighted by what each second
    // sent (the JSON keeps two decimals of a percent).
    const QJsonObject upload4 = root["tests"].toArray()[1].toObject()["upload"].toObject();
    double sent = 0, lost = 0;
    for (int second = 0; second < upload4["sent"].toArray().size(); ++second) {
        const QJsonValue percent = upload4["loss_percent"].toArray()[second];
        if (percent.isNull())
            continue;
        sent += upload4["sent"].toArray()[second].toDouble();
        lost += upload4["sent"].toArray()[second].toDouble() * percent.toDouble() / 100;
    }
    ASSERT_GT(sent, 0) << "the node gave no figure";
    EXPECT_NEAR(lines.at("velthar_udp_upload_loss_ratio{" + node +
                         ",test=\"4\",test_name=\"UDP - Upload test\"}"),
                lost / sent, 1e-4);

    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        const std::string check = "promtool check metrics < " + Path("series.prom") + " 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << text;
    }
    ExpectNodeSawTheDriverComeAndGo();
    StopNode();
}

// A metrics file that cannot be written is a file that could not be
// written: status 4, the path named, the JSON still written.
TEST_F(HeadlessPairTest, MetricsFileThatCannotBeWrittenGivesStatusFour) {
    StartHeadlessNode();
    const std::string unwritable = Path("absent/series.prom");
    auto driver = StartHeadlessDriver(
        {"--tests", "2", "--seconds", "1", "--json", Path("series.json"), "--metrics", unwritable});
    ASSERT_TRUE(driver->Started());
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 4) << driver->Stdout() << driver->Stderr();
    EXPECT_NE(driver->Stderr().find("Velthar: Cannot write " + unwritable), std::string::npos)
        << driver->Stderr();
    EXPECT_EQ(ReadJson(dir.filePath("series.json"))["end"].toString(), "finished");
    StopNode();
}

}  // namespace
