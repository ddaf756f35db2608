// What makes two records the same series for the store: every stored field
// changes the content fingerprint, the id and the fingerprint itself do not;
// the results fingerprint follows the results alone (a results file holds
// no sent or loss figures).
#include <functional>

#include <gtest/gtest.h>

#include "SeriesRecord.h"

namespace {

SeriesRecord Example() {
    SeriesRecord record;
    record.node = "node-a";
    record.client = "10.0.0.2";
    record.port = 20000;
    record.testSeconds = 2;
    record.startTime = "2026-03-01T10:00:00Z";
    record.captureInterface = "veth0";
    record.captureDrops = 3;
    record.end = SeriesEnd::Finished;
    record.tests = {1, 4};
    record.programVersion = "1.0";
    record.idleLatency = {0.5f, 0.75f};
    record.results[1] = {"TCP upload", {1, 2}, {3, 4}, 4, {}, {}};
    record.results[1].latency.flowRttMs = {1.0f, std::nullopt};
    record.results[4] = {"UDP upload", {}, {5, 6}, 6, {}, {}};
    record.results[4].latency.medianMs = {0.25f, 0.5f};
    record.deliveries[4] = {{7, 8}, {12.5, std::nullopt}, {true, false}};
    return record;
}

struct Change {
    const char* name;
    std::function<void(SeriesRecord&)> apply;
    bool changesResults;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

class FingerprintTest : public ::testing::TestWithParam<Change> {};

TEST_P(FingerprintTest, EveryStoredFieldCounts) {
    const SeriesRecord unchanged = Example();
    SeriesRecord changed = Example();
    GetParam().apply(changed);
    EXPECT_NE(ContentFingerprint(changed), ContentFingerprint(unchanged));
    EXPECT_EQ(ResultsFingerprint(changed.results) != ResultsFingerprint(unchanged.results),
              GetParam().changesResults);
}

const Change kChanges[] = {
    {"node", [](SeriesRecord& r) { r.node = "node-b"; }, false},
    {"node_into_client",
     [](SeriesRecord& r) {
         r.node = "node-a10.0.0.2";
         r.client = "";
     },
     false},
    {"client", [](SeriesRecord& r) { r.client = "10.0.0.3"; }, false},
    {"port", [](SeriesRecord& r) { r.port = 20001; }, false},
    {"seconds", [](SeriesRecord& r) { r.testSeconds = 3; }, false},
    {"start", [](SeriesRecord& r) { r.startTime = "2026-03-01T10:00:01Z"; }, false},
    {"interface", [](SeriesRecord& r) { r.captureInterface = "eth0"; }, false},
    {"drops", [](SeriesRecord& r) { r.captureDrops = 4; }, false},
    {"end", [](SeriesRecord& r) { r.end = SeriesEnd::Stopped; }, false},
    {"tests", [](SeriesRecord& r) { r.tests = {1}; }, false},
    {"version", [](SeriesRecord& r) { r.programVersion = "1.1"; }, false},
    {"idle", [](SeriesRecord& r) { r.idleLatency.p95Ms.reset(); }, false},
    {"sent", [](SeriesRecord& r) { r.deliveries[4].sentKBps[0] = 6; }, false},
    {"loss", [](SeriesRecord& r) { r.deliveries[4].lossPercent[1] = 0.0; }, false},
    {"from_node", [](SeriesRecord& r) { r.deliveries[4].fromNode[1] = true; }, false},
    {"name", [](SeriesRecord& r) { r.results[1].name = "TCP"; }, true},
    {"sample", [](SeriesRecord& r) { r.results[1].download[1] = 9; }, true},
    {"sample_moved_between_directions",
     [](SeriesRecord& r) {
         r.results[1].download = {1, 2, 3};
         r.results[1].upload = {4};
     },
     true},
    {"max", [](SeriesRecord& r) { r.results[1].max = 5; }, true},
    {"flow_rtt_missing_second", [](SeriesRecord& r) { r.results[1].latency.flowRttMs[1] = 0.0f; },
     true},
    {"median", [](SeriesRecord& r) { r.results[4].latency.medianMs[0] = 0.3f; }, true},
    {"averages", [](SeriesRecord& r) { r.results[0].download = {2}; }, true},
    {"other_traffic",
     [](SeriesRecord& r) {
         r.results[1].otherTraffic = {{3750, 0}, {0, 0}};
     },
     true},
    {"other_traffic_moved_between_directions",
     [](SeriesRecord& r) {
         r.results[1].otherTraffic = {{0, 0}, {3750, 0}};
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Fields, FingerprintTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fingerprint, IdAndFingerprintDoNotCount) {
    SeriesRecord record = Example();
    const std::string before = ContentFingerprint(record);
    record.id = "8a4f3f4e-3a6b-4bd5-9d43-1b2c3d4e5f60";
    record.fingerprint = "file:abc";
    EXPECT_EQ(ContentFingerprint(record), before);
    EXPECT_EQ(before.size(), 64u) << "SHA-256 in hex";
    EXPECT_EQ(ResultsFingerprint(record.results).rfind("results:", 0), 0u);
}

// The store holds the digests of series kept before other traffic was: a
// record without it gives the same digests as it did then, so that the same
// series or file stored again is still known.
TEST(Fingerprint, ARecordWithoutOtherTrafficKeepsItsEarlierDigests) {
    const SeriesRecord record = Example();
    EXPECT_EQ(ContentFingerprint(record),
              "8a4c4cb103b33a48da404e5165581a1cc01bbefbf166e1d9d03556ecf29641de");
    EXPECT_EQ(ResultsFingerprint(record.results),
              "results:890f98f6b8075907455ac39d4582aba20e83288c87b05b12568963932a9c555e");
}

TEST(SeriesEndNames, GoBothWays) {
    for (SeriesEnd end : {SeriesEnd::Finished, SeriesEnd::Stopped, SeriesEnd::NodeStopped,
                          SeriesEnd::ConnectionClosed}) {
        SeriesEnd read = end == SeriesEnd::Finished ? SeriesEnd::Stopped : SeriesEnd::Finished;
        ASSERT_TRUE(SeriesEndFromName(SeriesEndName(end), &read)) << SeriesEndName(end);
        EXPECT_EQ(read, end);
    }
    SeriesEnd untouched = SeriesEnd::NodeStopped;
    EXPECT_FALSE(SeriesEndFromName("crashed", &untouched));
    EXPECT_EQ(untouched, SeriesEnd::NodeStopped);
}

}  // namespace
