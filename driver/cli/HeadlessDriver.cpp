#include "HeadlessDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "GradeTable.h"
#include "GraphExport.h"
#include "HistoryCommand.h"
#include "JsonReport.h"
#include "MetricsReport.h"
#include "ResultsFile.h"
#include "SeriesArchiver.h"
#include "protocol/TestProtocol.h"
#include "toolkit/DialogUnits.h"

namespace {

// SIGINT, SIGTERM and SIGHUP only write their number here; the main thread
// reads it.
int signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int number) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool InstallStopSignals() {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A reader that went away (`| head -n 1`) ends the progress lines only:
    // a write then fails with EPIPE instead of killing the series.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A closed terminal or a dropped SSH session (SIGHUP) stops the series
    // as the other two do, so that its files are still written.
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGHUP, &action, nullptr) == 0 &&
           ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

// Once the files are written, only the closing lines may still wait for a
// paused terminal: a second signal then ends the program at once.
void RestoreDefaultStopSignals() {
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        ::signal(number, SIG_DFL);
}

std::string TestList(const std::vector<int>& tests) {
    std::string text;
    for (int test : tests)
        text += (text.empty() ? "" : ",") + std::to_string(test);
    return text;
}

std::string Cell(const std::vector<int32_t>& samples, bool average) {
    if (samples.empty())
        return "-";
    std::ostringstream text;
    if (average)
        text << std::fixed << std::setprecision(0) << SampleAverage(samples);
    else
        text << SampleMax(samples);
    return text.str();
}

}  // namespace

// The window's graph area (control 1005, 296 x 171 dialog units).
GraphGeometry HeadlessGraphGeometry() {
    constexpr int kGraphWidthUnits = 296;
    constexpr int kGraphHeightUnits = 171;
    // The geometry's rules take the window's outer size; these are the
    // margins they keep around the graph area.
    constexpr int kWidthBesideGraph = 267;
    constexpr int kHeightBesideGraph = 90;
    const DialogUnits du(DialogUnits::DialogFont());
    return GraphGeometry::FromWindow(du.X(kGraphWidthUnits) + kWidthBesideGraph,
                                     du.Y(kGraphHeightUnits) + kHeightBesideGraph);
}

bool WriteWholeFile(const std::string& path, const std::string& bytes, std::string* error) {
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        *error = "Cannot write " + path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

HeadlessDriver::HeadlessDriver(const HeadlessOptions& options, int progressFd, int errorsFd)
    : options(options),
      errorLines(std::make_unique<LineWriter>(errorsFd)),
      progressLines(progressFd == errorsFd ? nullptr : std::make_unique<LineWriter>(progressFd)),
      progress(progressLines ? *progressLines : *errorLines),
      errors(*errorLines) {
    endedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    engine = std::make_unique<SeriesEngine>(static_cast<SeriesObserver&>(*this));
}

HeadlessDriver::~HeadlessDriver() {
    engine.reset();  // its workers report here until they end
    if (endedFd >= 0)
        ::close(endedFd);
}

void HeadlessDriver::Print(LineWriter& writer, const std::string& line,
                           LineWriter::WhenFull whenFull) {
    writer.Post(line, whenFull);
}

void HeadlessDriver::OnStartFailed(const std::string& caption, const std::string& text) {
    startFailed = true;
    std::string oneLine = text;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    Print(errors, caption + ": " + oneLine, LineWriter::WhenFull::Keep);
}

void HeadlessDriver::OnTestStarted(uint64_t, int test) {
    Print(progress, "Test " + std::to_string(test) + ": " + TestTitle(test),
          LineWriter::WhenFull::Keep);
}

void HeadlessDriver::OnStatus(uint64_t, int test, int download, int upload) {
    if (test < kFirstTestId)
        return;  // waiting for the node's first echo
    std::ostringstream line;
    line << "test " << test << "  " << std::left << std::setw(28) << TestTitle(test) << std::right
         << "download " << std::setw(8) << download << " KB/s  upload " << std::setw(8) << upload
         << " KB/s" << latency.Take(test) << otherTraffic.Take(test);
    Print(progress, line.str());
}

void HeadlessDriver::OnOtherTraffic(uint64_t, int test, int download, int upload) {
    otherTraffic.Note(test, download, upload);
}

void HeadlessDriver::OnLatency(uint64_t, const LatencySecond& figures) {
    latency.Note(figures);
}

void HeadlessDriver::OnLatencyUnavailable(uint64_t, const std::string& why) {
    Print(progress, why, LineWriter::WhenFull::Keep);
}

void HeadlessDriver::OnFlowRttUnavailable(uint64_t, int test, const std::string& why) {
    std::ostringstream line;
    line << "test " << test << "  " << std::left << std::setw(28) << TestTitle(test)
         << "flow rtt: " << why;
    Print(progress, line.str(), LineWriter::WhenFull::Keep);
}

void HeadlessDriver::OnUploadDelivery(uint64_t, const UploadDelivery& delivery) {
    // Settled a period or more after the status line of its second, so it
    // goes on a line of its own, numbered.
    std::ostringstream line;
    line << "test " << delivery.test << "  " << std::left << std::setw(28)
         << TestTitle(delivery.test) << std::right << "second " << std::setw(5) << delivery.second
         << "  sent " << std::setw(8) << delivery.sentKBps << " KB/s  delivered " << std::setw(8)
         << delivery.deliveredKBps << " KB/s  loss ";
    if (delivery.fromNode && delivery.lossPercent)
        line << std::fixed << std::setprecision(1) << std::setw(5) << *delivery.lossPercent << " %";
    else
        line << "    ?    (upload as sent: no figure from the node)";
    Print(progress, line.str());
}

void HeadlessDriver::OnSeriesEnded(SeriesEnd why) {
    end = why;
    if (why == SeriesEnd::ConnectionClosed)
        Print(errors, std::string(kConnectionClosedCaption) + ": " + kConnectionClosedText,
              LineWriter::WhenFull::Keep);
    if (why == SeriesEnd::NodeStopped)
        Print(errors, "The node stopped the series.", LineWriter::WhenFull::Keep);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(endedFd, &one, sizeof(one));
}

void HeadlessDriver::OnCaptureDrops(uint64_t drops) {
    Print(errors,
          "Warning: the capture lost " + std::to_string(drops) + " datagrams; rates may read low.");
}

int HeadlessDriver::WaitForEnd() {
    pollfd ready[2] = {{endedFd, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    for (;;) {
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (ready[1].revents & POLLIN) {
            unsigned char number = 0;
            if (::read(signalPipe[0], &number, 1) == 1)
                return number;
        }
        if (ready[0].revents & POLLIN)
            return 0;
    }
}

int HeadlessDriver::Run() {
    if (!InstallStopSignals()) {
        Print(errors, "Velthar: cannot install the signal handlers", LineWriter::WhenFull::Keep);
        return kStartFailed;
    }
    Print(progress,
          "Velthar " + std::string(kVeltharVersion) + ": node " + options.node + " port " +
              std::to_string(options.port) + ", client " + options.client + ", tests " +
              TestList(options.tests) + ", " + std::to_string(options.seconds) + " s each",
          LineWriter::WhenFull::Keep);

    SeriesSettings settings{options.node, options.client, options.port,
                            std::to_string(options.seconds), options.tests};
    settings.family = options.family;
    archiver.SeriesStarted(settings);
    const bool started = engine->Start(settings);
    if (startFailed.load())
        return kStartFailed;  // nothing was recorded; no file is touched

    const int signal = started ? WaitForEnd() : 0;
    if (signal != 0)
        engine->Stop();
    engine->WaitForStop();
    // The engine reports one end per series: a signal that came as the
    // series ended, or after every test ran to its end, stopped nothing.
    const SeriesEnd why = end.load();
    if (signal != 0 && why == SeriesEnd::Stopped)
        Print(errors, "Stopped by signal " + std::to_string(signal) + ".",
              LineWriter::WhenFull::Keep);

    const SeriesRecord record = archiver.Record(*engine, why);
    PrintTable(record);
    const bool filesWritten = WriteFiles(record);
    RestoreDefaultStopSignals();
    const bool stored = StoreInHistory(record);
    return ExitStatus(started, why, signal, filesWritten && stored);
}

bool HeadlessDriver::StoreInHistory(const SeriesRecord& record) {
    if (!options.storeHistory)
        return true;
    // The series and its files are kept whatever the store says: a store
    // that cannot be reached only warns, and the exit status tells.
    std::string error;
    if (StoreSeries(record, options.historyDb, &error))
        return true;
    Print(errors, "Velthar: warning: " + error, LineWriter::WhenFull::Keep);
    return false;
}

int HeadlessDriver::ExitStatus(bool started, SeriesEnd why, int signal, bool filesWritten) {
    if (!started)
        return kNodeEnded;
    switch (why) {
        case SeriesEnd::Finished:
            return filesWritten ? kFinished : kFileFailed;
        case SeriesEnd::Stopped:
            return signal != 0 ? kSignalBase + signal : kNodeEnded;
        case SeriesEnd::NodeStopped:
        case SeriesEnd::ConnectionClosed:
            break;
    }
    return kNodeEnded;
}

std::string ResultsTable(const std::vector<int>& tests, const TestResults& results) {
    std::ostringstream table;
    table << "\n"
          << std::left << std::setw(6) << "test" << std::setw(28) << "name" << std::right
          << std::setw(14) << "download avg" << std::setw(8) << "max" << std::setw(14)
          << "upload avg" << std::setw(8) << "max"
          << "   (KB/s)";
    for (int test : tests) {
        const TestResult& record = results[test];
        table << "\n"
              << std::left << std::setw(6) << test << std::setw(28) << record.name << std::right
              << std::setw(14) << Cell(record.download, true) << std::setw(8)
              << Cell(record.download, false) << std::setw(14) << Cell(record.upload, true)
              << std::setw(8) << Cell(record.upload, false);
    }
    return table.str();
}

void HeadlessDriver::PrintTable(const SeriesRecord& record) {
    Print(progress, ResultsTable(options.tests, record.results), LineWriter::WhenFull::Keep);
    Print(progress, GradeTable(options.tests, record.results, record.idleLatency.medianMs),
          LineWriter::WhenFull::Keep);
}

bool HeadlessDriver::WriteFiles(const SeriesRecord& record) {
    const TestResults& results = record.results;
    bool ok = true;
    std::string error;
    if (!options.savePath.empty() &&
        !WriteResultsFile(kResultCount, options.savePath, results, &error)) {
        Print(errors, "Velthar: " + error, LineWriter::WhenFull::Keep);
        ok = false;
    }
    if (!options.jsonPath.empty()) {
        const std::string json = FormatSeriesJson(record);
        if (options.jsonPath == "-") {
            // Progress goes to standard error then: the JSON is standard
            // output's only text, and the main thread may wait for it.
            if (!LineWriter::WriteAll(STDOUT_FILENO, json)) {
                Print(errors,
                      std::string("Velthar: cannot write the JSON to standard output: ") +
                          std::strerror(errno),
                      LineWriter::WhenFull::Keep);
                ok = false;
            }
        } else if (!WriteWholeFile(options.jsonPath, json, &error)) {
            Print(errors, "Velthar: " + error, LineWriter::WhenFull::Keep);
            ok = false;
        }
    }
    if (!options.metricsPath.empty() && !MetricsReport(record).Write(options.metricsPath, &error)) {
        Print(errors, "Velthar: " + error, LineWriter::WhenFull::Keep);
        ok = false;
    }
    if (!options.pngFolder.empty() &&
        !WriteGraphImages(options.pngFolder, HeadlessGraphGeometry(), results,
                          engine->TestSeconds(), &error, record.idleLatency.medianMs)) {
        Print(errors, "Velthar: " + error, LineWriter::WhenFull::Keep);
        ok = false;
    }
    return ok;
}

int RunHeadless(int argc, char* argv[]) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const CommandLine line = CommandLine::Parse(arguments);
    switch (line.action) {
        case CommandLine::Action::Help:
            std::cout << CommandLine::Usage();
            return HeadlessDriver::kFinished;
        case CommandLine::Action::Version:
            std::cout << "Velthar " << kVeltharVersion << "\n";
            return HeadlessDriver::kFinished;
        case CommandLine::Action::Error:
            std::cerr << "Velthar: " << line.error << "\nTry 'Velthar --help' for more.\n";
            return HeadlessDriver::kUsage;
        case CommandLine::Action::History:
            return RunHistoryCommand(line.history, argc, argv);
        case CommandLine::Action::Window:
        case CommandLine::Action::Run:
            break;
    }

    // No display is needed: a core application, or for drawing the graphs'
    // texts a GUI application on the offscreen platform.
    std::unique_ptr<QCoreApplication> application;
    if (!line.options.pngFolder.empty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("Velthar"));
    HeadlessOptions options = line.options;
    if (options.historyDb.empty())
        options.historyDb = HistoryStore::UrlFromEnvironment();
    std::string urlError;
    if (options.storeHistory && !HistoryStore::CheckUrl(options.historyDb, &urlError)) {
        std::cerr << "Velthar: VELTHAR_HISTORY_DB: " << urlError << "\n";
        return HeadlessDriver::kUsage;
    }
    const int progress = options.jsonPath == "-" ? STDERR_FILENO : STDOUT_FILENO;
    HeadlessDriver driver(options, progress, STDERR_FILENO);
    return driver.Run();
}
