// Velthar headless in the driver's test namespace against Morquin headless:
// every series that starts is in the history when it ends, however it
// ended, and `--history show` gives back the document the series wrote.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessPairTest.h"
#include "history/PostgresCluster.h"

using namespace drivertest;
using testsupport::NetnsPair;

namespace {

// Generous: on a machine busy with other work the programs start slowly,
// and only a failing test waits this long.
constexpr int kNodeStartMs = 60000;
constexpr int kCommandMs = 30000;

class HeadlessHistoryTest : public ProcessPairTest {
  protected:
    void StartHeadlessNode() {
        node = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", pair->NodeNs(), MORQUIN_PROGRAM,
                                     "--host", NetnsPair::kNodeAddress, "--port", "20000"},
            kNoDisplay);
        ASSERT_TRUE(node->Started());
        ASSERT_TRUE(node->WaitForOutput("hosting on ", kNodeStartMs)) << node->Stderr();
    }

    // `Velthar --history ...` on the given store; its standard output.
    std::string History(std::vector<std::string> arguments, const std::string& db, int status = 0) {
        std::vector<std::string> argv{VELTHAR_PROGRAM, "--history"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.insert(argv.end(), {"--history-db", db});
        ChildProcess command(argv, kNoDisplay);
        EXPECT_EQ(command.Wait(kCommandMs), status) << command.Stderr();
        return command.Stdout();
    }

    QJsonArray Listed(const std::string& db) {
        return QJsonDocument::fromJson(QByteArray::fromStdString(History({"list", "--json"}, db)))
            .array();
    }

    // The one stored series, shown as JSON, is the document the run wrote.
    void ExpectStoredAsWritten(const std::string& db, const char* jsonFile, const char* end) {
        const QJsonArray listed = Listed(db);
        ASSERT_EQ(listed.size(), 1);
        const QJsonObject series = listed[0].toObject();
        EXPECT_EQ(series["node"].toString().toStdString(), NetnsPair::kNodeAddress);
        EXPECT_EQ(series["client"].toString().toStdString(), NetnsPair::kDriverAddress);
        EXPECT_EQ(series["end"].toString(), end);
        const std::string id = series["id"].toString().toStdString();
        EXPECT_EQ(History({"show", id, "--json", "-"}, db), ReadAll(Path(jsonFile)));
    }

    std::unique_ptr<ChildProcess> node;
};

TEST_F(HeadlessHistoryTest, AFinishedSeriesIsStoredWithoutAnySetUp) {
    StartHeadlessNode();
    auto driver =
        StartHeadlessDriver({"--tests", "2,4", "--seconds", "2", "--json", Path("series.json")});
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 0) << driver->Stderr();
    // VELTHAR_HISTORY_DB named the store; --history-db names the same one.
    ExpectStoredAsWritten(Path("history.sqlite"), "series.json", "finished");
}

// The node stops hosting mid-series, and a series stopped by SIGINT: both
// are stored with what they had and how they ended.
TEST_F(HeadlessHistoryTest, ASeriesThatEndsEarlyIsStoredWithItsEnd) {
    StartHeadlessNode();
    auto driver =
        StartHeadlessDriver({"--tests", "2,5", "--seconds", "30", "--json", Path("stopped.json")});
    ASSERT_TRUE(driver->WaitForOutput("test 2  TCP - Download test", kNodeStartMs))
        << driver->Stderr();
    node->Signal(SIGTERM);
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 3) << driver->Stderr();
    ExpectStoredAsWritten(Path("history.sqlite"), "stopped.json", "node_stopped");
}

TEST_F(HeadlessHistoryTest, ASeriesStoppedBySigintIsStored) {
    StartHeadlessNode();
    auto driver = StartHeadlessDriver(
        {"--tests", "2", "--seconds", "30", "--json", Path("interrupted.json")});
    ASSERT_TRUE(driver->WaitForOutput("test 2  TCP - Download test", kNodeStartMs))
        << driver->Stderr();
    driver->Signal(SIGINT);
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 128 + SIGINT) << driver->Stderr();
    ExpectStoredAsWritten(Path("history.sqlite"), "interrupted.json", "stopped");
}

TEST_F(HeadlessHistoryTest, AStoreThatCannotBeReachedEndsNothing) {
    StartHeadlessNode();
    const std::string store = "postgresql://nobody@/velthar?host=" + Path("no-server");
    auto driver = StartHeadlessDriver(
        {"--tests", "2", "--seconds", "2", "--json", Path("series.json"), "--history-db", store});
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 4) << driver->Stderr();
    const std::string errors = driver->Stderr();
    EXPECT_NE(errors.find("warning: the history store " + store), std::string::npos) << errors;
    EXPECT_NE(errors.find("No such file or directory"), std::string::npos) << errors;
    const QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadAll(Path("series.json")))).object();
    EXPECT_EQ(root["end"].toString(), "finished") << "the series ran and its file is written";
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Path("history.sqlite"))));
}

TEST_F(HeadlessHistoryTest, NoHistoryStoresNothing) {
    StartHeadlessNode();
    auto driver = StartHeadlessDriver({"--tests", "2", "--seconds", "1", "--no-history"});
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 0) << driver->Stderr();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Path("history.sqlite"))));
}

// The team's store: the series goes into a PostgreSQL server (a throwaway
// cluster of the test's own) and comes back out of it.
TEST_F(HeadlessHistoryTest, ASeriesIsStoredInPostgreSql) {
#if defined(__SANITIZE_THREAD__)
    // After the cluster's server processes start, ThreadSanitizer loses
    // track of the output reader's lock in this process and reports the
    // reader against the waiting thread. The store's own threads run under
    // it in driver_history_store_test, against the same cluster.
    GTEST_SKIP() << "not under ThreadSanitizer: it loses track of the output reader's lock "
                    "once the PostgreSQL cluster runs";
#endif
    std::string why;
    const std::unique_ptr<PostgresCluster> cluster = PostgresCluster::Start(&why);
    if (!cluster)
        GTEST_SKIP() << "no PostgreSQL to test against: " << why;
    const std::string db = cluster->NewDatabase(&why);
    ASSERT_FALSE(db.empty()) << why;
    StartHeadlessNode();
    // PGPASSWORD reaches the driver from this process' environment.
    auto driver = StartHeadlessDriver(
        {"--tests", "5", "--seconds", "2", "--json", Path("series.json"), "--history-db", db});
    EXPECT_EQ(driver->Wait(kSeriesTimeoutMs), 0) << driver->Stderr();
    ExpectStoredAsWritten(db, "series.json", "finished");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(Path("history.sqlite"))));
}

}  // namespace
