// The history store's behaviour, the same cases against SQLite and against
// a real PostgreSQL server started for the run.
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "HistorySchema.h"
#include "HistoryStore.h"
#include "HistoryUrl.h"
#include "PostgresCluster.h"
#include "SqlHistoryStore.h"

namespace {

enum class Backend { SQLite, PostgreSQL };

// A series with every kind of figure: samples, a missing latency second,
// lists of unequal lengths, a UDP upload test's sent and loss, and other
// traffic (0 in a second, and above what 16 bits hold).
SeriesRecord ExampleRecord(const std::string& node, const std::string& startTime, int seed) {
    SeriesRecord record;
    record.node = node;
    record.client = "10.0.0.2";
    record.port = 20000;
    record.testSeconds = 3;
    record.startTime = startTime;
    record.captureInterface = "veth0";
    record.captureDrops = 5000000000ULL + static_cast<uint64_t>(seed);
    record.end = SeriesEnd::NodeStopped;
    record.tests = {1, 4};
    record.programVersion = "1.0";
    record.idleLatency = {0.25f, std::nullopt};
    record.results[0] = {"Averages", {15 + seed, 25}, {35, 45}, 45, {}, {}};
    record.results[1] = {"TCP upload", {10 + seed, 20, 30}, {40, 50, 60}, 60, {}, {}};
    record.results[1].latency.flowRttMs = {1.5f, std::nullopt, 2.75f};
    record.results[4] = {"UDP upload", {7}, {100, 200}, 200, {}, {}};
    record.results[4].latency.medianMs = {0.5f, 0.75f};
    record.results[4].latency.p95Ms = {1.0f, std::nullopt};
    record.results[4].latency.probeLossPercent = {0.0f, 12.5f};
    record.deliveries[4].sentKBps = {110, 230};
    record.deliveries[4].lossPercent = {9.0909, std::nullopt};
    record.deliveries[4].fromNode = {true, false};
    record.secondEndsNs[1] = {1772359201000000000, 1772359202000000000, 1772359203000000000};
    record.secondEndsNs[4] = {1772359207000000000, 1772359208000000000};
    record.results[1].otherTraffic = {{3750, 0, 125000 + seed}, {0, 12, 1}};
    record.results[4].otherTraffic = {{0, 2147483647}, {5, 0}};
    return record;
}

class PostgresEnvironment {
  public:
    // One server for the whole run: initdb takes seconds.
    static PostgresCluster* Cluster(std::string* why) {
        static std::string reason;
        static std::unique_ptr<PostgresCluster> cluster = PostgresCluster::Start(&reason);
        *why = reason;
        return cluster.get();
    }
};

class HistoryStoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::SQLite) {
            ASSERT_TRUE(folder.isValid());
            url = "sqlite://" + folder.filePath(QStringLiteral("history.sqlite")).toStdString();
            return;
        }
        std::string why;
        PostgresCluster* cluster = PostgresEnvironment::Cluster(&why);
        if (!cluster)
            GTEST_SKIP() << "no PostgreSQL to test against: " << why;
        std::string error;
        url = cluster->NewDatabase(&error);
        ASSERT_FALSE(url.empty()) << error;
    }

    std::unique_ptr<HistoryStore> OpenStore() {
        std::string error;
        std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::string AddOrFail(HistoryStore& store, const SeriesRecord& record) {
        std::string id, error;
        EXPECT_EQ(store.Add(record, &id, &error), HistoryStore::AddOutcome::Added) << error;
        return id;
    }

    // Statements run beside the store, on its own connection.
    static void Exec(HistoryStore& store, const std::string& statement) {
        QSqlQuery query(dynamic_cast<SqlHistoryStore&>(store).Database());
        ASSERT_TRUE(query.exec(QString::fromStdString(statement)))
            << statement << ": " << query.lastError().text().toStdString();
    }

    static int Count(HistoryStore& store, const std::string& table) {
        QSqlQuery query(dynamic_cast<SqlHistoryStore&>(store).Database());
        EXPECT_TRUE(query.exec(QString::fromStdString("SELECT COUNT(*) FROM " + table)));
        return query.next() ? query.value(0).toInt() : -1;
    }

    QTemporaryDir folder;
    std::string url;
};

TEST_P(HistoryStoreTest, LoadGivesBackWhatWasAdded) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    const SeriesRecord record = ExampleRecord("node-a", "2026-03-01T10:00:00Z", 1);
    const std::string id = AddOrFail(*store, record);
    ASSERT_FALSE(id.empty());

    std::string error;
    const std::optional<SeriesRecord> loaded = store->Load(id, &error);
    ASSERT_TRUE(loaded) << error;
    SeriesRecord expected = record;
    expected.id = id;
    expected.fingerprint = ContentFingerprint(record);
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(loaded->captureDrops, 5000000001ULL);  // above 32 bits
}

// The longest addresses a series names: a whole IPv6 address, and a
// link-local one with the longest interface name as its zone.
TEST_P(HistoryStoreTest, KeepsLongIpv6AddressesWholeAndListsByThem) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    SeriesRecord record =
        ExampleRecord("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2026-03-01T10:00:00Z", 1);
    record.client = "fe80::ffff:ffff:ffff:ffff%abcdefghijklmno";
    const std::string id = AddOrFail(*store, record);
    ASSERT_FALSE(id.empty());
    AddOrFail(*store, ExampleRecord("2001:db8::1", "2026-03-02T10:00:00Z", 2));

    std::string error;
    const std::optional<SeriesRecord> loaded = store->Load(id, &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(loaded->node, record.node);
    EXPECT_EQ(loaded->client, record.client);
    const auto list = store->List({record.node, {}, {}}, &error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().id, id);
    EXPECT_EQ(list->front().client, record.client);
}

TEST_P(HistoryStoreTest, AStoredNegativeLossLoadsAsNoLossWithItsFiguresAsStored) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    const SeriesRecord record = ExampleRecord("node-a", "2026-03-01T10:00:00Z", 1);
    const std::string id = AddOrFail(*store, record);
    Exec(*store, "UPDATE series_second SET loss_percent = -4.5 WHERE test = 4 AND second = 1");

    std::string error;
    const std::optional<SeriesRecord> loaded = store->Load(id, &error);
    ASSERT_TRUE(loaded) << error;
    const UploadDeliveryRecord& delivery = loaded->deliveries[4];
    ASSERT_EQ(delivery.lossPercent.size(), 2u);
    ASSERT_TRUE(delivery.lossPercent[0].has_value());
    EXPECT_EQ(*delivery.lossPercent[0], 0.0);
    EXPECT_FALSE(delivery.lossPercent[1].has_value());
    EXPECT_EQ(delivery.sentKBps, record.deliveries[4].sentKBps);
    EXPECT_EQ(loaded->results[4].upload, record.results[4].upload);
}

TEST_P(HistoryStoreTest, StartTimeIsKeptInUtc) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    const std::string id =
        AddOrFail(*store, ExampleRecord("node-a", "2026-03-01T12:30:00+02:00", 1));
    std::string error;
    EXPECT_EQ(store->Load(id, &error)->startTime, "2026-03-01T10:30:00Z");

    SeriesRecord bad = ExampleRecord("node-a", "yesterday", 2);
    EXPECT_EQ(store->Add(bad, nullptr, &error), HistoryStore::AddOutcome::Failed);
    EXPECT_NE(error.find("yesterday"), std::string::npos) << error;
}

TEST_P(HistoryStoreTest, UnknownIdLoadsNothingWithoutError) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    std::string error = "stale";
    EXPECT_FALSE(store->Load("8a4f3f4e-3a6b-4bd5-9d43-1b2c3d4e5f60", &error));
    EXPECT_EQ(error, "");
}

TEST_P(HistoryStoreTest, ListsNewestFirstWithEachTestsAverages) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    const std::string older = AddOrFail(*store, ExampleRecord("node-a", "2026-03-01T10:00:00Z", 0));
    const std::string newer = AddOrFail(*store, ExampleRecord("node-b", "2026-03-02T10:00:00Z", 3));
    std::string error;
    const auto list = store->List({}, &error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->size(), 2u);
    const SeriesSummary& first = (*list)[0];
    EXPECT_EQ(first.id, newer);
    EXPECT_EQ((*list)[1].id, older);
    EXPECT_EQ(first.startTime, "2026-03-02T10:00:00Z");
    EXPECT_EQ(first.node, "node-b");
    EXPECT_EQ(first.client, "10.0.0.2");
    EXPECT_EQ(first.port, 20000);
    EXPECT_EQ(first.testSeconds, 3);
    EXPECT_EQ(first.tests, (std::vector<int>{1, 4}));
    EXPECT_EQ(first.end, SeriesEnd::NodeStopped);
    EXPECT_DOUBLE_EQ(first.averageDownload[1].value(), (13 + 20 + 30) / 3.0);
    EXPECT_DOUBLE_EQ(first.averageUpload[1].value(), 50.0);
    EXPECT_DOUBLE_EQ(first.averageDownload[4].value(), 7.0);
    EXPECT_DOUBLE_EQ(first.averageUpload[4].value(), 150.0);
    EXPECT_FALSE(first.averageDownload[2]);  // a test that did not run
    EXPECT_FALSE(first.averageUpload[6]);
}

struct FilterCase {
    const char* name;
    std::string node;
    QDateTime since;
    QDateTime until;
    std::vector<int> expected;  // indexes into the three series below
};

TEST_P(HistoryStoreTest, FiltersByNodeAndStartTime) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    const std::vector<std::pair<std::string, std::string>> series = {
        {"node-a", "2026-03-01T10:00:00Z"},
        {"node-b", "2026-03-02T10:00:00Z"},
        {"node-a", "2026-03-03T10:00:00Z"},
    };
    std::vector<std::string> ids;
    for (size_t i = 0; i < series.size(); ++i)
        ids.push_back(AddOrFail(
            *store, ExampleRecord(series[i].first, series[i].second, static_cast<int>(i))));

    const auto utc = [](int day, int hour) {
        return QDateTime(QDate(2026, 3, day), QTime(hour, 0), QTimeZone::utc());
    };
    // 12:00 two hours east of UTC is 10:00 UTC.
    const QDateTime eastNoon(QDate(2026, 3, 2), QTime(12, 0), QTimeZone(7200));
    const FilterCase cases[] = {
        {"everything", "", {}, {}, {2, 1, 0}},
        {"one node", "node-a", {}, {}, {2, 0}},
        {"a node that has none", "node-c", {}, {}, {}},
        {"since includes its own second", "", utc(2, 10), {}, {2, 1}},
        {"until includes its own second", "", {}, utc(2, 10), {1, 0}},
        {"since in another zone", "", eastNoon, {}, {2, 1}},
        {"node and range", "node-a", utc(1, 11), utc(3, 23), {2}},
        {"empty range", "", utc(3, 11), utc(1, 0), {}},
    };
    for (const FilterCase& filterCase : cases) {
        std::string error;
        const auto list =
            store->List({filterCase.node, filterCase.since, filterCase.until}, &error);
        ASSERT_TRUE(list) << filterCase.name << ": " << error;
        std::vector<std::string> listed, expected;
        for (const SeriesSummary& summary : *list)
            listed.push_back(summary.id);
        for (int index : filterCase.expected)
            expected.push_back(ids[static_cast<size_t>(index)]);
        EXPECT_EQ(listed, expected) << filterCase.name;
    }
}

TEST_P(HistoryStoreTest, TheSameSeriesTwiceIsKeptOnce) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    SeriesRecord record = ExampleRecord("node-a", "2026-03-01T10:00:00Z", 0);
    std::string error;
    EXPECT_EQ(store->ContainsFingerprint(ContentFingerprint(record), &error), false);
    AddOrFail(*store, record);
    EXPECT_EQ(store->ContainsFingerprint(ContentFingerprint(record), &error), true);
    // A second import makes a new id for the same content.
    std::string id = "unchanged";
    EXPECT_EQ(store->Add(record, &id, &error), HistoryStore::AddOutcome::AlreadyStored);
    EXPECT_EQ(id, "");
    // A caller's own fingerprint (a file's digest) rules instead.
    SeriesRecord imported = ExampleRecord("node-a", "2026-03-05T10:00:00Z", 9);
    imported.fingerprint = "file:abc";
    AddOrFail(*store, imported);
    imported.startTime = "2026-03-06T10:00:00Z";
    EXPECT_EQ(store->Add(imported, nullptr, &error), HistoryStore::AddOutcome::AlreadyStored);
    EXPECT_EQ(store->List({}, &error)->size(), 2u);
}

TEST_P(HistoryStoreTest, RemoveTakesEverySecondAndAnUnknownIdTouchesNothing) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    const std::string first = AddOrFail(*store, ExampleRecord("node-a", "2026-03-01T10:00:00Z", 0));
    const std::string second =
        AddOrFail(*store, ExampleRecord("node-a", "2026-03-02T10:00:00Z", 1));
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    std::string error;
    EXPECT_FALSE(store->Remove({first, unknown}, &error));
    EXPECT_NE(error.find(unknown), std::string::npos) << error;
    EXPECT_EQ(store->List({}, &error)->size(), 2u);
    EXPECT_TRUE(store->Load(first, &error));

    EXPECT_TRUE(store->Remove({first}, &error)) << error;
    EXPECT_FALSE(store->Load(first, &error));
    EXPECT_TRUE(store->Load(second, &error));
    EXPECT_EQ(Count(*store, "series_test"), kResultCount);
    EXPECT_EQ(Count(*store, "series_second"), 2 + 3 + 2);  // the other series' 0, 1 and 4
}

TEST_P(HistoryStoreTest, AFailedWriteLeavesTheHistoryAsItWas) {
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    AddOrFail(*store, ExampleRecord("node-a", "2026-03-01T10:00:00Z", 0));
    // A fault half-way through the seconds of the next series.
    if (GetParam() == Backend::SQLite) {
        Exec(*store,
             "CREATE TRIGGER fail_second BEFORE INSERT ON series_second WHEN NEW.second = 3"
             " BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
    } else {
        Exec(*store,
             "CREATE FUNCTION fail_second() RETURNS trigger AS $$ BEGIN IF NEW.second = 3 THEN"
             " RAISE EXCEPTION 'injected fault'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        Exec(*store,
             "CREATE TRIGGER fail_second BEFORE INSERT ON series_second FOR EACH ROW"
             " EXECUTE FUNCTION fail_second()");
    }
    const SeriesRecord failing = ExampleRecord("node-b", "2026-03-02T10:00:00Z", 1);
    std::string error;
    EXPECT_EQ(store->Add(failing, nullptr, &error), HistoryStore::AddOutcome::Failed);
    EXPECT_NE(error.find("injected fault"), std::string::npos) << error;
    EXPECT_EQ(store->List({}, &error)->size(), 1u);
    EXPECT_EQ(Count(*store, "series"), 1);
    EXPECT_EQ(Count(*store, "series_test"), kResultCount);
    EXPECT_EQ(Count(*store, "series_second"), 2 + 3 + 2);
    EXPECT_EQ(store->ContainsFingerprint(ContentFingerprint(failing), &error), false);
    // And the store still writes afterwards.
    Exec(*store, "DROP TRIGGER fail_second" +
                     std::string(GetParam() == Backend::SQLite ? "" : " ON series_second"));
    EXPECT_EQ(store->Add(failing, nullptr, &error), HistoryStore::AddOutcome::Added) << error;
}

TEST_P(HistoryStoreTest, AnOlderSchemaIsBroughtForwardWithItsSeries) {
    HistoryLocation location;
    std::string error;
    ASSERT_TRUE(ParseHistoryUrl(url, &location, &error)) << error;
    {
        // What a program of schema version 1 made and stored.
        const std::unique_ptr<SqlHistoryStore> old =
            SqlHistoryStore::Connect(url, location, 1, &error);
        ASSERT_TRUE(old) << error;
        QSqlDatabase database = old->Database();
        EXPECT_EQ(StoredSchemaVersion(database, &error), 1);
        Exec(*old,
             "INSERT INTO series (id, start_time, node, client, port, test_seconds, tests,"
             " end_reason, capture_interface, capture_drops, program_version) VALUES"
             " ('11111111-2222-4333-8444-555555555555', '2026-01-01T00:00:00Z', 'old-node',"
             " '10.0.0.2', 20000, 2, '2', 'finished', 'eth0', 0, '1.0')");
        Exec(*old,
             "INSERT INTO series_test VALUES ('11111111-2222-4333-8444-555555555555', 2,"
             " 'TCP download', 9, 8.5, NULL, 2, 0, 0, 0, 0, 0, 0, 0, 0)");
        Exec(*old,
             "INSERT INTO series_second (series_id, test, second, download) VALUES"
             " ('11111111-2222-4333-8444-555555555555', 2, 1, 8),"
             " ('11111111-2222-4333-8444-555555555555', 2, 2, 9)");
    }
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    QSqlDatabase database = dynamic_cast<SqlHistoryStore&>(*store).Database();
    EXPECT_EQ(StoredSchemaVersion(database, &error), HistoryStore::CurrentSchemaVersion());
    EXPECT_GE(HistoryStore::CurrentSchemaVersion(), 4);
    const std::optional<SeriesRecord> old =
        store->Load("11111111-2222-4333-8444-555555555555", &error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->node, "old-node");
    EXPECT_EQ(old->results[2].download, (std::vector<int32_t>{8, 9}));
    EXPECT_EQ(old->fingerprint, "");
    EXPECT_TRUE(old->secondEndsNs[2].empty()) << "no times were stored for its seconds";
    EXPECT_TRUE(old->results[2].otherTraffic.Empty()) << "no other traffic was stored";
    // The new columns work beside the old rows.
    const SeriesRecord added = ExampleRecord("node-a", "2026-03-01T10:00:00Z", 0);
    const std::string id = AddOrFail(*store, added);
    EXPECT_EQ(store->List({}, &error)->size(), 2u);
    const std::optional<SeriesRecord> loaded = store->Load(id, &error);
    ASSERT_TRUE(loaded) << error;
    for (int test : {1, 4})
        EXPECT_EQ(loaded->results[test].otherTraffic, added.results[test].otherTraffic) << test;
}

TEST_P(HistoryStoreTest, ASchemaNewerThanTheProgramIsRefusedUntouched) {
    {
        const std::unique_ptr<HistoryStore> store = OpenStore();
        ASSERT_TRUE(store);
        AddOrFail(*store, ExampleRecord("node-a", "2026-03-01T10:00:00Z", 0));
        Exec(*store, "UPDATE schema_version SET version = 99");
    }
    std::string error;
    EXPECT_FALSE(HistoryStore::Open(url, &error));
    EXPECT_NE(error.find("99"), std::string::npos) << error;
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Two programs (here two threads, each with its own connection, as two
// processes would have) open a new store and write into it at once.
TEST_P(HistoryStoreTest, TwoDriversStoringAtOnceBothSucceed) {
    constexpr int kEach = 20;
    std::atomic<int> ready{0};
    std::atomic<int> added[2] = {0, 0};
    std::string errors[2];
    const auto driver = [&](int which) {
        ready.fetch_add(1);
        while (ready.load() < 2)
            std::this_thread::yield();
        std::string error;
        const std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &error);
        if (!store) {
            errors[which] = "open: " + error;
            return;
        }
        for (int i = 0; i < kEach; ++i) {
            const std::string node = "driver-" + std::to_string(which);
            const std::string time = QDateTime(QDate(2026, 4, 1), QTime(which, i), QTimeZone::utc())
                                         .toString(Qt::ISODate)
                                         .toStdString();
            if (store->Add(ExampleRecord(node, time, i), nullptr, &error) ==
                HistoryStore::AddOutcome::Added)
                added[which].fetch_add(1);
            else
                errors[which] = error;
        }
    };
    std::thread first(driver, 0);
    std::thread second(driver, 1);
    first.join();
    second.join();
    EXPECT_EQ(added[0].load(), kEach) << errors[0];
    EXPECT_EQ(added[1].load(), kEach) << errors[1];
    const std::unique_ptr<HistoryStore> store = OpenStore();
    ASSERT_TRUE(store);
    std::string error;
    for (const char* node : {"driver-0", "driver-1"}) {
        const auto list = store->List({node, {}, {}}, &error);
        ASSERT_TRUE(list) << error;
        EXPECT_EQ(list->size(), static_cast<size_t>(kEach)) << node;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, HistoryStoreTest,
                         ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
