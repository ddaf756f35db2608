// How the node words other traffic: the window's line, shown only when
// there was some, and the headless column, always there.
#include "OtherTrafficText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextRow {
    const char* name;
    int downloadKB;
    int uploadKB;
    std::string line;
    std::string column;
};

class OtherTrafficTextTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(OtherTrafficTextTest, LineAndColumn) {
    const TextRow& row = GetParam();
    EXPECT_EQ(OtherTrafficLine(row.downloadKB, row.uploadKB), row.line);
    EXPECT_EQ(OtherTrafficColumn(row.downloadKB, row.uploadKB), row.column);
}

const TextRow kRows[] = {
    {"None", 0, 0, "", ", other traffic 0 down 0 up KB/s"},
    {"Arriving", 3750, 0, "Other traffic (KB/s): 3750 down, 0 up",
     ", other traffic 3750 down 0 up KB/s"},
    {"Leaving", 0, 1, "Other traffic (KB/s): 0 down, 1 up", ", other traffic 0 down 1 up KB/s"},
    {"TooLargeToShow", -1, 12, "Other traffic (KB/s): ? down, 12 up",
     ", other traffic ? down 12 up KB/s"},
};

INSTANTIATE_TEST_SUITE_P(Figures, OtherTrafficTextTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
