// scripts/bench-series.sh runs this on both ends of a veth pair: the real
// node window hosting in one namespace, the real driver window running a
// whole series in the other, both on the offscreen platform and driven
// through their controls as a person would.
//   series_bench node   <hostAddress> <port>
//       hosts until SIGINT or SIGTERM; prints "ready" once hosting
//   series_bench idle-driver
//       shows the driver window, doing nothing, until SIGINT or SIGTERM;
//       prints "ready"
//   series_bench driver <nodeAddress> <clientAddress> <port> <seconds> [tests]
//       runs tests 1 to 6 (or the ticked digits of `tests`, e.g. "14");
//       prints per test "test N download D upload U samples S" with each
//       direction's median sample in Gbit/s
//   series_bench driver-without-probes ... (the same arguments)
//       the same series without the latency probes and their idle phase
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DriverMainDialog.h"
#include "NodeMainDialog.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

namespace {

bool boxSeen = false;

void PrintBox(QWidget*, const QString& caption, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(caption), qPrintable(text));
    boxSeen = true;
}

template <typename Done>
bool ProcessUntil(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// KB/s samples (1000 bytes) to Gbit/s; 0 without samples.
double MedianGbps(std::vector<int32_t> samples) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t middle = samples.size() / 2;
    const double kilobytes =
        samples.size() % 2 ? samples[middle] : (double(samples[middle - 1]) + samples[middle]) / 2;
    return kilobytes * 1000 * 8 / 1e9;
}

// Runs the event loop until SIGINT or SIGTERM, without polling: an idle
// window measured here must not be charged for a loop of ours.
void WaitForStopSignal() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    const int fd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    close(fd);
}

void Ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

int RunNode(const char* address, const char* port) {
    NodeMainDialog node;
    node.show();
    FindControl<QComboBox>(&node, NodeMainDialog::kHostCombo)->setEditText(address);
    FindControl<QLineEdit>(&node, NodeMainDialog::kPortEdit)->setText(port);
    auto* host = FindControl<QPushButton>(&node, NodeMainDialog::kHostButton);
    host->click();
    if (!ProcessUntil([&] { return node.IsHosting(); }, std::chrono::seconds(5)) || boxSeen)
        return 1;
    Ready();
    WaitForStopSignal();
    host->click();
    return 0;
}

int RunIdleDriver() {
    DriverMainDialog driver;
    driver.show();
    Ready();
    WaitForStopSignal();
    return 0;
}

int RunDriver(const char* node, const char* client, const char* port, const char* seconds,
              const std::string& tests, bool probes) {
    DriverMainDialog driver;
    driver.show();
    // Without the idle phase the engine sends no latency probes at all: the
    // reference against which their cost is measured.
    if (!probes)
        driver.Engine().idlePhaseMs = 0;
    FindControl<QLineEdit>(&driver, 1010)->setText(node);
    FindControl<QComboBox>(&driver, 1022)->setEditText(client);
    FindControl<QLineEdit>(&driver, 1009)->setText(port);
    for (int test = 1; test <= 6; ++test)
        FindControl<QCheckBox>(&driver, 1012 + test)
            ->setChecked(tests.find(char('0' + test)) != std::string::npos);
    FindControl<QLineEdit>(&driver, 1019)->setText(seconds);
    FindControl<QPushButton>(&driver, 1011)->click();
    if (boxSeen || !driver.SeriesRunning())
        return 1;
    const auto limit = std::chrono::seconds(6 * (std::atoi(seconds) + 5) + 30);
    if (!ProcessUntil([&] { return !driver.SeriesRunning(); }, limit)) {
        std::fprintf(stderr, "series did not end in time\n");
        return 1;
    }
    for (int test = 1; test <= 6; ++test) {
        const TestResult record = driver.Record(test);
        std::printf("test %d download %.3f upload %.3f samples %zu\n", test,
                    MedianGbps(record.download), MedianGbps(record.upload),
                    std::max(record.download.size(), record.upload.size()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that only the signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    QApplication application(argc, argv);
    SetErrorBoxPresenter(PrintBox);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "node" && argc == 4)
        return RunNode(argv[2], argv[3]);
    if (mode == "idle-driver" && argc == 2)
        return RunIdleDriver();
    if ((mode == "driver" || mode == "driver-without-probes") && (argc == 6 || argc == 7))
        return RunDriver(argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : "123456",
                         mode == "driver");
    std::fprintf(stderr, "usage: see the top of SeriesBench.cpp\n");
    return 2;
}
