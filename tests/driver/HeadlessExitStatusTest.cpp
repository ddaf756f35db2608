// The headless driver's exit status for each way a series ends, as the
// README's table gives them: a signal that came too late to stop anything
// leaves the series' own status.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "HeadlessDriver.h"

namespace {

struct StatusRow {
    const char* name;
    bool started;
    SeriesEnd end;
    int signal;
    bool filesWritten;
    int status;
};

void PrintTo(const StatusRow& row, std::ostream* out) {
    *out << row.name;
}

class HeadlessExitStatusTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(HeadlessExitStatusTest, EachEndHasItsStatus) {
    const StatusRow& row = GetParam();
    EXPECT_EQ(HeadlessDriver::ExitStatus(row.started, row.end, row.signal, row.filesWritten),
              row.status);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, HeadlessExitStatusTest,
    ::testing::Values(
        StatusRow{"finished", true, SeriesEnd::Finished, 0, true, 0},
        StatusRow{"finishedFileFailed", true, SeriesEnd::Finished, 0, false, 4},
        StatusRow{"finishedAsSigintCame", true, SeriesEnd::Finished, SIGINT, true, 0},
        StatusRow{"finishedAsSighupCameFileFailed", true, SeriesEnd::Finished, SIGHUP, false, 4},
        StatusRow{"stoppedBySigint", true, SeriesEnd::Stopped, SIGINT, true, 130},
        StatusRow{"stoppedBySigterm", true, SeriesEnd::Stopped, SIGTERM, false, 143},
        StatusRow{"stoppedBySighup", true, SeriesEnd::Stopped, SIGHUP, true, 129},
        StatusRow{"nodeStopped", true, SeriesEnd::NodeStopped, 0, true, 3},
        StatusRow{"nodeStoppedThenSigint", true, SeriesEnd::NodeStopped, SIGINT, true, 3},
        StatusRow{"connectionClosed", true, SeriesEnd::ConnectionClosed, 0, true, 3},
        StatusRow{"connectionClosedThenSigterm", true, SeriesEnd::ConnectionClosed, SIGTERM, true,
                  3},
        StatusRow{"endedByTheNodeAsItStarted", false, SeriesEnd::NodeStopped, 0, true, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
