// A whole series between a real Morquin in one test namespace and a real
// Velthar in the other, both driven through their windows as a person would.
#include <QPushButton>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "DriverWindowDriver.h"
#include "NetnsPair.h"
#include "NodeMainDialog.h"
#include "WindowNodeHosting.h"

using namespace drivertest;
using testsupport::EnterNamespace;
using testsupport::IpFamily;
using testsupport::NetnsPair;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTestSeconds = 3;
constexpr int kSeriesTimeoutMs = 120000;

struct CounterSample {
    Clock::time_point at;
    double rxIpBytes = 0;  // link headers taken off
    double txIpBytes = 0;
};

// Reads the kernel's counters of one interface every few milliseconds from
// inside a namespace, so that any period's byte count can be looked up.
class CounterRecorder {
  public:
    CounterRecorder(std::string ns, std::string device)
        : ns(std::move(ns)), device(std::move(device)), thread([this] { Run(); }) {}
    ~CounterRecorder() { Stop(); }

    void Stop() {
        done = true;
        if (thread.joinable())
            thread.join();
    }

    // IP bytes received (or sent) between two moments, interpolated.
    double BytesBetween(Clock::time_point from, Clock::time_point to, bool received) const {
        std::lock_guard lock(mutex);
        return At(to, received) - At(from, received);
    }

  private:
    void Run() {
        EnterNamespace inside(ns);
        while (!done) {
            CounterSample sample;
            if (Read(sample)) {
                std::lock_guard lock(mutex);
                samples.push_back(sample);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    bool Read(CounterSample& sample) const {
        std::ifstream dev("/proc/thread-self/net/dev");
        std::string line;
        while (std::getline(dev, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            if (name != device)
                continue;
            std::istringstream fields(line.substr(colon + 1));
            std::array<double, 10> v{};
            for (double& value : v)
                fields >> value;
            sample.at = Clock::now();
            sample.rxIpBytes = v[0] - NetnsPair::kLinkHeaderBytes * v[1];
            sample.txIpBytes = v[8] - NetnsPair::kLinkHeaderBytes * v[9];
            return true;
        }
        return false;
    }

    double At(Clock::time_point t, bool received) const {
        if (samples.empty())
            return 0;
        auto value = [&](const CounterSample& s) { return received ? s.rxIpBytes : s.txIpBytes; };
        auto after = std::lower_bound(
            samples.begin(), samples.end(), t,
            [](const CounterSample& s, Clock::time_point at) { return s.at < at; });
        if (after == samples.begin())
            return value(samples.front());
        if (after == samples.end())
            return value(samples.back());
        const auto before = after - 1;
        const double span = std::chrono::duration<double>(after->at - before->at).count();
        const double part = std::chrono::duration<double>(t - before->at).count();
        return value(*before) + (value(*after) - value(*before)) * (span > 0 ? part / span : 0);
    }

    std::string ns;
    std::string device;
    std::atomic<bool> done{false};
    mutable std::mutex mutex;
    std::vector<CounterSample> samples;
    std::thread thread;
};

// When each sample of each record appeared in the driver's window.
struct SampleTimes {
    std::array<std::array<std::vector<Clock::time_point>, 2>, 7> at;  // [test][0 down, 1 up]

    void Update(DriverMainDialog& dialog) {
        const auto now = Clock::now();
        for (int test = 1; test <= 6; ++test) {
            const TestResult record = dialog.Record(test);
            while (at[test][0].size() < record.download.size())
                at[test][0].push_back(now);
            while (at[test][1].size() < record.upload.size())
                at[test][1].push_back(now);
        }
    }
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A UDP upload second is recorded once the node's figure for it comes, a
// period or more after it ended and the last ones after the load stopped, so
// its appearance does not place it. The shaped link carries the same in
// every second under load: the reference is the kernel's 1 s windows over
// the test's span that the load filled (more than half the fullest).
std::vector<double> LoadedWindows(const CounterRecorder& counters, Clock::time_point from,
                                  Clock::time_point to) {
    std::vector<double> windows;
    for (auto end = from + std::chrono::seconds(1); end <= to;
         end += std::chrono::milliseconds(100))
        windows.push_back(counters.BytesBetween(end - std::chrono::seconds(1), end, false) /
                          1000.0);
    const double fullest =
        windows.empty() ? 0.0 : *std::max_element(windows.begin(), windows.end());
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [&](double rate) { return rate <= 0.5 * fullest; }),
                  windows.end());
    return windows;
}

bool RecordsDownload(int test) {
    return test == 2 || test == 3 || test == 5 || test == 6;
}
bool RecordsUpload(int test) {
    return test != 2 && test != 5;
}

class DriverEndToEndTest : public NetnsPairTest {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        // A box the node's window shows is recorded, not waited on.
        SeenBoxes().clear();
        previousPresenter = SetErrorBoxPresenter(RecordBox);
        presenterSet = true;
        node = std::make_unique<NodeMainDialog>();
        ASSERT_TRUE(StartHosting(*node, NetnsPair::NodeAddress(Family()), "20000", 3000))
            << "the node's window hosts on " << NetnsPair::NodeAddress(Family()) << ": "
            << (SeenBoxes().empty() ? std::string("no box")
                                    : SeenBoxes().front().text.toStdString());
    }

    // The family of the addresses typed into both windows.
    virtual IpFamily Family() const { return IpFamily::V4; }

    void TearDown() override {
        if (node) {
            EnterNamespace inNode(pair->NodeNs());
            node.reset();
        }
        if (presenterSet)
            SetErrorBoxPresenter(previousPresenter);
    }

    // Runs all six tests from the driver's namespace; returns with the page
    // at "Start" again (or a failure recorded).
    void RunSeries(SampleTimes& times) {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        DriverWindowDriver driver;
        driver.Fill(NetnsPair::NodeAddress(Family()), NetnsPair::DriverAddress(Family()), "20000");
        driver.Tick({1, 2, 3, 4, 5, 6}, QString::number(kTestSeconds));
        driver.PressStart();
        ASSERT_EQ(driver.Text(1011), "Stop")
            << (SeenBoxes().empty() ? std::string() : SeenBoxes().front().text.toStdString());
        const auto started = Clock::now();
        const bool ended = ProcessUntil(
            [&] {
                times.Update(driver.Dialog());
                return driver.Text(1011) == "Start";
            },
            kSeriesTimeoutMs);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "series of six " << kTestSeconds << " s tests took " << seconds << " s\n";
        for (int test = 1; test <= 6; ++test) {
            const TestResult record = driver.Dialog().Record(test);
            std::cout << "test " << test << " download";
            for (int v : record.download)
                std::cout << ' ' << v;
            std::cout << " | upload";
            for (int v : record.upload)
                std::cout << ' ' << v;
            std::cout << '\n';
        }
        ASSERT_TRUE(ended) << "the series stalled at test " << driver.Dialog().CurrentTest();
        for (int test = 1; test <= 6; ++test) {
            const TestResult record = driver.Dialog().Record(test);
            EXPECT_EQ(record.download.size(), RecordsDownload(test) ? kTestSeconds : 0u)
                << "test " << test;
            EXPECT_EQ(record.upload.size(), RecordsUpload(test) ? kTestSeconds : 0u)
                << "test " << test;
        }
        EXPECT_TRUE(ProcessUntil([&] { return driver.AllStopped(); }, 3000));
        EXPECT_EQ(driver.Text(1023), "0 (0)");
        EXPECT_TRUE(SeenBoxes().empty());
        records = driver.Dialog().Results();
        // Where each recorded second ended, on the counters' clock: the
        // meter's periods end at realtime instants. The window takes a
        // second in later, by how much depends on the machine's load.
        const auto realtimeAhead = std::chrono::duration_cast<Clock::duration>(
            std::chrono::system_clock::now().time_since_epoch() - Clock::now().time_since_epoch());
        for (int test = 1; test <= 6; ++test) {
            for (int64_t endNs : driver.Dialog().Engine().SecondEndsNs(test))
                secondEnds[test].push_back(Clock::time_point(
                    std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(endNs)) -
                    realtimeAhead));
        }
    }

    std::unique_ptr<NodeMainDialog> node;
    ErrorBoxPresenter previousPresenter = nullptr;
    bool presenterSet = false;
    TestResults records;
    std::array<std::vector<Clock::time_point>, 7> secondEnds;
};

TEST_F(DriverEndToEndTest, AllSixTestsRunToTheirEnd) {
    SampleTimes times;
    RunSeries(times);
}

// The same series with the addresses of either family typed in.
class DriverEndToEndFamilyTest : public DriverEndToEndTest,
                                 public ::testing::WithParamInterface<IpFamily> {
  protected:
    IpFamily Family() const override { return GetParam(); }
};

TEST_P(DriverEndToEndFamilyTest, SamplesMatchTheKernelCountersOnAShapedLink) {
    ASSERT_TRUE(pair->Shape("100mbit"));
    CounterRecorder counters(pair->DriverNs(), pair->DriverIf());
    SampleTimes times;
    RunSeries(times);
    counters.Stop();
    if (HasFatalFailure())
        return;

    for (int test = 1; test <= 6; ++test) {
        for (int direction = 0; direction < 2; ++direction) {
            const bool download = direction == 0;
            if (download ? !RecordsDownload(test) : !RecordsUpload(test))
                continue;
            const auto& samples = download ? records[test].download : records[test].upload;
            const auto& at = times.at[test][direction];
            ASSERT_EQ(at.size(), samples.size());
            const auto& ends = secondEnds[test];
            std::vector<double> measured, kernel;
            for (size_t k = 0; k < samples.size(); ++k) {
                measured.push_back(samples[k]);
                if (!(test == 4 || test == 6) || download) {
                    ASSERT_EQ(ends.size(), samples.size()) << "test " << test;
                    kernel.push_back(counters.BytesBetween(ends[k] - std::chrono::seconds(1),
                                                           ends[k], download) /
                                     1000.0);
                }
            }
            if (kernel.empty())
                kernel = LoadedWindows(counters, at.front() - std::chrono::seconds(2), at.back());
            const double driverRate = Median(measured);
            const double kernelRate = Median(kernel);
            std::cout << "test " << test << (download ? " download" : " upload")
                      << ": median sample " << driverRate << " KB/s, kernel " << kernelRate
                      << " KB/s, deviation "
                      << 100.0 * (driverRate - kernelRate) / std::max(kernelRate, 1.0) << " %\n";
            EXPECT_GT(kernelRate, 1000.0) << "test " << test << " moved almost nothing";
            EXPECT_NEAR(driverRate, kernelRate, 0.02 * kernelRate)
                << "test " << test << (download ? " download" : " upload");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, DriverEndToEndFamilyTest,
                         ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return testsupport::FamilyName(info.param); });

}  // namespace
