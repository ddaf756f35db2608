// `--history list|show|delete` over a SQLite store in the test's folder:
// what each prints and writes, and the exit status of every failure.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <sstream>

#include <gtest/gtest.h>

#include "GraphExport.h"
#include "HeadlessDriver.h"
#include "HistoryCommand.h"
#include "JsonReport.h"
#include "ResultsFile.h"

namespace {

using Command = HistoryOptions::Command;

SeriesRecord Example(const std::string& node, const std::string& startTime, int32_t base) {
    SeriesRecord record;
    record.node = node;
    record.client = "10.0.0.2";
    record.port = 20000;
    record.testSeconds = 2;
    record.startTime = startTime;
    record.captureInterface = "veth0";
    record.end = SeriesEnd::Finished;
    record.tests = {2, 4};
    record.programVersion = "1.0";
    record.results[0] = {"Averages", {base, base}, {7, 9}, 9, {}, {}};
    record.results[2] = {"TCP - Download test", {base, base + 2}, {}, base + 2, {}, {}};
    record.results[4] = {"UDP - Upload test", {}, {7, 9}, 9, {}, {}};
    record.deliveries[4].sentKBps = {8, 9};
    record.deliveries[4].lossPercent = {12.5, 0.0};
    record.deliveries[4].fromNode = {true, true};
    record.results[2].otherTraffic = {{base + 1, 0}, {3, 4}};
    record.results[4].otherTraffic = {{0, 2147483647}, {0, 0}};
    // Test 2 added 70 ms to the idle 0.5 ms: grade C.
    record.idleLatency = {0.5f, 0.75f};
    record.results[2].latency.medianMs = {60.5f, 80.5f};
    return record;
}

class HistoryCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        db = Path("history.sqlite");
        std::string error;
        const std::unique_ptr<HistoryStore> store = HistoryStore::Open(db, &error);
        ASSERT_TRUE(store) << error;
        older = Example("node-a", "2026-03-01T10:00:00Z", 100);
        newer = Example("node-b", "2026-03-02T10:00:00Z", 200);
        for (SeriesRecord* record : {&older, &newer}) {
            ASSERT_EQ(store->Add(*record, &record->id, &error), HistoryStore::AddOutcome::Added)
                << error;
            record->fingerprint = store->Load(record->id, &error)->fingerprint;
        }
    }

    int Run(HistoryOptions options) {
        if (options.historyDb.empty())
            options.historyDb = db;
        out.str("");
        errors.str("");
        return RunHistory(options, out, errors);
    }

    std::vector<std::string> ListedIds() {
        HistoryOptions list;
        list.listJson = true;
        EXPECT_EQ(Run(list), HeadlessDriver::kFinished) << errors.str();
        std::vector<std::string> ids;
        for (const QJsonValue& series :
             QJsonDocument::fromJson(QByteArray::fromStdString(out.str())).array())
            ids.push_back(series.toObject()["id"].toString().toStdString());
        return ids;
    }

    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }

    QTemporaryDir dir;
    std::string db;
    SeriesRecord older, newer;
    std::ostringstream out, errors;
};

TEST_F(HistoryCommandTest, ListPrintsOneLinePerSeriesNewestFirst) {
    ASSERT_EQ(Run({}), HeadlessDriver::kFinished) << errors.str();
    EXPECT_EQ(out.str(), newer.id +
                             "  2026-03-02T10:00:00Z  node node-b  client 10.0.0.2  2 s  finished"
                             "  2: 201/-  4: -/8 KB/s\n" +
                             older.id +
                             "  2026-03-01T10:00:00Z  node node-a  client 10.0.0.2  2 s  finished"
                             "  2: 101/-  4: -/8 KB/s\n");
    EXPECT_EQ(errors.str(), "");
}

TEST_F(HistoryCommandTest, ListJsonIsAnArrayWithEachTestsAverages) {
    HistoryOptions list;
    list.listJson = true;
    list.node = "node-a";
    ASSERT_EQ(Run(list), HeadlessDriver::kFinished) << errors.str();
    QJsonParseError parse;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(out.str()), &parse);
    ASSERT_EQ(parse.error, QJsonParseError::NoError) << out.str();
    ASSERT_TRUE(document.isArray());
    ASSERT_EQ(document.array().size(), 1);
    const QJsonObject series = document.array()[0].toObject();
    EXPECT_EQ(series["id"].toString().toStdString(), older.id);
    EXPECT_EQ(series["start_time"].toString(), "2026-03-01T10:00:00Z");
    EXPECT_EQ(series["node"].toString(), "node-a");
    EXPECT_EQ(series["end"].toString(), "finished");
    const QJsonArray tests = series["tests"].toArray();
    ASSERT_EQ(tests.size(), 2);
    EXPECT_EQ(tests[0].toObject()["id"].toInt(), 2);
    EXPECT_DOUBLE_EQ(tests[0].toObject()["average_download"].toDouble(), 101.0);
    EXPECT_TRUE(tests[0].toObject()["average_upload"].isNull());
    EXPECT_DOUBLE_EQ(tests[1].toObject()["average_upload"].toDouble(), 8.0);
}

TEST_F(HistoryCommandTest, ShowGivesWhatTheSeriesOptionsWrote) {
    HistoryOptions show;
    show.command = Command::Show;
    show.id = older.id;
    show.jsonPath = "-";
    show.savePath = Path("shown.xml");
    show.pngFolder = Path("graphs");
    ASSERT_EQ(Run(show), HeadlessDriver::kFinished) << errors.str();
    // Standard output holds the document alone, as --json - does.
    EXPECT_EQ(out.str(), FormatSeriesJson(older));
    QFile saved(dir.filePath("shown.xml"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), FormatResultsFile(kResultCount, older.results));
    for (int index = 0; index < kResultCount; ++index)
        EXPECT_TRUE(QFile::exists(
            QDir(dir.filePath("graphs")).filePath(QString::fromStdString(GraphFileName(index)))))
            << index;
}

TEST_F(HistoryCommandTest, ShowWithoutFilesPrintsTheTable) {
    HistoryOptions show;
    show.command = Command::Show;
    show.id = newer.id;
    ASSERT_EQ(Run(show), HeadlessDriver::kFinished) << errors.str();
    EXPECT_NE(out.str().find("node node-b port 20000, client 10.0.0.2, 2 s each, finished"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find(ResultsTable(newer.tests, newer.results).substr(1)), std::string::npos)
        << out.str();
    // The grades, taken from the stored latency figures.
    EXPECT_NE(out.str().find("\n2     TCP - Download test                +70.0 ms  C\n"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("\nseries (worst test)                      +70.0 ms  C\n"),
              std::string::npos)
        << out.str();
}

TEST_F(HistoryCommandTest, DeleteRemovesOneSeries) {
    HistoryOptions remove;
    remove.command = Command::Delete;
    remove.id = older.id;
    ASSERT_EQ(Run(remove), HeadlessDriver::kFinished) << errors.str();
    EXPECT_NE(out.str().find(older.id), std::string::npos);
    EXPECT_EQ(ListedIds(), std::vector<std::string>{newer.id});
}

struct FailureRow {
    const char* name;
    Command command;
    std::string id;
    bool unreachableStore;
    int status;
    std::string errorPart;
};

void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

class HistoryCommandFailureTest : public HistoryCommandTest,
                                  public ::testing::WithParamInterface<FailureRow> {};

// Every failure leaves the history as it was and writes no file.
TEST_P(HistoryCommandFailureTest, FailsWithItsStatusAndTouchesNothing) {
    const FailureRow& row = GetParam();
    HistoryOptions options;
    options.command = row.command;
    options.id = row.id;
    if (row.command == Command::Show)
        options.savePath = Path("never.xml");
    if (row.unreachableStore)
        options.historyDb = "postgresql://nobody@/velthar?host=" + Path("no-server");
    EXPECT_EQ(Run(options), row.status);
    EXPECT_NE(errors.str().find(row.errorPart), std::string::npos) << errors.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(QFile::exists(dir.filePath("never.xml")));
    EXPECT_EQ(ListedIds(), (std::vector<std::string>{newer.id, older.id}));
}

constexpr const char* kUnknownId = "00000000-0000-4000-8000-000000000000";

INSTANTIATE_TEST_SUITE_P(
    Failures, HistoryCommandFailureTest,
    ::testing::Values(
        FailureRow{"show_unknown_id", Command::Show, kUnknownId, false, 2, kUnknownId},
        FailureRow{"delete_unknown_id", Command::Delete, kUnknownId, false, 2, kUnknownId},
        FailureRow{"show_not_an_id", Command::Show, "last", false, 2, "'last' is not a series ID"},
        FailureRow{"delete_not_an_id", Command::Delete, "1; DROP TABLE series", false, 2,
                   "is not a series ID"},
        FailureRow{"list_store_unreachable", Command::List, "", true, 4, "no-server"},
        FailureRow{"show_store_unreachable", Command::Show, kUnknownId, true, 4, "no-server"},
        FailureRow{"delete_store_unreachable", Command::Delete, kUnknownId, true, 4,
                   "cannot open the history store postgresql://nobody@/velthar"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
