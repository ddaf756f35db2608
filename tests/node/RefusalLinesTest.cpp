// The refused connections' log lines, at most one a second with a count of
// those left out, on a clock of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "RefusalLines.h"

namespace {

using Clock = RefusalLines::Clock;
using std::chrono::milliseconds;

// One event at `atMs` after the start: a refusal from `address`, or (empty
// address) the periodic look for left-out refusals.
struct Event {
    int atMs;
    const char* address;
    const char* line;  // what it prints, nullptr for nothing
};

struct RefusalRow {
    const char* name;
    std::vector<Event> events;
};

void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.name;
}

class RefusalLinesTest : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(RefusalLinesTest, PrintsAsTheTableSays) {
    RefusalLines lines;
    const Clock::time_point start{std::chrono::hours(1)};
    for (const Event& event : GetParam().events) {
        const Clock::time_point now = start + milliseconds(event.atMs);
        const std::optional<std::string> line =
            *event.address != '\0' ? lines.Refused(event.address, now) : lines.LeftOut(now);
        if (event.line) {
            EXPECT_EQ(line.value_or("(nothing)"), event.line) << "at " << event.atMs << " ms";
        } else {
            EXPECT_FALSE(line) << "at " << event.atMs << " ms: " << *line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalLinesTest,
    ::testing::Values(
        RefusalRow{"firstIsShown", {{0, "203.0.113.5", "driver 203.0.113.5 refused"}}},
        RefusalRow{"oneASecondApartAllShown",
                   {{0, "203.0.113.5", "driver 203.0.113.5 refused"},
                    {1000, "203.0.113.6", "driver 203.0.113.6 refused"},
                    {2500, "203.0.113.7", "driver 203.0.113.7 refused"}}},
        RefusalRow{"scanIsCountedIntoTheNextLine",
                   {{0, "203.0.113.1", "driver 203.0.113.1 refused"},
                    {1, "203.0.113.2", nullptr},
                    {2, "203.0.113.3", nullptr},
                    {999, "203.0.113.4", nullptr},
                    {1000, "203.0.113.5", "driver 203.0.113.5 refused (and 3 not shown)"},
                    {1001, "203.0.113.6", nullptr},
                    {2001, "203.0.113.7", "driver 203.0.113.7 refused (and 1 not shown)"}}},
        RefusalRow{"countGoesOutOnItsOwnOnceTheSecondIsOver",
                   {{0, "203.0.113.1", "driver 203.0.113.1 refused"},
                    {10, "203.0.113.2", nullptr},
                    {20, "203.0.113.3", nullptr},
                    {500, "", nullptr},
                    {1000, "", "2 more drivers refused, not shown"},
                    {1500, "", nullptr},
                    {1600, "203.0.113.4", nullptr},
                    {1999, "", nullptr},
                    {2000, "", "1 more driver refused, not shown"},
                    {2600, "", nullptr},
                    {3600, "203.0.113.5", "driver 203.0.113.5 refused"}}},
        RefusalRow{"nothingLeftOutSaysNothing",
                   {{0, "", nullptr},
                    {0, "203.0.113.1", "driver 203.0.113.1 refused"},
                    {5000, "", nullptr}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
