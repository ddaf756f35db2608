// The sequencer against a stand-in node on loopback. The meter's period is
// lengthened so that the test itself delivers every report.
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "FakeNode.h"
#include "NetnsPair.h"
#include "measure/TrafficMeter.h"
#include "protocol/TestProtocol.h"

using namespace drivertest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr unsigned kManualReports = 3600 * 1000;
// The driver sends the next test only once the connection has been quiet
// for a moment after a test in which the node writes load into it.
constexpr int kQuietMs = 350;

class DriverSeriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();  // capture on loopback
        driver = std::make_unique<DriverWindowDriver>();
        driver->Dialog().meterPeriodMs = kManualReports;
        node = std::make_unique<FakeNode>();
        ASSERT_NE(node->Port(), 0);
    }
    void TearDown() override {
        driver.reset();
        node.reset();
    }

    DriverMainDialog& Dialog() { return driver->Dialog(); }

    // Ticks the tests, presses Start and reads the length message and the
    // first test message at the node.
    void Start(const std::vector<int>& tests, const QString& seconds) {
        driver->Fill("127.0.0.1", "127.0.0.1", QString::number(node->Port()));
        driver->Tick(tests, seconds);
        driver->PressStart();
        ASSERT_TRUE(SeenBoxes().empty()) << SeenBoxes().front().text.toStdString();
        ASSERT_EQ(driver->Text(1011), "Stop");
        ASSERT_TRUE(node->WaitForMessages(2));
    }
    void Echo(int test) {
        node->Send(static_cast<uint8_t>(test));
        ASSERT_TRUE(ProcessUntil([&] { return Dialog().CurrentTest() == test; }, 3000))
            << "echo " << test << " not taken";
        // The test becomes current before its generator starts.
        if (DriverSends(test)) {
            ASSERT_TRUE(ProcessUntil([&] { return Dialog().IsGeneratorRunning(); }, 3000));
        }
    }
    void Report(float download, float upload, int kind = DataBytes) {
        Dialog().OnDriverMeterReport(kind, download, upload);
    }
    // The messages the node has seen after the first `skip`.
    std::vector<Bytes> MessagesAfter(size_t skip) {
        const auto all = node->Messages();
        return std::vector<Bytes>(all.begin() + std::min(skip, all.size()), all.end());
    }
    // Reports until the node sees one more message: the driver repeats a
    // test message that reached the node glued to test load.
    Bytes ReportUntilMessage(float download, float upload, int tries = 4) {
        const size_t seen = node->Messages().size();
        for (int i = 0; i < tries; ++i) {
            Report(download, upload);
            if (node->WaitForMessages(seen + 1, 1100))
                return node->Messages()[seen];
        }
        return {};
    }
    void ExpectIdle() {
        EXPECT_TRUE(driver->WaitForText(1011, "Start"));
        EXPECT_EQ(driver->Text(1023), "0 (0)");
        EXPECT_EQ(driver->Text(1024), "0");
        EXPECT_EQ(driver->Text(1025), "0");
        EXPECT_TRUE(ProcessUntil([&] { return driver->AllStopped(); }, 3000));
        EXPECT_FALSE(Dialog().SeriesRunning());
    }

    std::unique_ptr<DriverWindowDriver> driver;
    std::unique_ptr<FakeNode> node;
};

// --- which tests run, and in which order -----------------------------------

struct OrderRow {
    const char* name;
    std::vector<int> ticked;
    std::vector<int> pending;  // last entry runs first
};

class PendingOrderTest : public DriverSeriesTest, public ::testing::WithParamInterface<OrderRow> {};

TEST_P(PendingOrderTest, TickedTestsRunInAscendingOrder) {
    const OrderRow& row = GetParam();
    Start(row.ticked, "5");
    EXPECT_EQ(Dialog().PendingTests(), row.pending);
    EXPECT_EQ(Dialog().NetPage().testCount.load(), static_cast<int>(row.pending.size()));
    const auto messages = node->Messages();
    EXPECT_EQ(messages[0], (Bytes{108, 5, 0}));
    EXPECT_EQ(messages[1], (Bytes{static_cast<uint8_t>(row.pending.back())}));

    // Each echo takes the last entry, whatever it holds, and the status
    // shows the running test and the size of the series.
    Echo(row.pending.back());
    auto rest = row.pending;
    rest.pop_back();
    EXPECT_EQ(Dialog().PendingTests(), rest);
    Report(1000, 1000);
    EXPECT_EQ(driver->Text(1023), QStringLiteral("%1 (%2)")
                                      .arg(row.pending.back())
                                      .arg(static_cast<int>(row.pending.size())));
}

INSTANTIATE_TEST_SUITE_P(Series, PendingOrderTest,
                         ::testing::Values(OrderRow{"all", {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}},
                                           OrderRow{"only5", {5}, {5}},
                                           OrderRow{"one_four_six", {1, 4, 6}, {6, 4, 1}},
                                           OrderRow{"udp", {4, 5, 6}, {6, 5, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- when a test ends, and what it records ----------------------------------

class EndConditionTest : public DriverSeriesTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndConditionTest, TestEndsAtTheReportAfterItsLastSample) {
    const int test = GetParam();
    const bool last = test == 6;
    Start(last ? std::vector<int>{6} : std::vector<int>{test, 6}, "2");
    Echo(test);
    const bool downloads = test == 2 || test == 3 || test == 5 || test == 6;
    const bool uploads = test != 2 && test != 5;
    EXPECT_EQ(Dialog().IsGeneratorRunning(), uploads);

    const size_t before = node->Messages().size();
    // In a UDP upload test the period that holds the echo is a lead-in: the
    // load has not filled it on either side, so it is no second.
    if (test == 4 || test == 6)
        Report(7000.0f, 7000.0f);
    Report(2500.0f, 3700.0f);
    Report(4200.0f, 1100.0f);
    TestResult record = Dialog().Record(test);
    EXPECT_EQ(record.download, downloads ? (std::vector<int32_t>{2, 4}) : std::vector<int32_t>{});
    EXPECT_EQ(record.upload, uploads ? (std::vector<int32_t>{3, 1}) : std::vector<int32_t>{});
    EXPECT_EQ(record.max, uploads ? (downloads ? 4 : 3) : 4);
    // Blocks of the driver's load of at most three bytes count as messages
    // too: look for the next test's, or the end's.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<Bytes> early = MessagesAfter(before);
    const Bytes next{static_cast<uint8_t>(last ? kStopMessage : 6)};
    EXPECT_EQ(std::count(early.begin(), early.end(), next), 0) << "a test message came too early";

    ProcessFor(kQuietMs);
    if (last) {
        // The end of the last test ends the series.
        Report(9000.0f, 9000.0f);
        ASSERT_TRUE(node->WaitForMessages(before + 1) ||
                    node->LoadBytes() > 0);  // the stop may reach the node glued to load
        ExpectIdle();
        EXPECT_EQ(Dialog().Record(test).download.size(), 2u) << "no sample at the end";
        return;
    }
    EXPECT_EQ(ReportUntilMessage(9000.0f, 9000.0f), (Bytes{6}));
    EXPECT_FALSE(Dialog().IsGeneratorRunning());
    record = Dialog().Record(test);
    EXPECT_EQ(record.download.size(), downloads ? 2u : 0u);
    EXPECT_EQ(record.upload.size(), uploads ? 2u : 0u);

    // Without an echo the ended test stays current and is asked for again,
    // at a report once the message sent before has been taken in (on a busy
    // host its acknowledgement may miss the first report).
    EXPECT_EQ(ReportUntilMessage(0, 0), (Bytes{6}));
    EXPECT_EQ(Dialog().CurrentTest(), test);

    Echo(6);
    EXPECT_TRUE(Dialog().PendingTests().empty());
}

INSTANTIATE_TEST_SUITE_P(Series, EndConditionTest, ::testing::Range(1, 7),
                         [](const auto& info) { return "test" + std::to_string(info.param); });

// --- the test length as typed -----------------------------------------------

struct LengthRow {
    const char* name;
    const char* text;
    Bytes message;
    uint16_t seconds;
};

class LengthTextTest : public DriverSeriesTest, public ::testing::WithParamInterface<LengthRow> {};

TEST_P(LengthTextTest, LengthIsReadAsAtoiDoesAndSentLittleEndian) {
    const LengthRow& row = GetParam();
    if (row.seconds == 0) {
        // Read as 0: refused with a message, and the node hears nothing.
        driver->Fill("127.0.0.1", "127.0.0.1", QString::number(node->Port()));
        driver->Tick({2, 5}, row.text);
        driver->PressStart();
        ProcessFor(kQuietMs);
        ASSERT_EQ(SeenBoxes().size(), 1u);
        EXPECT_EQ(SeenBoxes()[0].caption.toStdString(), "Start");
        EXPECT_EQ(driver->Text(1011), "Start");
        EXPECT_TRUE(node->Messages().empty());
        EXPECT_TRUE(driver->AllStopped());
        return;
    }
    Start({2, 5}, row.text);
    EXPECT_EQ(node->Messages()[0], row.message);
    EXPECT_EQ(Dialog().TestSeconds(), row.seconds);
}

INSTANTIATE_TEST_SUITE_P(Series, LengthTextTest,
                         ::testing::Values(LengthRow{"thirty", "30", {108, 30, 0}, 30},
                                           LengthRow{"three_hundred", "300", {108, 44, 1}, 300},
                                           LengthRow{"leading_digits", "7x", {108, 7, 0}, 7},
                                           LengthRow{"zero", "0", {108, 0, 0}, 0},
                                           LengthRow{"letters", "abc", {108, 0, 0}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- single rules -------------------------------------------------------------

TEST_F(DriverSeriesTest, NoTestTickedSendsLengthThenStopAndStaysIdle) {
    driver->Fill("127.0.0.1", "127.0.0.1", QString::number(node->Port()));
    driver->Tick({}, "30");
    driver->PressStart();
    EXPECT_EQ(driver->Text(1011), "Start");
    ASSERT_TRUE(node->WaitForMessages(2));
    EXPECT_EQ(node->Messages()[0], (Bytes{108, 30, 0}));
    EXPECT_EQ(node->Messages()[1], (Bytes{0}));
    EXPECT_TRUE(node->WaitForClose());
    ExpectIdle();
    EXPECT_TRUE(SeenBoxes().empty());
}

TEST_F(DriverSeriesTest, MaxIsTheLargestStoredSampleDownloadComparedFirst) {
    Start({3}, "5");
    Echo(3);
    Report(1999.9f, 0.0f);
    TestResult record = Dialog().Record(3);
    EXPECT_EQ(record.download, (std::vector<int32_t>{1}));
    EXPECT_EQ(record.upload, (std::vector<int32_t>{0}));
    EXPECT_EQ(record.max, 1);
    Report(5000.0f, 7999.0f);
    Report(3000.0f, 6000.0f);
    record = Dialog().Record(3);
    EXPECT_EQ(record.download, (std::vector<int32_t>{1, 5, 3}));
    EXPECT_EQ(record.upload, (std::vector<int32_t>{0, 7, 6}));
    EXPECT_EQ(record.max, 7);
    EXPECT_EQ(driver->Text(1024), "3");
    EXPECT_EQ(driver->Text(1025), "6");
}

// The node answers a repeated test message whose first echo was only late:
// the second echo of the running test leaves the tests to come as they were.
TEST_F(DriverSeriesTest, AnExtraEchoSkipsNoTest) {
    Start({2, 4, 5}, "1");
    Echo(2);
    node->Send(2);  // the answer to a repeated test message
    ProcessFor(kQuietMs);
    EXPECT_EQ(Dialog().PendingTests(), (std::vector<int>{5, 4}));
    Report(3000.0f, 0);
    ProcessFor(kQuietMs);
    EXPECT_EQ(ReportUntilMessage(0, 0), (Bytes{4}));
}

TEST_F(DriverSeriesTest, ReportsOfOtherKindsChangeNothing) {
    Start({5}, "5");
    Echo(5);
    const QString status = driver->Text(1023);
    for (int kind : {DataAverage, OverheadBytes, OverheadAverage})
        Report(8000.0f, 9000.0f, kind);
    TestResult untouched;
    untouched.name = "UDP - Download test";
    EXPECT_EQ(Dialog().Record(5), untouched);
    EXPECT_EQ(driver->Text(1023), status);
    EXPECT_EQ(driver->Text(1024), "0");
}

TEST_F(DriverSeriesTest, NodeStoppingHostingEndsTheSeriesKeepingSamples) {
    Start({2, 5}, "30");
    Echo(2);
    Report(4000.0f, 0);
    Report(6000.0f, 0);
    const size_t seen = node->Messages().size();
    node->Send(0);  // acted upon on the stream client's own thread
    ExpectIdle();
    EXPECT_EQ(Dialog().Record(2).download, (std::vector<int32_t>{4, 6}));
    EXPECT_TRUE(ProcessUntil(
        [&] {
            return Dialog().NetPage().NoteText() == "The node stopped hosting; 2 s of test 2 kept.";
        },
        3000))
        << Dialog().NetPage().NoteText().toStdString();
    ASSERT_TRUE(node->WaitForMessages(seen + 1));
    EXPECT_EQ(node->Messages()[seen], (Bytes{0}));
    EXPECT_TRUE(node->WaitForClose());

    // Nothing of the ended series counts any more.
    Report(9000.0f, 0);
    EXPECT_EQ(Dialog().Record(2).download.size(), 2u);
    EXPECT_EQ(driver->Text(1024), "0");
}

TEST_F(DriverSeriesTest, ClosingTheWindowWaitsForAStopRunningOnAWorker) {
    Start({5}, "1");
    Echo(5);
    Report(2000.0f, 0);
    const size_t seen = node->Messages().size();
    // The last report ends the series on the reporting thread, which then
    // goes on through the rest of the stop while the window closes.
    DriverMainDialog* dialog = &Dialog();
    std::thread meterThread([dialog] { dialog->OnDriverMeterReport(DataBytes, 0.0f, 0.0f); });
    ASSERT_TRUE(node->WaitForMessages(seen + 1));  // the stop is under way
    EXPECT_EQ(node->Messages()[seen], (Bytes{0}));
    driver.reset();
    meterThread.join();
}

TEST_F(DriverSeriesTest, StopButtonStopsEverythingAndTellsTheNode) {
    Start({4, 6}, "30");
    Echo(4);
    EXPECT_TRUE(Dialog().IsGeneratorRunning());
    const size_t seen = node->Messages().size();
    driver->PressStart();
    EXPECT_EQ(driver->Text(1011), "Start");
    ExpectIdle();
    ASSERT_TRUE(node->WaitForMessages(seen + 1));
    EXPECT_EQ(node->Messages()[seen], (Bytes{0}));
    // A late echo finds the series idle.
    EXPECT_EQ(Dialog().CurrentTest(), 4);
}

TEST_F(DriverSeriesTest, UnreachableNodeShowsTheClientErrorAndStopsAgain) {
    TestResults kept = Dialog().Results();
    kept[2].download = {7, 8};
    Dialog().SetResults(kept, 2);
    const uint16_t closedPort = node->Port();
    node.reset();  // nothing listens there any more
    driver->Fill("127.0.0.1", "127.0.0.1", QString::number(closedPort));
    driver->Tick({1, 2}, "3");
    driver->PressStart();
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "CClient::Error");
    // The endpoint's text, then what it means for the user.
    EXPECT_EQ(SeenBoxes()[0].text,
              "WSAECONNREFUSED\nConnection refused\nNothing accepts connections at that Node IP "
              "and Node Port: start hosting in Morquin there, or correct the port.");
    EXPECT_EQ(driver->Text(1011), "Start");
    EXPECT_TRUE(driver->AllStopped());
    EXPECT_EQ(Dialog().Record(2).download, (std::vector<int32_t>{7, 8})) << "results were reset";
}

TEST_F(DriverSeriesTest, NodeClosingTheConnectionEndsTheSeriesAndTellsTheUser) {
    Start({2, 5}, "30");
    Echo(2);
    Report(4000.0f, 0);
    Report(6000.0f, 0);
    node->CloseConnection();  // a node that died sends no StopMessage
    ASSERT_TRUE(ProcessUntil([&] { return !Dialog().IsStreamClientConnected(); }, 3000));
    Report(9000.0f, 0);
    ExpectIdle();
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "CClient::Error");
    EXPECT_EQ(SeenBoxes()[0].text, "The node closed the connection.");
    EXPECT_EQ(Dialog().Record(2).download, (std::vector<int32_t>{4, 6}));
    // One press starts a new series at once.
    SeenBoxes().clear();
    node = std::make_unique<FakeNode>();
    Start({5}, "3");
}

// The window closes just as the meter's report ends an upload test (its
// generator stopped, the next test asked for), many times over.
TEST_F(DriverSeriesTest, ClosingTheWindowAtTheEndOfAnUploadTestIsSafe) {
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (!driver)
            driver = std::make_unique<DriverWindowDriver>();
        node = std::make_unique<FakeNode>();
        Dialog().meterPeriodMs = 20;
        Start({1, 4}, "1");
        Echo(1);
        ASSERT_TRUE(ProcessUntil([&] { return !Dialog().Record(1).upload.empty(); }, 3000));
        // The next report ends the test; close around that moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3 % 25));
        driver.reset();
        EXPECT_TRUE(node->WaitForClose());
    }
}

}  // namespace
