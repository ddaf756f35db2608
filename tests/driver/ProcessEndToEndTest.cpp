// Velthar and Morquin as processes in the two test namespaces: the headless
// driver against the window node, Ctrl-C to the headless driver, and a node
// killed in the middle of a series under either driver.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "FakeNode.h"
#include "NodeMainDialog.h"
#include "PausedReader.h"
#include "ProcessPairTest.h"
#include "ResultsFile.h"
#include "WindowNodeHosting.h"
#include "protocol/TestProtocol.h"

using namespace drivertest;
using testsupport::EnterNamespace;
using testsupport::NetnsPair;

namespace {

class ProcessEndToEndTest : public ProcessPairTest {
  protected:
    void TearDown() override {
        if (node) {
            EnterNamespace inNode(pair->NodeNs());
            node.reset();
        }
    }

    // Morquin's window in this process, hosting in the node's namespace.
    void HostWindowNode() {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        node = std::make_unique<NodeMainDialog>();
        ASSERT_TRUE(StartHosting(*node, NetnsPair::kNodeAddress, "20000", 3000));
    }

    // Morquin's window in a process of its own, hosting in the node's
    // namespace, so that it can be killed.
    std::unique_ptr<ChildProcess> StartNodeProcess() {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", pair->NodeNs(), self, "--window-node",
                                     NetnsPair::kNodeAddress, "20000"});
        EXPECT_TRUE(process->WaitForOutput("hosting", 10000)) << process->Stderr();
        return process;
    }

    // A stand-in node at port 20000 in the node's namespace, which shows
    // the driver's messages byte by byte.
    std::unique_ptr<FakeNode> StartFakeNode() {
        EnterNamespace inNode(pair->NodeNs());
        EXPECT_TRUE(inNode.Ok());
        auto fake = std::make_unique<FakeNode>(NetnsPair::kNodeAddress, 20000);
        EXPECT_EQ(fake->Port(), 20000);
        return fake;
    }

    // The length and the first test message reached the stand-in node, as
    // two blocks or, on a busy machine, glued into one (which it counts as
    // load): the driver now waits for the echo.
    static bool WaitForTheFirstTestMessage(FakeNode& fake, int ms) {
        return ProcessUntil([&] { return ReceivedBytes(fake) >= 4; }, ms);
    }
    // The driver's last message was its StopMessage, and then it closed.
    static bool EndedWithAStopMessage(FakeNode& fake, int ms) {
        return fake.WaitForClose(ms) && !fake.Messages().empty() &&
               fake.Messages().back() == std::vector<uint8_t>{kStopMessage};
    }
    static uint64_t ReceivedBytes(FakeNode& fake) {
        uint64_t bytes = fake.LoadBytes();
        for (const auto& message : fake.Messages())
            bytes += message.size();
        return bytes;
    }

    std::unique_ptr<NodeMainDialog> node;
};

QJsonObject ReadJsonFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

TEST_F(ProcessEndToEndTest, HeadlessDriverRunsAllSixTestsAgainstTheWindowNode) {
    HostWindowNode();
    constexpr int kSeconds = 2;
    auto driver = StartHeadlessDriver({"--seconds", std::to_string(kSeconds), "--save",
                                       Path("series.xml"), "--json", "-", "--png", Path("graphs")});
    ASSERT_TRUE(driver->Started());
    const int status = WaitForExit(*driver, kSeriesTimeoutMs);
    std::cout << driver->Stderr();
    ASSERT_EQ(status, 0) << driver->Stderr();

    // Progress went to stderr (stdout holds only the JSON): a line per
    // second and the closing table.
    const std::string progress = driver->Stderr();
    for (const char* part :
         {"Test 1: TCP - Upload test", "test 6  UDP - Upload/Download test", "download avg"})
        EXPECT_NE(progress.find(part), std::string::npos) << part;

    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(driver->Stdout()), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << driver->Stdout();
    const QJsonObject root = document.object();
    EXPECT_EQ(root["end"].toString(), "finished");
    EXPECT_EQ(root["node"].toString(), NetnsPair::kNodeAddress);
    EXPECT_EQ(root["test_seconds"].toInt(), kSeconds);
    EXPECT_EQ(root["capture_interface"].toString().toStdString(), pair->DriverIf());

    // The JSON's samples are the results file's, which the same writer as
    // File > Save Test wrote.
    XmlResultsReader reader;
    TestResults fromFile;
    std::string readError;
    ASSERT_TRUE(reader.Read(Path("series.xml"), fromFile, &readError)) << readError;
    {
        // File > Save Test of the same records writes the same bytes.
        DriverWindowDriver window;
        window.Dialog().SetResults(fromFile, kSeconds);
        window.Dialog().SaveTestTo(dir.filePath("window.xml"));
        EXPECT_EQ(ReadAll(Path("series.xml")), ReadAll(Path("window.xml")));
    }
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 6);
    for (const QJsonValue& value : tests) {
        const int id = value.toObject()["id"].toInt();
        SCOPED_TRACE(id);
        const auto download = Samples(value.toObject()["download"]);
        const auto upload = Samples(value.toObject()["upload"]);
        EXPECT_EQ(download, fromFile[id].download);
        EXPECT_EQ(upload, fromFile[id].upload);
        EXPECT_EQ(download.size(), RecordsDownload(id) ? size_t{kSeconds} : 0u);
        EXPECT_EQ(upload.size(), RecordsUpload(id) ? size_t{kSeconds} : 0u);
    }

    // The seven graphs at the size of the window's graph area.
    const DialogUnits du(DialogUnits::DialogFont());
    for (int index = 0; index < kResultCount; ++index) {
        QImage image;
        const QString png =
            QDir(dir.filePath("graphs")).filePath(QStringLiteral("test-%1.png").arg(index));
        ASSERT_TRUE(image.load(png, "PNG")) << png.toStdString();
        EXPECT_EQ(image.size(), QSize(du.X(296), du.Y(171)));
    }
}

struct StopSignalRow {
    const char* name;
    int signal;
};

void PrintTo(const StopSignalRow& row, std::ostream* out) {
    *out << row.name;
}

class HeadlessStopSignalTest : public ProcessEndToEndTest,
                               public ::testing::WithParamInterface<StopSignalRow> {};

// Ctrl-C, a kill, a closed terminal: each stops the series as the Stop
// button does; the node gets its StopMessage, the files are still written
// and the status is 128 plus the signal's number.
TEST_P(HeadlessStopSignalTest, StopsTheSeriesAndTheNodeGetsAStopMessage) {
    std::unique_ptr<FakeNode> fake = StartFakeNode();
    ASSERT_FALSE(HasFailure());
    auto driver = StartHeadlessDriver({"--tests", "2", "--save", Path("stopped.xml")});
    ASSERT_TRUE(WaitForTheFirstTestMessage(*fake, 10000)) << driver->Stderr();
    fake->Send(2);  // the echo: test 2 runs
    ASSERT_TRUE(driver->WaitForOutput("Test 2: TCP - Download test", 5000)) << driver->Stdout();

    driver->Signal(GetParam().signal);
    EXPECT_TRUE(EndedWithAStopMessage(*fake, 10000)) << driver->AllOutput();
    EXPECT_EQ(driver->Wait(10000), 128 + GetParam().signal) << driver->Stderr();
    EXPECT_TRUE(QFile::exists(dir.filePath("stopped.xml"))) << "the files are still written";
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessStopSignalTest,
                         ::testing::Values(StopSignalRow{"sigint", SIGINT},
                                           StopSignalRow{"sigterm", SIGTERM},
                                           StopSignalRow{"sighup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C after the last test's last second, as the series is ending: every
// test ran to its end, so the series is finished and the status 0.
TEST_F(ProcessEndToEndTest, ASignalAfterTheLastSecondLeavesTheSeriesFinished) {
    std::unique_ptr<FakeNode> fake = StartFakeNode();
    ASSERT_FALSE(HasFailure());
    auto driver =
        StartHeadlessDriver({"--tests", "2", "--seconds", "2", "--json", Path("late.json")});
    ASSERT_TRUE(WaitForTheFirstTestMessage(*fake, 10000)) << driver->AllOutput();
    fake->Send(2);  // the echo: test 2 runs
    for (int second = 1; second <= 2; ++second)
        ASSERT_TRUE(driver->WaitForLineWith("test 2  TCP - Download test", 5000))
            << second << "\n"
            << driver->AllOutput();

    driver->Signal(SIGINT);
    EXPECT_EQ(driver->Wait(10000), 0) << driver->AllOutput();
    EXPECT_EQ(driver->Stderr(), "");
    EXPECT_TRUE(EndedWithAStopMessage(*fake, 10000));
    EXPECT_EQ(ReadJsonFile(dir.filePath("late.json"))["end"].toString().toStdString(), "finished");
}

// The reader of the driver's lines goes away after the first one (`| head
// -n 1`): the series still runs to its end, the node gets its StopMessage,
// both files are written and the status is that of a finished series.
TEST_F(ProcessEndToEndTest, AClosedStandardOutputEndsOnlyTheProgressLines) {
    std::unique_ptr<FakeNode> fake = StartFakeNode();
    ASSERT_FALSE(HasFailure());
    auto driver = StartHeadlessDriverIntoHead({"--tests", "2", "--seconds", "2", "--save",
                                               Path("piped.xml"), "--json", Path("piped.json")});
    ASSERT_TRUE(WaitForTheFirstTestMessage(*fake, 10000)) << driver->AllOutput();
    // head has shown the first line and gone; every later line meets a
    // closed pipe.
    ASSERT_TRUE(driver->WaitForOutput("Velthar ", 5000)) << driver->AllOutput();
    fake->Send(2);  // the echo: test 2 runs

    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 0) << driver->AllOutput();
    EXPECT_TRUE(EndedWithAStopMessage(*fake, 10000)) << "no StopMessage";
    EXPECT_EQ(driver->OutLines().size(), 1u) << driver->Stdout();
    EXPECT_EQ(driver->Stderr(), "");
    EXPECT_TRUE(QFile::exists(dir.filePath("piped.xml")));
    const QJsonObject root = ReadJsonFile(dir.filePath("piped.json"));
    EXPECT_EQ(root["end"].toString(), "finished");
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 1);
    EXPECT_EQ(Samples(tests[0].toObject()["download"]).size(), 2u);
}

// The reader of the driver's lines stalls (a terminal paused with Ctrl-S, a
// pipe into a program that stopped reading): no period waits for it, so the
// series runs to its end and writes its files meanwhile; the lines wait, and
// come whole once read.
TEST_F(ProcessEndToEndTest, AStalledReaderOfTheLinesDelaysNoPeriod) {
    std::unique_ptr<FakeNode> fake = StartFakeNode();
    ASSERT_FALSE(HasFailure());
    testsupport::PausedReader reader;
    ASSERT_TRUE(reader.Ok());
    auto driver = std::make_unique<ChildProcess>(
        reader.Wrap(HeadlessDriverArgv({"--tests", "2", "--seconds", "2", "--save",
                                        Path("paused.xml"), "--json", Path("paused.json")})),
        DriverEnvironment());
    ASSERT_TRUE(WaitForTheFirstTestMessage(*fake, 10000)) << "the series waits for the reader";
    fake->Send(2);  // the echo: test 2 runs
    ASSERT_TRUE(EndedWithAStopMessage(*fake, 15000)) << "the periods wait for the reader";
    ASSERT_TRUE(ProcessUntil([&] { return QFile::exists(dir.filePath("paused.json")); }, 5000))
        << driver->Stderr();
    const QJsonObject root = ReadJsonFile(dir.filePath("paused.json"));
    EXPECT_EQ(root["end"].toString(), "finished");
    ASSERT_EQ(root["tests"].toArray().size(), 1);
    EXPECT_EQ(Samples(root["tests"].toArray()[0].toObject()["download"]).size(), 2u);
    EXPECT_TRUE(QFile::exists(dir.filePath("paused.xml")));
    EXPECT_FALSE(driver->Wait(0)) << "the lines were lost, not kept for the reader";

    const std::string lines = reader.ReadToEnd(10000);
    EXPECT_EQ(driver->Wait(10000), 0) << driver->Stderr();
    for (const char* part :
         {"Velthar ", "Test 2: TCP - Download test", "test 2  TCP - Download test", "download avg"})
        EXPECT_NE(lines.find(part), std::string::npos) << part << " in\n" << lines;
}

TEST_F(ProcessEndToEndTest, NodeKilledMidSeriesEndsTheWindowDriversSeries) {
    auto nodeProcess = StartNodeProcess();
    ASSERT_FALSE(HasFailure());
    EnterNamespace inDriver(pair->DriverNs());
    ASSERT_TRUE(inDriver.Ok());
    DriverWindowDriver driver;
    driver.Fill(NetnsPair::kNodeAddress, NetnsPair::kDriverAddress, "20000");
    driver.Tick({2, 5}, "30");
    driver.PressStart();
    ASSERT_EQ(driver.Text(1011), "Stop");
    ASSERT_TRUE(
        ProcessUntil([&] { return driver.Dialog().Record(2).download.size() >= 2; }, 10000));

    nodeProcess->Signal(SIGKILL);
    EXPECT_TRUE(driver.WaitForText(1011, "Start", 5000)) << "the driver waits for a dead node";
    EXPECT_TRUE(ProcessUntil([&] { return driver.AllStopped(); }, 3000));
    EXPECT_EQ(driver.Text(1023), "0 (0)");
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "CClient::Error");
    EXPECT_EQ(SeenBoxes()[0].text, "The node closed the connection.");
    EXPECT_GE(driver.Dialog().Record(2).download.size(), 2u) << "the samples are kept";
}

TEST_F(ProcessEndToEndTest, NodeKilledMidSeriesEndsTheHeadlessDriverWithItsSamples) {
    auto nodeProcess = StartNodeProcess();
    ASSERT_FALSE(HasFailure());
    auto driver =
        StartHeadlessDriver({"--tests", "2,5", "--seconds", "30", "--json", Path("killed.json")});
    ASSERT_TRUE(driver->WaitForOutput("Test 2: TCP - Download test", 10000)) << driver->Stderr();
    ASSERT_TRUE(driver->WaitForOutput("test 2  TCP - Download test", 5000));
    nodeProcess->Signal(SIGKILL);
    EXPECT_EQ(driver->Wait(10000), 3) << driver->Stderr();
    EXPECT_NE(driver->Stderr().find("CClient::Error: The node closed the connection."),
              std::string::npos)
        << driver->Stderr();

    QFile json(dir.filePath("killed.json"));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(json.readAll()).object();
    EXPECT_EQ(root["end"].toString(), "connection_closed");
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), 2);
    EXPECT_FALSE(Samples(tests[0].toObject()["download"]).empty()) << "the samples are kept";
}

}  // namespace
