// The bufferbloat grade: each band's bounds, a path that got quicker under
// load, and what gives no grade (no idle figure, no loaded second); the
// loaded median of a test, and the series graded by its worst test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "BufferbloatGrade.h"

namespace {

struct BoundRow {
    const char* name;
    double addedMs;
    const char* grade;
};

class BufferbloatGradeBounds : public ::testing::TestWithParam<BoundRow> {};

TEST_P(BufferbloatGradeBounds, GradesTheAddedLatency) {
    const BoundRow& row = GetParam();
    const BufferbloatGrade grade = BufferbloatGrade::ForAddedLatency(row.addedMs);
    EXPECT_EQ(grade.Name(), row.grade);
    EXPECT_EQ(grade.AddedMs(), row.addedMs);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, BufferbloatGradeBounds,
    ::testing::Values(BoundRow{"negative", -3.5, "A+"}, BoundRow{"zero", 0.0, "A+"},
                      BoundRow{"under5", 4.99, "A+"}, BoundRow{"at5", 5.0, "A"},
                      BoundRow{"under30", 29.99, "A"}, BoundRow{"at30", 30.0, "B"},
                      BoundRow{"under60", 59.99, "B"}, BoundRow{"at60", 60.0, "C"},
                      BoundRow{"under200", 199.99, "C"}, BoundRow{"at200", 200.0, "D"},
                      BoundRow{"under400", 399.99, "D"}, BoundRow{"at400", 400.0, "F"},
                      BoundRow{"far", 5000.0, "F"}),
    [](const ::testing::TestParamInfo<BoundRow>& info) { return std::string(info.param.name); });

LatencyRecord Medians(std::vector<SecondFigure> seconds) {
    LatencyRecord latency;
    latency.medianMs = std::move(seconds);
    return latency;
}

struct TestRow {
    const char* name;
    LatencyRecord latency;
    SecondFigure idleMs;
    std::optional<double> addedMs;  // nothing: no grade
    const char* grade;
};

class BufferbloatGradeOfTest : public ::testing::TestWithParam<TestRow> {};

TEST_P(BufferbloatGradeOfTest, GradesLoadedMedianMinusIdle) {
    const TestRow& row = GetParam();
    const std::optional<BufferbloatGrade> grade = BufferbloatGrade::OfTest(row.latency, row.idleMs);
    EXPECT_EQ(BufferbloatGrade::NameOf(grade), row.grade);
    ASSERT_EQ(grade.has_value(), row.addedMs.has_value());
    if (grade) {
        EXPECT_DOUBLE_EQ(grade->AddedMs(), *row.addedMs);
    }
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Figures a float holds exactly, so that the bounds are met exactly.
INSTANTIATE_TEST_SUITE_P(
    Tests, BufferbloatGradeOfTest,
    ::testing::Values(
        // The median of the seconds, not their mean nor the newest: one
        // spike does not move it.
        TestRow{"medianOfSeconds", Medians({10.5f, 900.5f, 30.5f}), 0.5f, 30.0, "B"},
        TestRow{"evenCountTakesTheMiddlePair", Medians({20.5f, 40.5f, 60.5f, 1000.5f}), 0.5f, 50.0,
                "B"},
        TestRow{"secondsWithoutFigureLeftOut", Medians({std::nullopt, 400.25f, kNan}), 0.25f, 400.0,
                "F"},
        TestRow{"justUnderABound", Medians({5.25f}), 0.5f, 4.75, "A+"},
        TestRow{"quickerUnderLoad", Medians({0.25f, 0.25f}), 2.0f, -1.75, "A+"},
        TestRow{"noIdleFigure", Medians({199.5f}), std::nullopt, std::nullopt, "-"},
        TestRow{"idleNotFinite", Medians({199.5f}), kNan, std::nullopt, "-"},
        TestRow{"noLatency", LatencyRecord{}, 0.5f, std::nullopt, "-"},
        TestRow{"noSecondWithFigure", Medians({std::nullopt, std::nullopt}), 0.5f, std::nullopt,
                "-"}),
    [](const ::testing::TestParamInfo<TestRow>& info) { return std::string(info.param.name); });

TEST(BufferbloatGradeOfSeries, GradesTheTestWithTheMostAddedDelay) {
    TestResults results;
    results[1].latency = Medians({20.5f});
    results[2].latency = Medians({250.5f});  // the worst: D
    results[4].latency = Medians({100.5f});
    // The averages record is no test: its figures never count.
    results[0].latency = Medians({900.5f});
    const std::optional<BufferbloatGrade> grade = BufferbloatGrade::OfSeries(results, 0.5f);
    ASSERT_TRUE(grade);
    EXPECT_EQ(grade->Name(), "D");
    EXPECT_DOUBLE_EQ(grade->AddedMs(), 250.0);
}

TEST(BufferbloatGradeOfSeries, NoGradeWithoutIdleOrWithoutLatency) {
    TestResults results;
    EXPECT_FALSE(BufferbloatGrade::OfSeries(results, 0.5f));
    results[3].latency = Medians({12.0f});
    EXPECT_FALSE(BufferbloatGrade::OfSeries(results, std::nullopt));
    EXPECT_EQ(BufferbloatGrade::OfSeries(results, 0.0f)->Name(), "A");
}

}  // namespace
