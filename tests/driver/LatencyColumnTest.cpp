// The latency column of the headless per-second lines: each noted second
// shows once, on the next line of its test; the TCP tests add the flow's
// round-trip time; a missing figure reads "-"; the test's bufferbloat grade
// so far ends the column.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LatencyColumn.h"

namespace {

LatencySecond Second(int test, int second, SecondFigure median, SecondFigure flowRtt) {
    LatencySecond figures;
    figures.test = test;
    figures.second = second;
    figures.medianMs = median;
    figures.p95Ms = median;
    figures.probeLossPercent = 0.0f;
    figures.flowRttMs = flowRtt;
    figures.idle = {0.4f, 0.5f};
    return figures;
}

LatencySecond NoIdle(LatencySecond figures) {
    figures.idle = {};
    return figures;
}

struct ColumnRow {
    const char* name;
    std::vector<LatencySecond> noted;
    int lineTest;  // the test of the line that takes the column
    std::string column;
};

class LatencyColumnTest : public ::testing::TestWithParam<ColumnRow> {};

TEST_P(LatencyColumnTest, ShowsTheNewestSecondOfTheLinesTest) {
    const ColumnRow& row = GetParam();
    LatencyColumn column;
    for (const LatencySecond& figures : row.noted)
        column.Note(figures);
    EXPECT_EQ(column.Take(row.lineTest), row.column);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LatencyColumnTest,
    ::testing::Values(
        ColumnRow{"tcpWithFlowRtt",
                  {Second(1, 1, 23.44f, 25.06f)},
                  1,
                  "  latency    23.4 ms  flow rtt    25.1 ms  grade A "},
        ColumnRow{"udpHasNoFlowRtt",
                  {Second(4, 3, 1234.56f, std::nullopt)},
                  4,
                  "  latency  1234.6 ms  grade F "},
        ColumnRow{"secondWithoutFigures",
                  {Second(3, 2, std::nullopt, std::nullopt)},
                  3,
                  "  latency       - ms  flow rtt       - ms  grade - "},
        ColumnRow{"flowRttWithoutProbes",
                  {Second(2, 2, std::nullopt, 199.96f)},
                  2,
                  "  latency       - ms  flow rtt   200.0 ms  grade - "},
        ColumnRow{"nothingNoted", {}, 5, "  latency       - ms  grade - "},
        ColumnRow{"newestOfSeveral",
                  {Second(6, 1, 1.0f, std::nullopt), Second(6, 2, 2.0f, std::nullopt)},
                  6,
                  "  latency     2.0 ms  grade A+"},
        ColumnRow{"anotherTestsSecond",
                  {Second(1, 30, 9.0f, 9.0f)},
                  2,
                  "  latency       - ms  flow rtt       - ms  grade - "},
        // The grade takes the median of the test's
        // seconds so far, less the idle 0.4 ms.
        ColumnRow{"gradeOfTheTestsSeconds",
                  {Second(4, 1, 10.0f, std::nullopt), Second(4, 2, 250.0f, std::nullopt),
                   Second(4, 3, 260.0f, std::nullopt)},
                  4,
                  "  latency   260.0 ms  grade D "},
        ColumnRow{"gradeStartsAnewWithTheTest",
                  {Second(4, 1, 900.0f, std::nullopt), Second(5, 1, 40.0f, std::nullopt)},
                  5,
                  "  latency    40.0 ms  grade B "},
        ColumnRow{"noGradeWithoutIdle",
                  {NoIdle(Second(5, 1, 40.0f, std::nullopt))},
                  5,
                  "  latency    40.0 ms  grade - "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyColumnTest, ASecondShowsOnOneLineOnly) {
    LatencyColumn column;
    column.Note(Second(1, 1, 20.0f, 21.0f));
    EXPECT_EQ(column.Take(1), "  latency    20.0 ms  flow rtt    21.0 ms  grade A ");
    // The test's grade stays on its lines without a newer second.
    EXPECT_EQ(column.Take(1), "  latency       - ms  flow rtt       - ms  grade A ");
    // A second of another test waits for a line of its own test.
    column.Note(Second(2, 1, 30.0f, std::nullopt));
    EXPECT_EQ(column.Take(1), "  latency       - ms  flow rtt       - ms  grade - ");
    EXPECT_EQ(column.Take(2), "  latency    30.0 ms  flow rtt       - ms  grade A ");
}

TEST(LatencyColumnTest, IdleLatencyIsTheNewestSecondsAndNoneBefore) {
    LatencyColumn column;
    EXPECT_EQ(column.Idle(), IdleLatency{});
    LatencySecond figures = Second(1, 1, 20.0f, std::nullopt);
    figures.idle = {0.25f, std::nullopt};
    column.Note(figures);
    EXPECT_EQ(column.Idle(), (IdleLatency{0.25f, std::nullopt}));
}

// The meter's thread notes seconds while another takes columns and reads
// the idle latency: every second taken is a newer one, none shows twice.
TEST(LatencyColumnThreadsTest, SecondsNotedOnOneThreadShowOnceAndInOrderOnAnother) {
    constexpr int kSeconds = 20000;
    LatencyColumn column;
    std::atomic<bool> noted{false};
    std::thread meter([&] {
        for (int second = 1; second <= kSeconds; ++second)
            column.Note(Second(4, second, static_cast<float>(second), std::nullopt));
        noted = true;
    });
    const std::string prefix = "  latency ";
    std::vector<float> shown;
    const auto take = [&] {
        const std::string text = column.Take(4);
        const std::string figure = text.substr(prefix.size(), 7);
        if (figure.find('-') == std::string::npos)
            shown.push_back(std::stof(figure));
        // None before the first second, then every second's.
        const IdleLatency idle = column.Idle();
        EXPECT_TRUE(idle == IdleLatency{} || idle == (IdleLatency{0.4f, 0.5f}));
    };
    while (!noted.load())
        take();
    meter.join();
    take();
    ASSERT_FALSE(shown.empty());
    EXPECT_FLOAT_EQ(shown.back(), static_cast<float>(kSeconds));
    for (std::size_t k = 1; k < shown.size(); ++k)
        ASSERT_LT(shown[k - 1], shown[k]) << "line " << k;
}

}  // namespace
