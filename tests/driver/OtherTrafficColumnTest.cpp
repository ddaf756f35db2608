// The other-traffic column of the headless per-second lines: the period's
// figures noted just before its line show on that line of their test, once;
// a line without them reads "-"; wide figures keep the column's start.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "OtherTrafficColumn.h"

namespace {

struct Noted {
    int test;
    int download;
    int upload;
};

struct OtherColumnRow {
    const char* name;
    std::vector<Noted> noted;
    int lineTest;  // the test of the line that takes the column
    std::string column;
};

class OtherTrafficColumnTest : public ::testing::TestWithParam<OtherColumnRow> {};

TEST_P(OtherTrafficColumnTest, ShowsTheNewestFiguresOfTheLinesTest) {
    const OtherColumnRow& row = GetParam();
    OtherTrafficColumn column;
    for (const Noted& figures : row.noted)
        column.Note(figures.test, figures.download, figures.upload);
    EXPECT_EQ(column.Take(row.lineTest), row.column);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OtherTrafficColumnTest,
    ::testing::Values(OtherColumnRow{"bothDirections",
                                     {{1, 3750, 0}},
                                     1,
                                     "  other traffic down     3750 KB/s  up        0 KB/s"},
                      OtherColumnRow{"widestFigures",
                                     {{6, 2147483647, 2147483647}},
                                     6,
                                     "  other traffic down 2147483647 KB/s  up 2147483647 KB/s"},
                      OtherColumnRow{"newestOfSeveral",
                                     {{4, 1, 2}, {4, 30, 40}},
                                     4,
                                     "  other traffic down       30 KB/s  up       40 KB/s"},
                      OtherColumnRow{"nothingNoted",
                                     {},
                                     2,
                                     "  other traffic down        - KB/s  up        - KB/s"},
                      OtherColumnRow{"anotherTestsFigures",
                                     {{1, 5, 5}},
                                     2,
                                     "  other traffic down        - KB/s  up        - KB/s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OtherTrafficColumnTest, FiguresShowOnOneLineOnly) {
    OtherTrafficColumn column;
    column.Note(3, 12, 34);
    EXPECT_EQ(column.Take(3), OtherTrafficColumn::Format(12, 34));
    EXPECT_EQ(column.Take(3), OtherTrafficColumn::Format(std::nullopt, std::nullopt));
}

}  // namespace
