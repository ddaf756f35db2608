// The test sequencer of the main window: runs a series of tests against a
// node, records one sample per second and direction, and ends the series.
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "DriverMainDialog.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/ErrorBox.h"
#include "toolkit/TextNumbers.h"

namespace {
constexpr const char* kAveragesName = "Test Averages";
constexpr unsigned kStopPauseMs = 500;
// The node reads each receive as one message. Sent back to back right after
// the connection is made, the length and the first test message reach the
// node's new receive thread as one block, which it drops, and the series
// would wait for an echo that never comes. A pause keeps them apart.
constexpr unsigned kFirstMessagePauseMs = 200;
// After a test in which the node writes load into the connection, its echo
// of the next test is read only if nothing of that load is still on the way:
// a block with the echo glued to load is dropped, and a repeated test
// message would find the node's next run flooding the connection, so the
// echo would never come alone. The next test message therefore waits until
// the connection has been quiet this long (the node's run ends by itself one
// second after the test length).
constexpr int64_t kQuietBeforeNextMs = 300;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A rate in KB/s: the float value truncated toward zero.
int32_t ToSample(float value) {
    if (!(value == value))
        return 0;  // NaN
    if (value >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void Append(TestResult& record, std::vector<int32_t>& samples, float value) {
    const int32_t sample = ToSample(value);
    samples.push_back(sample);
    if (value > static_cast<float>(record.max))
        record.max = sample;
}

}  // namespace

// ---------------------------------------------------------------------------
// Callbacks: plain functions that reach the window through theDriverDialog.

bool StartSeries(const char* nodeText, const char* clientText, uint16_t port) {
    DriverMainDialog* dialog = theDriverDialog.load();
    return dialog && dialog->StartSeries(nodeText, clientText, port);
}

void OnNodeMessage(const char* data, int length) {
    if (DriverMainDialog* dialog = theDriverDialog.load())
        dialog->OnNodeMessage(data, length);
}

void OnDriverDatagram(const char*, int, std::string, uint16_t) {}

void OnDriverCapture(const char* data, int length) {
    if (DriverMainDialog* dialog = theDriverDialog.load())
        dialog->OnDriverCapture(data, length);
}

void OnDriverMeterReport(int kind, float first, float second) {
    if (DriverMainDialog* dialog = theDriverDialog.load())
        dialog->OnDriverMeterReport(kind, first, second);
}

// ---------------------------------------------------------------------------

bool DriverMainDialog::StartSeries(const char* nodeText, const char* clientText, uint16_t port) {
    if (!nodeText && !clientText && port == 0) {
        StopSeries();
        return true;
    }
    const std::string node = nodeText ? nodeText : "";
    const std::string local = clientText ? clientText : "";
    {
        // A stop that a worker thread is still carrying out ends first, so
        // that it cannot stop what this start is about to start.
        std::unique_lock lock(seriesLock);
        stopDone.wait(lock, [this] { return !stopping; });
    }
    const std::string address = IsDottedQuad(node) ? node : lookupSocket.HostToAddress(node);
    {
        std::lock_guard lock(seriesLock);
        nodeAddress = address;
        nodePort = port;
    }

    if (!capture->Start(local, 0)) {
        ShowErrorBox(this, QStringLiteral("CPacket::Error"),
                     QString::fromStdString(capture->GetError()));
        return false;
    }
    if (!datagramEndpoint->Start(local, port)) {
        ShowErrorBox(this, QStringLiteral("CClientUDP::Error"),
                     QString::fromStdString(datagramEndpoint->GetError()));
        capture->Stop();
        return false;
    }

    // Running from the connection on, so that a message the node sends at
    // once (its StopMessage) is acted upon.
    uint64_t series = 0;
    {
        std::unique_lock lock(seriesLock);
        stopDone.wait(lock, [this] { return !stopping; });
        state = SeriesState::Running;
        series = ++generation;
    }
    // Bound to the Client IP, so that the node sees, and answers to, the
    // address that this side captures on.
    if (!streamClient->Start(address, port, local)) {
        {
            std::lock_guard lock(seriesLock);
            if (generation == series) {
                state = SeriesState::Idle;
                ++generation;
            }
        }
        ShowErrorBox(this, QStringLiteral("CClient::Error"),
                     QString::fromStdString(streamClient->GetError()));
        datagramEndpoint->Stop();
        capture->Stop();
        return false;
    }

    ResetResults();
    int count = 0;
    {
        std::lock_guard lock(seriesLock);
        pendingTests.clear();
        for (int test = kLastTestId; test >= kFirstTestId; --test) {
            if (testPage.IsTestTicked(test))
                pendingTests.push_back(test);
        }
        count = static_cast<int>(pendingTests.size());
    }
    netPage.testCount = count;

    const std::string secondsText = testPage.SecondsText().left(9).toStdString();
    const auto seconds = static_cast<uint16_t>(ReadLeadingInteger(secondsText));
    {
        std::lock_guard lock(seriesLock);
        testSeconds = seconds;
    }

    trafficFilters.front().SetLocalAddress(local);
    meter->Start(meterPeriodMs, trafficFilters);

    lastStreamBlockMs = NowMs();
    const auto lengthMessage = MakeLengthMessage(seconds);
    streamClient->Send(lengthMessage.data(), static_cast<int>(lengthMessage.size()));

    int first = 0;
    {
        std::lock_guard lock(seriesLock);
        if (!pendingTests.empty())
            first = pendingTests.back();
    }
    if (first != 0) {
        WorkerThread::Sleep(kFirstMessagePauseMs);
        SendTestMessage(series, first);
        std::lock_guard lock(seriesLock);
        if (state == SeriesState::Running && generation == series)
            return true;
    }
    // No test ticked, or the node ended the series while it was starting.
    StopSeries();
    return false;
}

void DriverMainDialog::StopSeries() {
    {
        std::unique_lock lock(seriesLock);
        // Only the window's thread can find a stop in progress: the workers
        // stop a series only when they find it running.
        stopDone.wait(lock, [this] { return !stopping; });
        state = SeriesState::Idle;
        ++generation;
        stopping = true;
    }
    StopSeriesBody();
}

bool DriverMainDialog::BeginStopLocked(std::unique_lock<std::mutex>&) {
    if (state != SeriesState::Running)
        return false;
    state = SeriesState::Idle;
    ++generation;
    stopping = true;
    return true;
}

void DriverMainDialog::StopSeriesBody() {
    {
        std::lock_guard lock(generatorLock);
        generator->Stop(true);
    }
    capture->Stop();
    const uint8_t stop = kStopMessage;
    streamClient->Send(&stop, 1);
    streamClient->Stop();
    datagramEndpoint->Stop();
    netPage.testCount = 0;
    PostIdlePage();
    WorkerThread::Sleep(kStopPauseMs);
    meter->Stop(true);
    // Notified under the lock: a waiting destructor may destroy the
    // condition variable as soon as it sees the stop finished.
    std::lock_guard lock(seriesLock);
    stopping = false;
    stopDone.notify_all();
}

void DriverMainDialog::PostIdlePage() {
    auto apply = [this] {
        {
            std::lock_guard lock(seriesLock);
            if (state == SeriesState::Running)
                return;  // a newer series owns the page
        }
        netPage.ShowStatus(0, 0, 0);
        netPage.ShowIdle();
    };
    if (QThread::currentThread() == thread()) {
        apply();
    } else {
        mailbox.Post(apply);
    }
}

void DriverMainDialog::PostStatus(uint64_t series, int test, int download, int upload) {
    auto apply = [this, series, test, download, upload] {
        {
            std::lock_guard lock(seriesLock);
            if (state != SeriesState::Running || generation != series)
                return;
        }
        netPage.ShowStatus(test, download, upload);
    };
    if (QThread::currentThread() == thread()) {
        apply();
    } else {
        mailbox.Post(apply);
    }
}

void DriverMainDialog::ResetResults() {
    {
        std::lock_guard lock(seriesLock);
        for (int index = 0; index < kResultCount; ++index) {
            results[index] = TestResult{};
            results[index].name = index == 0 ? kAveragesName : TestTitle(index);
        }
        currentTest = 0;
    }
    netPage.testCount = 0;
}

int DriverMainDialog::NextPendingTest() {
    std::lock_guard lock(seriesLock);
    return pendingTests.empty() ? 0 : pendingTests.back();
}

void DriverMainDialog::OnNodeMessage(const char* data, int length) {
    lastStreamBlockMs = NowMs();
    if (length != 1)
        return;  // test load, or messages glued together
    const int value = static_cast<int8_t>(data[0]);
    if (value < 0 || value > kLastTestId)
        return;

    uint64_t series = 0;
    {
        std::unique_lock lock(seriesLock);
        if (state != SeriesState::Running)
            return;
        if (value == kStopMessage) {
            BeginStopLocked(lock);
        } else {
            currentTest = value;
            if (!pendingTests.empty())
                pendingTests.pop_back();
            series = generation;
        }
    }
    if (value == kStopMessage) {
        StopSeriesBody();
        return;
    }
    if (DriverSends(value))
        StartGenerator(series, value);
}

void DriverMainDialog::StartGenerator(uint64_t series, int test) {
    std::lock_guard generatorGuard(generatorLock);
    std::string address;
    uint16_t port = 0;
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running || generation != series)
            return;
        address = nodeAddress;
        port = nodePort;
    }
    if (IsStreamTest(test)) {
        generator->Start(StreamMode, std::string(), 0);
    } else {
        generator->Start(DatagramMode, address, port);
    }
}

void DriverMainDialog::StopGeneratorWaiting() {
    std::lock_guard generatorGuard(generatorLock);
    generator->Stop(false);
}

void DriverMainDialog::SendTestMessage(uint64_t series, int test) {
    {
        std::lock_guard lock(seriesLock);
        if (state != SeriesState::Running || generation != series)
            return;
    }
    const auto message = static_cast<uint8_t>(test);
    streamClient->Send(&message, 1);
}

void DriverMainDialog::OnDriverCapture(const char* data, int length) {
    meter->CountDatagram(data, length);
}

bool DriverMainDialog::StreamQuietFor(int64_t milliseconds) const {
    return NowMs() - lastStreamBlockMs.load() >= milliseconds;
}

void DriverMainDialog::OnDriverMeterReport(int kind, float first, float second) {
    if (kind != DataBytes)
        return;
    const auto down = static_cast<float>(static_cast<double>(first) / 1000.0);
    const auto up = static_cast<float>(static_cast<double>(second) / 1000.0);

    uint64_t series = 0;
    int test = 0;
    int next = 0;
    bool ended = false;
    bool stopGenerator = false;
    bool endSeries = false;
    bool redraw = false;
    {
        std::unique_lock lock(seriesLock);
        if (state != SeriesState::Running)
            return;
        series = generation;
        test = currentTest;
        if (test >= kFirstTestId && test <= kLastTestId) {
            TestResult& record = results[test];
            const bool downloadOnly = test == TcpDownload || test == UdpDownload;
            const auto& measured = downloadOnly ? record.download : record.upload;
            if (measured.size() >= testSeconds) {
                ended = true;
                stopGenerator = test == TcpUpload || test == TcpUploadDownload || test == UdpUpload;
                next = pendingTests.empty() ? 0 : pendingTests.back();
                if (next == 0) {
                    endSeries = BeginStopLocked(lock);
                } else if (NodeSends(test) && IsStreamTest(test) &&
                           !StreamQuietFor(kQuietBeforeNextMs)) {
                    next = 0;  // asked again at the next report
                }
            } else {
                if (NodeSends(test))
                    Append(record, record.download, down);
                if (DriverSends(test))
                    Append(record, record.upload, up);
            }
        }
        if (!endSeries) {
            const int selected = selectedGraph.load();
            if (selected == currentTest) {
                redraw = true;
            } else if (selected == 0) {
                ComputeAverages(results, testSeconds);
                redraw = true;
            }
        }
    }

    if (ended) {
        if (stopGenerator)
            StopGeneratorWaiting();
        if (endSeries) {
            StopSeriesBody();
            return;
        }
        if (next != 0)
            SendTestMessage(series, next);
    }
    if (redraw)
        RequestRedraw();
    if (meter->IsRunning())
        PostStatus(series, test, ToSample(down), ToSample(up));
}
