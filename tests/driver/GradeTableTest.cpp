// The grade lines under the closing table: one per test in the order given,
// "-" for a test without latency, the series by its worst test, and a
// single line when there is no idle figure to count from.
#include <gtest/gtest.h>

#include <string>

#include "GradeTable.h"
#include "ResetRecords.h"

namespace {

TestResults Graded() {
    TestResults results = ResetRecords();
    results[1].latency.medianMs = {20.5f, 30.5f, 25.5f};  // 25 ms added: A
    results[2].latency.medianMs = {203.7f};               // 203.5 ms: D
    results[4].latency.medianMs = {0.1f};                 // quicker than idle: A+
    return results;
}

TEST(GradeTableTest, GradesEachTestAndTheSeriesByItsWorst) {
    const std::string expected =
        "\n"
        "bufferbloat grade                   added latency  grade   (loaded median less idle 0.2 "
        "ms)\n"
        "1     TCP - Upload test                  +25.3 ms  A\n"
        "2     TCP - Download test               +203.5 ms  D\n"
        "4     UDP - Upload test                   -0.1 ms  A+\n"
        "5     UDP - Download test                    -     -\n"
        "series (worst test)                     +203.5 ms  D";
    EXPECT_EQ(GradeTable({1, 2, 4, 5}, Graded(), 0.2f), expected);
}

TEST(GradeTableTest, NoIdleFigureNoGrade) {
    EXPECT_EQ(GradeTable({1, 2}, Graded(), std::nullopt),
              "\nbufferbloat grade: - (no idle latency)");
}

}  // namespace
