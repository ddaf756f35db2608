// Internal to the driver tests that run Velthar and Morquin as processes in
// the two test namespaces: the fixture that starts them there with no
// display, and what the tests read back from a series' files.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "NetnsPair.h"
#include "WindowTestSupport.h"

namespace drivertest {

using testsupport::ChildProcess;

constexpr int kSeriesTimeoutMs = 120000;
// Neither program may need a display when started with arguments.
inline const testsupport::ChildEnvironment kNoDisplay =
    testsupport::ChildEnvironment::Inherited({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});

inline bool RecordsDownload(int test) {
    return test == 2 || test == 3 || test == 5 || test == 6;
}
inline bool RecordsUpload(int test) {
    return test != 2 && test != 5;
}

// One direction's "samples" array of the JSON document.
inline std::vector<int32_t> Samples(const QJsonValue& direction) {
    std::vector<int32_t> samples;
    for (const QJsonValue& value : direction.toObject()["samples"].toArray())
        samples.push_back(static_cast<int32_t>(value.toInteger()));
    return samples;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

class ProcessPairTest : public NetnsPairTest {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(dir.isValid());
    }

    // The headless driver in the driver's namespace, with no display.
    std::unique_ptr<ChildProcess> StartHeadlessDriver(const std::vector<std::string>& options) {
        return std::make_unique<ChildProcess>(HeadlessDriverArgv(options), DriverEnvironment());
    }

    // No display, and the test's own history file, never the user's.
    testsupport::ChildEnvironment DriverEnvironment() {
        std::vector<std::string> entries =
            testsupport::ChildEnvironment::Inherited(
                {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VELTHAR_HISTORY_DB"})
                .Entries();
        entries.push_back("VELTHAR_HISTORY_DB=" + Path("history.sqlite"));
        return testsupport::ChildEnvironment::Whole(entries);
    }

    // The same with its standard output piped through `head -n 1`, which
    // closes the pipe after the first line; the exit status is the driver's.
    std::unique_ptr<ChildProcess> StartHeadlessDriverIntoHead(
        const std::vector<std::string>& options) {
        std::vector<std::string> argv{"bash", "-c", "\"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"",
                                      "bash"};
        const std::vector<std::string> driver = HeadlessDriverArgv(options);
        argv.insert(argv.end(), driver.begin(), driver.end());
        return std::make_unique<ChildProcess>(argv, DriverEnvironment());
    }

    std::vector<std::string> HeadlessDriverArgv(const std::vector<std::string>& options) {
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      pair->DriverNs(),
                                      VELTHAR_PROGRAM,
                                      "--node",
                                      testsupport::NetnsPair::kNodeAddress,
                                      "--client",
                                      testsupport::NetnsPair::kDriverAddress};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    // Keeps this process' event loop turning (a window in it) while the
    // child runs; the child's exit status, or -1 when it did not end.
    int WaitForExit(ChildProcess& child, int ms) {
        int status = -1;
        testsupport::ProcessUntil(
            [&] {
                status = child.Wait(0).value_or(-1);
                return status >= 0;
            },
            ms);
        return status;
    }

    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }

    QTemporaryDir dir;
};

}  // namespace drivertest
