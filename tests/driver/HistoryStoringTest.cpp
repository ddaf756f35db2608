// Each series the window runs is stored in the history when it ends, however
// it ended, unless storing is turned off; a store that cannot be reached
// ends nothing and is named in a box. Against a stand-in node on loopback
// (capture needs root); the meter's reports are delivered by the test.
#include <QAction>
#include <QLabel>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "FakeNode.h"
#include "HistoryStore.h"
#include "NetnsPair.h"
#include "measure/TrafficMeter.h"

using namespace drivertest;

namespace {

constexpr unsigned kManualReports = 3600 * 1000;
constexpr int kQuietMs = 350;  // as the sequencer waits before the next message

enum class Ending { Finished, StopButton, NodeStops, NodeCloses };

struct EndingRow {
    const char* name;
    Ending ending;
    uint16_t seconds;  // 2: the two samples are the whole test
    SeriesEnd stored;
    const char* endLine;  // the status group's line of how it ended; "" none
};

class HistoryStoringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();  // capture on loopback
        ASSERT_TRUE(folder.isValid());
        url = "sqlite://" + folder.filePath(QStringLiteral("history.sqlite")).toStdString();
        driver = std::make_unique<DriverWindowDriver>();
        Dialog().meterPeriodMs = kManualReports;
        Dialog().historyUrl = url;
        node = std::make_unique<FakeNode>();
        ASSERT_NE(node->Port(), 0);
    }
    void TearDown() override {
        driver.reset();
        node.reset();
    }
    DriverMainDialog& Dialog() { return driver->Dialog(); }

    // The length message and the first test message reached the node. Under
    // load its reader may take both in one receive, so bytes are counted,
    // not receives.
    bool StartReachedTheNode() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::size_t bytes = 0;
            for (const auto& message : node->Messages())
                bytes += message.size();
            if (bytes >= 4)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            node->WaitForMessages(node->Messages().size() + 1, 50);
        }
    }

    // A series of test 2 (download only) of `seconds`, with two samples
    // recorded: 2 and 4 KB/s.
    void RunTwoSeconds(const QString& seconds) {
        driver->Fill("127.0.0.1", "127.0.0.1", QString::number(node->Port()));
        driver->Tick({2}, seconds);
        driver->PressStart();
        ASSERT_TRUE(SeenBoxes().empty()) << SeenBoxes().front().text.toStdString();
        ASSERT_TRUE(StartReachedTheNode());
        node->Send(2);
        ASSERT_TRUE(ProcessUntil([&] { return Dialog().CurrentTest() == 2; }, 10000));
        Dialog().OnDriverMeterReport(DataBytes, 2500.0f, 0);
        Dialog().OnDriverMeterReport(DataBytes, 4200.0f, 0);
    }
    void End(Ending ending) {
        switch (ending) {
            case Ending::Finished:
                ProcessFor(kQuietMs);
                Dialog().OnDriverMeterReport(DataBytes, 9000.0f, 0);
                break;
            case Ending::StopButton:
                driver->PressStart();
                break;
            case Ending::NodeStops:
                node->Send(0);
                break;
            case Ending::NodeCloses:
                node->CloseConnection();
                break;
        }
        ASSERT_TRUE(driver->WaitForText(1011, "Start", 10000));
        ASSERT_TRUE(ProcessUntil([&] { return driver->AllStopped(); }, 10000));
    }
    // The series stored once the window's queued work and the writer are
    // done.
    std::vector<SeriesSummary> StoredAfterTheEnd() {
        ProcessFor(100);
        Dialog().WaitForHistoryWrites();
        ProcessFor(50);
        std::string error;
        const std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &error);
        EXPECT_NE(store, nullptr) << error;
        if (!store)
            return {};
        auto listed = store->List(HistoryFilter{}, &error);
        EXPECT_TRUE(listed.has_value()) << error;
        return listed.value_or(std::vector<SeriesSummary>{});
    }
    std::optional<SeriesRecord> Load(const std::string& id) {
        std::string error;
        const std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &error);
        EXPECT_NE(store, nullptr) << error;
        return store ? store->Load(id, &error) : std::nullopt;
    }

    QTemporaryDir folder;
    std::string url;
    std::unique_ptr<DriverWindowDriver> driver;
    std::unique_ptr<FakeNode> node;
};

class HistoryEndingTest : public HistoryStoringTest,
                          public ::testing::WithParamInterface<EndingRow> {};

TEST_P(HistoryEndingTest, TheSeriesIsStoredWithHowItEnded) {
    RunTwoSeconds(QString::number(GetParam().seconds));
    End(GetParam().ending);
    const std::vector<SeriesSummary> stored = StoredAfterTheEnd();
    ASSERT_EQ(stored.size(), 1u);
    const std::optional<SeriesRecord> record = Load(stored[0].id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->end, GetParam().stored);
    EXPECT_EQ(record->node, "127.0.0.1");
    EXPECT_EQ(record->client, "127.0.0.1");
    EXPECT_EQ(record->port, node->Port());
    EXPECT_EQ(record->tests, std::vector<int>{2});
    EXPECT_EQ(record->testSeconds, GetParam().seconds);
    EXPECT_EQ(record->results[2].download, (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(record->results, Dialog().Results()) << "the stored records are the window's";
    EXPECT_FALSE(record->startTime.empty());
    // A box only where the ending itself has one.
    const std::size_t boxes = GetParam().ending == Ending::NodeCloses ? 1u : 0u;
    ASSERT_EQ(SeenBoxes().size(), boxes);
    if (boxes) {
        EXPECT_EQ(SeenBoxes()[0].caption, "CClient::Error");
    }
    // The status group tells a series that did not finish, with what it kept.
    EXPECT_EQ(Dialog().NetPage().NoteText().toStdString(), GetParam().endLine);
    auto* note = Dialog().NetPage().findChild<QLabel*>(QStringLiteral("noteText"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(!note->isHidden(), *GetParam().endLine != '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Endings, HistoryEndingTest,
    ::testing::Values(EndingRow{"Finished", Ending::Finished, 2, SeriesEnd::Finished, ""},
                      EndingRow{"StopButton", Ending::StopButton, 5, SeriesEnd::Stopped,
                                "The series was stopped; 2 s of test 2 kept."},
                      EndingRow{"NodeStops", Ending::NodeStops, 5, SeriesEnd::NodeStopped,
                                "The node stopped hosting; 2 s of test 2 kept."},
                      EndingRow{"NodeCloses", Ending::NodeCloses, 5, SeriesEnd::ConnectionClosed,
                                "The node's connection closed; 2 s of test 2 kept."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryStoringTest, NothingIsStoredWithStoringTurnedOff) {
    QAction* storing = driver->Control<QAction>(DriverMainDialog::kStoreInHistoryCommand);
    ASSERT_TRUE(storing->isChecked());
    storing->trigger();
    RunTwoSeconds(QStringLiteral("5"));
    End(Ending::StopButton);
    EXPECT_TRUE(StoredAfterTheEnd().empty());
    storing->trigger();  // the next test's window stores again
    EXPECT_TRUE(storing->isChecked());
}

TEST_F(HistoryStoringTest, ANewSeriesStartedAtOnceDoesNotTakeTheLastOnesPlace) {
    RunTwoSeconds(QStringLiteral("5"));
    // The node ends the series, and the next one starts before the window's
    // thread has seen the end: the ended series is stored as it was.
    node->Send(0);
    for (int waited = 0; Dialog().SeriesRunning() && waited < 10000; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(Dialog().SeriesRunning());
    node = std::make_unique<FakeNode>();
    driver->Tick({5}, QStringLiteral("3"));
    ASSERT_TRUE(Dialog().StartSeries("127.0.0.1", "127.0.0.1", node->Port()));
    ASSERT_TRUE(StartReachedTheNode());
    Dialog().StopSeries();
    const std::vector<SeriesSummary> stored = StoredAfterTheEnd();
    ASSERT_EQ(stored.size(), 2u);
    std::vector<std::vector<int>> tests;
    for (const SeriesSummary& summary : stored) {
        const std::optional<SeriesRecord> record = Load(summary.id);
        ASSERT_TRUE(record.has_value());
        tests.push_back(record->tests);
        if (record->tests == std::vector<int>{2}) {
            EXPECT_EQ(record->results[2].download, (std::vector<int32_t>{2, 4}));
        }
    }
    std::sort(tests.begin(), tests.end());
    EXPECT_EQ(tests, (std::vector<std::vector<int>>{{2}, {5}}));
}

TEST_F(HistoryStoringTest, AStoreThatCannotBeReachedEndsNothingAndIsNamed) {
    // A folder where the database file would have to be.
    Dialog().historyUrl = "sqlite://" + folder.path().toStdString();
    RunTwoSeconds(QStringLiteral("5"));
    End(Ending::StopButton);
    ASSERT_TRUE(ProcessUntil(
        [&] {
            Dialog().WaitForHistoryWrites();
            return !SeenBoxes().empty();
        },
        10000));
    ASSERT_EQ(SeenBoxes().size(), 1u);
    EXPECT_EQ(SeenBoxes()[0].caption, "History");
    EXPECT_TRUE(SeenBoxes()[0].text.startsWith("The history store sqlite://" + folder.path() +
                                               " could not take the series: "))
        << SeenBoxes()[0].text.toStdString();
    EXPECT_EQ(Dialog().Record(2).download, (std::vector<int32_t>{2, 4}));
    // The next series starts as ever.
    SeenBoxes().clear();
    node = std::make_unique<FakeNode>();
    RunTwoSeconds(QStringLiteral("5"));
}

}  // namespace
