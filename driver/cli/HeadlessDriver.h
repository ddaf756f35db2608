// Public within the driver. One series without a window: runs the series
// engine with the command line's values, prints a line per second and a
// closing table, writes the asked-for files and gives the exit status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "GraphExport.h"
#include "JsonReport.h"
#include "LatencyColumn.h"
#include "OtherTrafficColumn.h"
#include "SeriesArchiver.h"
#include "SeriesEngine.h"
#include "toolkit/LineWriter.h"

class HeadlessDriver : private SeriesObserver {
  public:
    // Exit statuses.
    static constexpr int kFinished = 0;
    static constexpr int kStartFailed = 1;
    static constexpr int kUsage = 2;
    static constexpr int kNodeEnded = 3;
    static constexpr int kFileFailed = 4;
    static constexpr int kSignalBase = 128;  // plus the signal's number

    // Progress and the table go to the descriptor `progressFd`, failures to
    // `errorsFd` (the same one or another), each through a LineWriter: the
    // meter's and the stream client's threads never wait for a reader.
    HeadlessDriver(const HeadlessOptions& options, int progressFd, int errorsFd);
    ~HeadlessDriver() override;
    HeadlessDriver(const HeadlessDriver&) = delete;
    HeadlessDriver& operator=(const HeadlessDriver&) = delete;

    // Runs the series to its end; SIGINT, SIGTERM and SIGHUP stop it as the
    // Stop button does. Returns the exit status.
    int Run();

    // The status for how the series ended; `signal` is the one that came
    // (0 for none), which may have come too late to stop anything.
    static int ExitStatus(bool started, SeriesEnd why, int signal, bool filesWritten);

  private:
    void OnStartFailed(const std::string& caption, const std::string& text) override;
    void OnTestCount(int) override {}
    void OnTestStarted(uint64_t series, int test) override;
    void OnTestEnded(uint64_t, int) override {}
    void OnStatus(uint64_t series, int test, int download, int upload) override;
    void OnRedrawWanted() override {}
    void OnSeriesEnded(SeriesEnd why) override;
    void OnCaptureDrops(uint64_t drops) override;
    void OnUploadDelivery(uint64_t series, const UploadDelivery& delivery) override;
    void OnLatency(uint64_t series, const LatencySecond& figures) override;
    void OnOtherTraffic(uint64_t series, int test, int download, int upload) override;
    void OnLatencyUnavailable(uint64_t series, const std::string& why) override;
    void OnFlowRttUnavailable(uint64_t series, int test, const std::string& why) override;

    // Waits for the end of the series or a signal; the signal's number, or 0.
    int WaitForEnd();
    // The closing table and the grades under it.
    void PrintTable(const SeriesRecord& record);
    bool WriteFiles(const SeriesRecord& record);
    // False, with a warning, when the history did not take the series.
    bool StoreInHistory(const SeriesRecord& record);
    void Print(LineWriter& writer, const std::string& line,
               LineWriter::WhenFull whenFull = LineWriter::WhenFull::LeaveOut);

    HeadlessOptions options;
    // Before the engine, whose threads print until it is gone.
    std::unique_ptr<LineWriter> errorLines;
    std::unique_ptr<LineWriter> progressLines;  // none when progress shares errorLines' descriptor
    LineWriter& progress;
    LineWriter& errors;
    int endedFd = -1;  // eventfd: the series ended
    std::atomic<SeriesEnd> end{SeriesEnd::Stopped};
    std::atomic<bool> startFailed{false};
    SeriesArchiver archiver;
    // The latency of the newest second, for the lines, and the idle
    // latency, for the JSON.
    LatencyColumn latency;
    // What else the interface carried in the period of the next line.
    OtherTrafficColumn otherTraffic;
    std::unique_ptr<SeriesEngine> engine;
};

// The closing table of a series: per test its averages and maximums.
std::string ResultsTable(const std::vector<int>& tests, const TestResults& results);
// The graphs' size in the files --png writes: the window's graph area.
GraphGeometry HeadlessGraphGeometry();
// Writes `bytes` to `path` whole (a temporary file renamed) or not at all.
bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* error);

// The whole program when it has arguments: parses them, runs the series or
// prints help, version or the error. Returns the exit status.
int RunHeadless(int argc, char* argv[]);
