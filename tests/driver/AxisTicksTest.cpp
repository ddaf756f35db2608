// The graph axes' tick arithmetic, without a display: every label distinct,
// in order, exact and no longer than the step needs.
#include "AxisTicks.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> Labels(const std::vector<AxisTick>& ticks) {
    std::vector<std::string> labels;
    for (const AxisTick& tick : ticks)
        labels.push_back(tick.label);
    return labels;
}

// Distinct, increasing, each reading its tick's value.
void ExpectReadable(const std::vector<AxisTick>& ticks) {
    std::set<std::string> seen;
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        EXPECT_TRUE(seen.insert(ticks[k].label).second) << ticks[k].label << " twice";
        EXPECT_NEAR(std::strtod(ticks[k].label.c_str(), nullptr), ticks[k].value, 1e-9)
            << ticks[k].label;
        if (k > 0) {
            EXPECT_GT(ticks[k].value, ticks[k - 1].value);
        }
    }
}

struct ValueRow {
    const char* name;
    double largest;
    int maxSteps;
    double top;
    std::vector<std::string> labels;
};

class ValueTicksTest : public ::testing::TestWithParam<ValueRow> {};

TEST_P(ValueTicksTest, StepsOfOneTwoOrFiveWithTheDecimalsTheyNeed) {
    const ValueRow& row = GetParam();
    const ValueTicks axis = ValueTicks::For(row.largest, row.maxSteps);
    EXPECT_DOUBLE_EQ(axis.top, row.top);
    EXPECT_EQ(Labels(axis.ticks), row.labels);
    ExpectReadable(axis.ticks);
    ASSERT_GE(axis.ticks.size(), 2u);
    EXPECT_LE(static_cast<int>(axis.ticks.size()) - 1, std::max(row.maxSteps, 1));
    EXPECT_DOUBLE_EQ(axis.ticks.front().value, 0.0);
    EXPECT_DOUBLE_EQ(axis.ticks.back().value, axis.top);
    // Room above a steady curve, so that it is not drawn on the frame.
    if (row.largest > 0) {
        EXPECT_GE(axis.top, row.largest * 1.1 - 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ValueTicksTest,
    ::testing::Values(
        // An idle path below a millisecond: hundredths where the step needs
        // them, never 0.1 three times.
        ValueRow{"tenthOfAMs", 0.1, 5, 0.15, {"0.00", "0.05", "0.10", "0.15"}},
        ValueRow{"tenthOfAMsInTwoSteps", 0.1, 2, 0.2, {"0.0", "0.1", "0.2"}},
        ValueRow{"quarterMs", 0.25, 5, 0.3, {"0.0", "0.1", "0.2", "0.3"}},
        ValueRow{"fewMs", 4.0, 5, 5.0, {"0", "1", "2", "3", "4", "5"}},
        ValueRow{"deepQueue", 400.0, 5, 500.0, {"0", "100", "200", "300", "400", "500"}},
        ValueRow{"deepQueueInTwoSteps", 400.0, 2, 500.0, {"0", "500"}},
        ValueRow{"seconds", 4321.0, 4, 6000.0, {"0", "2000", "4000", "6000"}},
        ValueRow{"nothingMeasured", 0.0, 5, 1.0, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        ValueRow{"noStepsAsked", 7.0, 0, 10.0, {"0", "10"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeRow {
    const char* name;
    unsigned seconds;
    int plotWidth;
    int rightRoom;
    std::vector<std::string> labels;
};

class TimeTicksTest : public ::testing::TestWithParam<TimeRow> {};

constexpr double kCharWidth = 9.6;  // the label font's, 16 pixels high

TEST_P(TimeTicksTest, SecondsAtReadableSteps) {
    const TimeRow& row = GetParam();
    const TimeTicks axis = TimeTicks::For(row.seconds, row.plotWidth, kCharWidth, row.rightRoom);
    EXPECT_EQ(Labels(axis.ticks), row.labels);
    ExpectReadable(axis.ticks);
    EXPECT_LE(axis.ticks.size(), static_cast<std::size_t>(TimeTicks::kMaxTicks));
    const double pixelsPerSecond = static_cast<double>(row.plotWidth) / row.seconds;
    for (std::size_t k = 0; k < axis.ticks.size(); ++k) {
        // Labels start 4 pixels left of their tick: each ends, with a gap,
        // before the next begins.
        const double left = axis.ticks[k].value * pixelsPerSecond - 4;
        const double right = left + axis.ticks[k].label.size() * kCharWidth;
        if (k + 1 < axis.ticks.size()) {
            EXPECT_LT(right + kCharWidth, axis.ticks[k + 1].value * pixelsPerSecond - 4)
                << axis.ticks[k].label;
        } else {
            // The last one and " s" after it end within the room.
            EXPECT_LE(right + 2 * kCharWidth, row.plotWidth + row.rightRoom);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Series, TimeTicksTest,
    ::testing::Values(TimeRow{"threeSeconds", 3, 300, 35, {"1", "2", "3"}},
                      TimeRow{"fiveSeconds", 5, 300, 35, {"1", "2", "3", "4", "5"}},
                      TimeRow{"thirtySeconds", 30, 300, 35, {"5", "10", "15", "20", "25", "30"}},
                      TimeRow{
                          "thirtySecondsWide", 30, 1400, 35, {"5", "10", "15", "20", "25", "30"}},
                      TimeRow{"twentySeconds", 20, 300, 35, {"5", "10", "15", "20"}},
                      TimeRow{"longest", 999, 300, 35, {"200", "400", "600", "800"}},
                      TimeRow{"longestWide",
                              999,
                              662,
                              35,
                              {"100", "200", "300", "400", "500", "600", "700", "800", "900"}},
                      // A last tick on the plot's edge whose label and unit would run out
                      // of the graph is left out.
                      TimeRow{"thousandOnTheEdge", 1000, 300, 35, {"200", "400", "600", "800"}},
                      TimeRow{"narrow", 30, 60, 35, {"20"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeTicksTest, NothingToTickWithoutSecondsOrWidth) {
    EXPECT_TRUE(TimeTicks::For(0, 300, kCharWidth, 35).ticks.empty());
    EXPECT_TRUE(TimeTicks::For(30, 0, kCharWidth, 35).ticks.empty());
    EXPECT_TRUE(TimeTicks::For(30, 300, 0.0, 35).ticks.empty());
}

}  // namespace
