#include "measure/TrafficMeter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Datagrams.h"
#include "TcpSegments.h"
#include "toolkit/IpAddress.h"

namespace {

using measuretest::DatagramSpec;
using measuretest::MakeDatagram;
using namespace std::chrono_literals;

struct Report {
    int kind;
    float first;
    float second;
};

using Sources = std::array<uint64_t, TrafficMeter::kWatchedSources>;

// The meter's callback is a plain function: reports go to one recorder.
class Recorder {
  public:
    void Add(int kind, float first, float second) {
        std::lock_guard<std::mutex> hold(lock);
        reports.push_back({kind, first, second});
        arrived.notify_all();
    }
    // Waits until at least `count` reports are in; false after the timeout.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, timeout, [&] { return reports.size() >= count; });
    }
    std::vector<Report> Take() {
        std::lock_guard<std::mutex> hold(lock);
        return reports;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return reports.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        reports.clear();
        sources.clear();
    }
    // Meter thread, from a DataBytes report: what each watched slot took.
    void AddSources(const TrafficMeter& meter) {
        Sources figures{};
        for (int slot = 0; slot < TrafficMeter::kWatchedSources; ++slot)
            figures[slot] = meter.ClosedSourceBytes(slot);
        std::lock_guard<std::mutex> hold(lock);
        sources.push_back(figures);
    }
    std::vector<Sources> TakeSources() {
        std::lock_guard<std::mutex> hold(lock);
        return sources;
    }

  private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Report> reports;
    std::vector<Sources> sources;
};

Recorder recorder;
// Hook run on the meter thread after each report is recorded.
std::function<void(int)> afterReport;

void OnReport(int kind, float first, float second) {
    recorder.Add(kind, first, second);
    if (afterReport)
        afterReport(kind);
}

constexpr const char* kLocal = "198.18.0.1";
constexpr const char* kLocal6 = "2001:db8::1";
// The meter that report hooks act on.
TrafficMeter* feedMeter = nullptr;
constexpr unsigned kShortPeriodMs = 50;

class MeterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        recorder.Clear();
        afterReport = nullptr;
        TrafficFilter filter;
        filter.AddAddressRule("*.*.*.*", 1);
        filter.AddPortRule(0, 1);
        filter.SetLocalAddress(kLocal);
        filters.push_back(filter);
    }
    void TearDown() override {
        meter.Stop(true);
        afterReport = nullptr;
    }

    // Sums the kind-0 reports (download, upload) of everything recorded.
    static std::pair<double, double> DataTotals(const std::vector<Report>& reports,
                                                int kind = DataBytes) {
        double download = 0;
        double upload = 0;
        for (const Report& report : reports) {
            if (report.kind != kind)
                continue;
            download += report.first;
            upload += report.second;
        }
        return {download, upload};
    }

    std::vector<TrafficFilter> filters;
    TrafficMeter meter{OnReport};
};

TEST_F(MeterTest, FourReportsPerPeriodInOrder) {
    meter.Start(10, filters);
    ASSERT_TRUE(recorder.WaitFor(12));
    meter.Stop(true);
    const std::vector<Report> reports = recorder.Take();
    ASSERT_EQ(reports.size() % 4, 0u) << "a stop cut a period's reports short";
    const int order[] = {DataBytes, OverheadBytes, DataAverage, OverheadAverage};
    for (size_t i = 0; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].kind, order[i % 4]) << "report " << i;
}

// The first min(length, snapshot) bytes of a datagram, followed by a page
// that the process may not read.
class GuardedBytes {
  public:
    GuardedBytes(const measuretest::Snapshot& bytes, int length)
        : pageBytes(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
          readable(length > 0 ? static_cast<size_t>(CPacket::ReadableBytes(bytes.data(), length))
                              : 0) {
        void* mapped = ::mmap(nullptr, 2 * pageBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        pages = static_cast<char*>(mapped);
        if (::mprotect(pages + pageBytes, pageBytes, PROT_NONE) != 0) {
            ::munmap(pages, 2 * pageBytes);
            throw std::runtime_error("mprotect failed");
        }
        std::memcpy(Data(), bytes.data(), readable);
    }
    ~GuardedBytes() { ::munmap(pages, 2 * pageBytes); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    char* Data() const { return pages + pageBytes - readable; }

  private:
    size_t pageBytes;
    size_t readable;
    char* pages = nullptr;
};

struct CountRow {
    std::string name;
    DatagramSpec datagram;
    double download, upload, downloadOverhead, uploadOverhead;
};

const CountRow kCountRows[] = {
    {"ToLocalIsDownload", {"10.0.0.9", kLocal, 80, 5000, 1000, 6, 0}, 1000, 0, 40, 0},
    {"FromLocalIsUpload", {kLocal, "10.0.0.9", 5000, 80, 1000, 6, 0}, 0, 1000, 0, 40},
    {"BetweenOtherHostsIsUpload", {"10.0.0.8", "10.0.0.9", 5000, 80, 1000, 6, 0}, 0, 1000, 0, 40},
    {"FortyBytesNoOverhead", {"10.0.0.9", kLocal, 80, 5000, 40, 6, 0}, 40, 0, 0, 0},
    {"FortyOneBytesTcpView", {"10.0.0.9", kLocal, 80, 5000, 41, 6, 0}, 41, 0, 40, 0},
    {"ReservedBitsCountAsUdp", {"10.0.0.9", kLocal, 80, 5000, 41, 17, 9}, 41, 0, 28, 0},
    {"TwentyNineBytes", {kLocal, "10.0.0.9", 5000, 80, 29, 17, 0}, 0, 29, 0, 0},
    {"TwentyNineBytesTcp", {"10.0.0.9", kLocal, 80, 5000, 29, 6, 0}, 29, 0, 0, 0},
    {"ThirtyThreeBytes", {"10.0.0.9", kLocal, 80, 5000, 33, 6, 9}, 33, 0, 0, 0},
    {"ThirtyFourBytes", {"10.0.0.9", kLocal, 80, 5000, 34, 6, 9}, 34, 0, 0, 0},
    {"TwentyEightBytesRefused", {kLocal, "10.0.0.9", 5000, 80, 28, 17, 0}, 0, 0, 0, 0},
    {"FailedReceiveRefused", {kLocal, "10.0.0.9", 5000, 80, -1, 17, 0}, 0, 0, 0, 0},
    {"WholeSizeOfLargeDatagram", {"10.0.0.9", kLocal, 80, 5000, 65535, 6, 0}, 65535, 0, 40, 0},
    // IPv6: 40 bytes of header, extension headers counted with them.
    {"Ipv6ToLocalIsDownload", {"2001:db8::9", kLocal6, 80, 5000, 1000, 6, 0}, 1000, 0, 60, 0},
    {"Ipv6FromLocalUdpIsUpload", {kLocal6, "2001:db8::9", 5000, 80, 1000, 17, 0}, 0, 1000, 0, 48},
    {"Ipv6PureAcknowledgement", {"2001:db8::9", kLocal6, 80, 5000, 60, 6, 0}, 60, 0, 60, 0},
    {"Ipv6ExtensionHeaderInOverhead",
     {"2001:db8::9", kLocal6, 80, 5000, 1000, 6, 0, 16},
     1000,
     0,
     76,
     0},
    {"Ipv6OtherProtocolHeaderOnly", {kLocal6, "2001:db8::9", 0, 0, 100, 58, 0}, 0, 100, 0, 40},
    {"Ipv6UnderItsHeaderRefused", {"2001:db8::9", kLocal6, 80, 5000, 39, 6, 0}, 0, 0, 0, 0},
    {"Ipv6ChainPastItsDatagramRefused",
     {"2001:db8::9", kLocal6, 80, 5000, 50, 6, 0, 16},
     0,
     0,
     0,
     0},
    {"Ipv6WholeSizeOfLargeDatagram",
     {"2001:db8::9", kLocal6, 80, 5000, 65575, 6, 0},
     65575,
     0,
     60,
     0},
};

class MeterCounting : public MeterTest, public ::testing::WithParamInterface<CountRow> {};

// Each datagram is handed over as the capture hands it: min(length,
// snapshot) readable bytes, here the last ones before a page that may not
// be read, so that a read past them faults.
TEST_P(MeterCounting, DirectionAndOverhead) {
    const CountRow& row = GetParam();
    if (measuretest::IsIpv6(row.datagram))
        filters[0].SetLocalAddress(kLocal6);
    const GuardedBytes bytes(MakeDatagram(row.datagram), row.datagram.length);
    meter.Start(kShortPeriodMs, filters);
    meter.CountDatagram(bytes.Data(), row.datagram.length);
    meter.CountDatagram(bytes.Data(), row.datagram.length);
    // Whichever period took them, two further periods have been reported.
    ASSERT_TRUE(recorder.WaitFor(12));
    meter.Stop(true);
    const std::vector<Report> reports = recorder.Take();
    const auto [download, upload] = DataTotals(reports);
    const auto [downloadOverhead, uploadOverhead] = DataTotals(reports, OverheadBytes);
    EXPECT_EQ(download, 2 * row.download);
    EXPECT_EQ(upload, 2 * row.upload);
    EXPECT_EQ(downloadOverhead, 2 * row.downloadOverhead);
    EXPECT_EQ(uploadOverhead, 2 * row.uploadOverhead);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, MeterCounting, ::testing::ValuesIn(kCountRows),
                         [](const auto& info) { return info.param.name; });

struct WireRow {
    std::string name;
    // Counted on a thread other than the one that counted first, which
    // adds under the lock.
    bool otherThread;
    // The handshake captured before the meter started: it counts as
    // nothing, but still teaches the segments' size.
    bool handshakeBeforeStart;
    // The connection runs over IPv6: 20 more bytes of IP header.
    bool ipv6 = false;
};

class MeterWire : public MeterTest, public ::testing::WithParamInterface<WireRow> {};

// A connection's handshake (both ends announce 1460), then ten arriving
// segments that receive offload merged and a send of five segments that
// segmentation offload will split: the bytes and the overhead are the
// wire's, per segment.
TEST_P(MeterWire, MergedAndSplitDatagramsCountTheirSegments) {
    using measuretest::MakeSegment;
    using measuretest::SegmentSpec;
    const bool ipv6 = GetParam().ipv6;
    if (ipv6)
        filters[0].SetLocalAddress(kLocal6);
    measuretest::SegmentSpec fromPeer;
    fromPeer.source = ipv6 ? "2001:db8::9" : "10.0.0.9";
    fromPeer.destination = ipv6 ? kLocal6 : kLocal;
    fromPeer.sourcePort = 80;
    fromPeer.destinationPort = 5000;
    SegmentSpec fromLocal = fromPeer;
    std::swap(fromLocal.source, fromLocal.destination);
    std::swap(fromLocal.sourcePort, fromLocal.destinationPort);
    SegmentSpec syn = fromLocal, synAck = fromPeer, merged = fromPeer, split = fromLocal;
    syn.flags = measuretest::kTcpSyn;
    syn.payload = 0;
    synAck.flags = measuretest::kTcpSyn | measuretest::kTcpAck;
    synAck.payload = 0;
    merged.payload = 10 * 1448;
    split.payload = 4 * 1448 + 100;

    auto countSegments = [&](std::initializer_list<SegmentSpec> specs) {
        for (const SegmentSpec& spec : specs) {
            const measuretest::CapturedSegment segment = MakeSegment(spec);
            const GuardedBytes bytes(segment.bytes, segment.length);
            meter.CountDatagram(bytes.Data(), segment.length);
        }
    };
    const bool early = GetParam().handshakeBeforeStart;
    if (early)
        countSegments({syn, synAck});
    meter.Start(kShortPeriodMs, filters);
    auto count = [&] {
        if (!early)
            countSegments({syn, synAck});
        countSegments({merged, split});
    };
    if (GetParam().otherThread) {
        // A datagram the filter refuses makes this thread the owner.
        const auto refused = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, 28, 17, 0});
        meter.CountDatagram(refused.data(), 28);
        std::thread(count).join();
    } else {
        count();
    }
    ASSERT_TRUE(recorder.WaitFor(12));
    meter.Stop(true);
    const std::vector<Report> reports = recorder.Take();
    const auto [download, upload] = DataTotals(reports);
    const auto [downloadOverhead, uploadOverhead] = DataTotals(reports, OverheadBytes);
    // The SYNs are 60 bytes (20 of options); segments carry 12 bytes of
    // timestamps, 1448 of payload at most.
    const double ipExtra = ipv6 ? 20 : 0;
    const double synBytes = early ? 0 : 60 + ipExtra;
    const double synOverhead = early ? 0 : 40 + ipExtra;
    EXPECT_EQ(download, synBytes + 10 * 1448 + 10 * (52 + ipExtra));
    EXPECT_EQ(upload, synBytes + 4 * 1448 + 100 + 5 * (52 + ipExtra));
    EXPECT_EQ(downloadOverhead, synOverhead + 10 * (40 + ipExtra));
    EXPECT_EQ(uploadOverhead, synOverhead + 5 * (40 + ipExtra));
}

INSTANTIATE_TEST_SUITE_P(Offloads, MeterWire,
                         ::testing::Values(WireRow{"CaptureThread", false, false},
                                           WireRow{"OtherThread", true, false},
                                           WireRow{"HandshakeBeforeStart", false, true},
                                           WireRow{"Ipv6CaptureThread", false, false, true},
                                           WireRow{"Ipv6OtherThread", true, false, true},
                                           WireRow{"Ipv6HandshakeBeforeStart", false, true, true}),
                         [](const auto& info) { return info.param.name; });

// A busy period passes 2^24 bytes, where a float sum no longer takes an odd
// 1501 whole: every datagram must still count in full.
TEST_F(MeterTest, BusyPeriodCountsEveryByte) {
    constexpr int kDatagrams = 60000;
    constexpr int kLength = 1501;
    const auto bytes = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, kLength, 6, 0});
    const auto ack = MakeDatagram({kLocal, "10.0.0.9", 5000, 80, 52, 6, 0});
    meter.Start(500, filters);
    for (int i = 0; i < kDatagrams; ++i) {
        meter.CountDatagram(bytes.data(), kLength);
        meter.CountDatagram(ack.data(), 52);
    }
    const size_t afterCounting = recorder.Count();
    ASSERT_TRUE(recorder.WaitFor(afterCounting + 4));
    meter.Stop(true);
    const auto [download, upload] = DataTotals(recorder.Take());
    // Each period's value is one float: exact to a few parts in 10^7.
    EXPECT_NEAR(download, double(kDatagrams) * kLength, double(kDatagrams) * kLength * 1e-6);
    EXPECT_NEAR(upload, double(kDatagrams) * 52, double(kDatagrams) * 52 * 1e-6);
}

std::chrono::system_clock::time_point RealtimeAt(int64_t ns) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

// The capture hands datagrams over in blocks, late when its thread waits for
// a core: a datagram counts in the period its capture stamp falls in, not in
// the one open when it is handed over.
TEST_F(MeterTest, DatagramsCountInThePeriodOfTheirCaptureStamp) {
    const auto first = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, 700, 6, 0});
    const auto late = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, 1100, 6, 0});
    const auto next = MakeDatagram({kLocal, "10.0.0.9", 5000, 80, 1700, 6, 0});
    meter.Start(1000, filters);
    const int64_t endNs = meter.OpenPeriodEndNs();
    constexpr int64_t kMs = 1'000'000;

    meter.CountDatagram(first.data(), 700, endNs - 300 * kMs);
    std::this_thread::sleep_until(RealtimeAt(endNs + 30 * kMs));
    // Handed over after the end, stamped before it.
    meter.CountDatagram(late.data(), 1100, endNs - 1 * kMs);
    meter.CountDatagram(next.data(), 1700, endNs + 20 * kMs);

    ASSERT_TRUE(recorder.WaitFor(8));
    meter.Stop(true);
    const std::vector<Report> reports = recorder.Take();
    EXPECT_EQ(reports[0].kind, DataBytes);
    EXPECT_EQ(reports[0].first, 700 + 1100);
    EXPECT_EQ(reports[0].second, 0);
    EXPECT_EQ(reports[4].kind, DataBytes);
    EXPECT_EQ(reports[4].first, 0);
    EXPECT_EQ(reports[4].second, 1700);
}

// Watched slots of the table below: two slots watch the same peer, one
// watch was stopped again.
constexpr const char* kPeerA = "10.0.0.9";
constexpr const char* kPeerB = "10.0.0.7";
constexpr const char* kStoppedPeer = "10.0.0.5";
constexpr const char* kOtherPeer = "10.0.0.8";
// The same peers over IPv6, watched by the same slots in IPv6 rows.
constexpr const char* kPeerA6 = "2001:db8::9";
constexpr const char* kPeerB6 = "2001:db8::7";
constexpr const char* kStoppedPeer6 = "2001:db8::5";
constexpr const char* kOtherPeer6 = "2001:db8::8";
// The peer A's last 96 bits under another prefix: no match.
constexpr const char* kPeerAElsewhere6 = "2001:db9::9";
constexpr int kSlotsOfA[] = {0, 9};
constexpr int kSlotOfB = 3;
constexpr int kStoppedSlot = 5;

struct WatchRow {
    std::string name;
    DatagramSpec datagram;
    // Counted by a thread other than the capture thread (the locked path).
    bool otherThread;
    std::vector<int> countingSlots;
};

void PrintTo(const WatchRow& row, std::ostream* out) {
    *out << row.name;
}

const WatchRow kWatchRows[] = {
    {"FromWatchedPeer", {kPeerA, kLocal, 80, 5000, 1000, 6, 0}, false, {0, 9}},
    {"FromWatchedPeerOffTheCaptureThread", {kPeerA, kLocal, 80, 5000, 1000, 6, 0}, true, {0, 9}},
    {"FromSecondWatchedPeer", {kPeerB, kLocal, 80, 5000, 1400, 17, 0}, false, {3}},
    {"SecondPeerOffTheCaptureThread", {kPeerB, kLocal, 80, 5000, 1400, 17, 0}, true, {3}},
    {"FromUnwatchedPeer", {kOtherPeer, kLocal, 80, 5000, 1000, 6, 0}, false, {}},
    {"FromPeerNoLongerWatched", {kStoppedPeer, kLocal, 80, 5000, 1000, 6, 0}, false, {}},
    {"SentToWatchedPeer", {kLocal, kPeerA, 5000, 80, 1000, 6, 0}, false, {}},
    {"PassingFromWatchedPeer", {kPeerA, kOtherPeer, 80, 5000, 1000, 6, 0}, false, {}},
    {"RefusedFromWatchedPeer", {kPeerA, kLocal, 80, 5000, 28, 17, 0}, false, {}},
    {"Ipv6FromWatchedPeer", {kPeerA6, kLocal6, 80, 5000, 1000, 6, 0}, false, {0, 9}},
    {"Ipv6FromWatchedPeerOffTheCaptureThread",
     {kPeerA6, kLocal6, 80, 5000, 1000, 6, 0},
     true,
     {0, 9}},
    {"Ipv6FromSecondWatchedPeer", {kPeerB6, kLocal6, 80, 5000, 1400, 17, 0}, false, {3}},
    {"Ipv6FromUnwatchedPeer", {kOtherPeer6, kLocal6, 80, 5000, 1000, 6, 0}, false, {}},
    {"Ipv6FromPeerNoLongerWatched", {kStoppedPeer6, kLocal6, 80, 5000, 1000, 6, 0}, false, {}},
    {"Ipv6SameLowBitsOtherPrefix", {kPeerAElsewhere6, kLocal6, 80, 5000, 1000, 6, 0}, false, {}},
    {"Ipv6SentToWatchedPeer", {kLocal6, kPeerA6, 5000, 80, 1000, 6, 0}, false, {}},
};

TEST_F(MeterTest, SlotsOutsideTheTableAreIgnored) {
    const auto bytes = MakeDatagram({kPeerA, kLocal, 80, 5000, 1000, 6, 0});
    for (int slot : {-1, TrafficMeter::kWatchedSources, 31, 32})
        meter.WatchSource(slot, inet_addr(kPeerA));
    feedMeter = &meter;
    afterReport = [](int kind) {
        if (kind == DataBytes)
            recorder.AddSources(*feedMeter);
    };
    meter.Start(kShortPeriodMs, filters);
    meter.CountDatagram(bytes.data(), 1000);
    ASSERT_TRUE(recorder.WaitFor(8));
    meter.Stop(true);
    EXPECT_EQ(DataTotals(recorder.Take()).first, 1000);
    for (const Sources& figures : recorder.TakeSources())
        EXPECT_EQ(figures, Sources{});
    EXPECT_EQ(meter.ClosedSourceBytes(-1), 0u);
    EXPECT_EQ(meter.ClosedSourceBytes(TrafficMeter::kWatchedSources), 0u);
}

// Counts one datagram of kFeedBytes per period: one right after Start, then
// one from each kind-0 report (the counters were taken just before it).
measuretest::Snapshot feedDatagram;
constexpr int kFeedBytes = 1500;

TEST_F(MeterTest, AveragesOfFreshMeterRiseToTheInput) {
    feedDatagram = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, kFeedBytes, 6, 0});
    feedMeter = &meter;
    afterReport = [](int kind) {
        if (kind == DataBytes)
            feedMeter->CountDatagram(feedDatagram.data(), kFeedBytes);
    };
    meter.Start(kShortPeriodMs, filters);
    meter.CountDatagram(feedDatagram.data(), kFeedBytes);
    ASSERT_TRUE(recorder.WaitFor(4 * 7));
    meter.Stop(true);
    const std::vector<Report> reports = recorder.Take();

    const float x = kFeedBytes;
    const float expected[] = {5 * x / 15, 9 * x / 15, 12 * x / 15, 14 * x / 15, x, x, x};
    for (size_t period = 0; period < 7; ++period) {
        const Report& data = reports[4 * period];
        const Report& average = reports[4 * period + 2];
        const Report& overheadAverage = reports[4 * period + 3];
        SCOPED_TRACE("period " + std::to_string(period));
        ASSERT_EQ(data.kind, DataBytes);
        ASSERT_EQ(data.first, x) << "the feed missed its period";
        EXPECT_EQ(data.second, 0);
        EXPECT_NEAR(average.first, expected[period], x * 1e-6);
        EXPECT_EQ(average.second, 0);
        EXPECT_NEAR(overheadAverage.first, expected[period] * 40 / x, 1e-4);
    }
}

TEST_F(MeterTest, RestartKeepsTheHistory) {
    feedDatagram = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, kFeedBytes, 6, 0});
    // Exactly one period in the first session, however late this thread
    // gets to stop it: the meter stops from its first report.
    feedMeter = &meter;
    afterReport = [](int kind) {
        if (kind == DataBytes)
            feedMeter->Stop(true);
    };
    meter.Start(kShortPeriodMs, filters);
    meter.CountDatagram(feedDatagram.data(), kFeedBytes);
    ASSERT_TRUE(recorder.WaitFor(1));
    meter.Stop(true);
    afterReport = nullptr;
    ASSERT_EQ(recorder.Take()[0].first, kFeedBytes);
    recorder.Clear();

    // The first period after a restart averages over the earlier one too:
    // (5 * 0 + 4 * x) / 15.
    const auto started = std::chrono::steady_clock::now();
    meter.Start(kShortPeriodMs, filters);
    ASSERT_TRUE(recorder.WaitFor(4));
    const auto firstReport = std::chrono::steady_clock::now() - started;
    meter.Stop(true);
    const std::vector<Report> reports = recorder.Take();
    EXPECT_EQ(reports[0].first, 0);
    EXPECT_NEAR(reports[2].first, 4.0f * kFeedBytes / 15, 1e-2);
    // The first report comes a period after Start, not at once.
    EXPECT_GE(firstReport, std::chrono::milliseconds(kShortPeriodMs));
}

TEST_F(MeterTest, StartDropsWhatTheLastSessionLeftUncounted) {
    const auto down = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, kFeedBytes, 6, 0});
    const auto up = MakeDatagram({kLocal, "10.0.0.9", 5000, 80, 700, 17, 0});
    // A session that ends before its period does: what it counted is never
    // reported, whichever thread counted it.
    meter.Start(60000, filters);
    meter.CountDatagram(down.data(), kFeedBytes);
    std::thread([&] { meter.CountDatagram(up.data(), 700); }).join();
    meter.Stop(true);

    meter.Start(kShortPeriodMs, filters);
    std::thread([&] { meter.CountDatagram(down.data(), kFeedBytes); }).join();
    ASSERT_TRUE(recorder.WaitFor(8));
    meter.Stop(true);
    const auto [download, upload] = DataTotals(recorder.Take());
    EXPECT_EQ(download, kFeedBytes);
    EXPECT_EQ(upload, 0);
}

TEST_F(MeterTest, NothingCountedWhileStopped) {
    const auto bytes = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, 1000, 6, 0});
    meter.CountDatagram(bytes.data(), 1000);  // never started
    meter.Start(kShortPeriodMs, filters);
    meter.Stop(true);
    meter.CountDatagram(bytes.data(), 1000);  // stopped
    meter.Start(kShortPeriodMs, filters);
    ASSERT_TRUE(recorder.WaitFor(8));
    meter.Stop(true);
    const auto [download, upload] = DataTotals(recorder.Take());
    EXPECT_EQ(download, 0);
    EXPECT_EQ(upload, 0);
}

TEST_F(MeterTest, NoReportAfterStopReturns) {
    for (bool force : {true, false}) {
        SCOPED_TRACE(force ? "forced stop" : "waiting stop");
        recorder.Clear();
        meter.Start(5, filters);
        ASSERT_TRUE(recorder.WaitFor(8));
        meter.Stop(force);
        const size_t atStop = recorder.Count();
        EXPECT_EQ(atStop % 4, 0u);
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(recorder.Count(), atStop);
    }
}

TEST_F(MeterTest, StopFromReportEndsReporting) {
    // The driver ends a series from within a report, on the meter's thread.
    feedMeter = &meter;
    afterReport = [](int kind) {
        if (kind == DataBytes)
            feedMeter->Stop(true);
    };
    meter.Start(5, filters);
    ASSERT_TRUE(recorder.WaitFor(1));
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(meter.IsRunning());
    // Joins the thread that stopped itself before the hook goes away.
    meter.Stop(true);
    afterReport = nullptr;
    const std::vector<Report> reports = recorder.Take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, DataBytes);
}

TEST_F(MeterTest, ForcedStopDoesNotWaitOutThePeriod) {
    meter.Start(60000, filters);
    const auto before = std::chrono::steady_clock::now();
    meter.Stop(true);
    // Far below the period: the sleep was woken, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(recorder.Count(), 0u);
}

// Capture threads keep counting while periods close: every datagram lands
// in exactly one reported period.
TEST_F(MeterTest, ConcurrentCountingLosesNothing) {
    constexpr int kThreads = 2;
    constexpr int kLength = 41;
    const auto down = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, kLength, 6, 0});
    const auto up = MakeDatagram({kLocal, "10.0.0.9", 5000, 80, kLength, 6, 0});

    meter.Start(2, filters);
    std::vector<std::thread> capture;
    std::vector<long long> downCounts(kThreads), upCounts(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        capture.emplace_back([&, t] {
            // Count across at least ten period ends, in short bursts so that
            // no single period's float sum grows past exact integers.
            for (int i = 0; recorder.Count() < 40 && i < 2'000'000; ++i) {
                const bool isDown = (i + t) % 2 == 0;
                meter.CountDatagram((isDown ? down : up).data(), kLength);
                ++(isDown ? downCounts : upCounts)[t];
                if (i % 64 == 63)
                    std::this_thread::sleep_for(20us);
            }
        });
    }
    for (std::thread& thread : capture)
        thread.join();
    const size_t afterCounting = recorder.Count();
    ASSERT_GE(afterCounting, 40u) << "counting ended before ten periods closed";
    ASSERT_TRUE(recorder.WaitFor(afterCounting + 8));
    meter.Stop(true);

    long long downTotal = 0, upTotal = 0;
    for (int t = 0; t < kThreads; ++t) {
        downTotal += downCounts[t];
        upTotal += upCounts[t];
    }
    const std::vector<Report> reports = recorder.Take();
    const auto [download, upload] = DataTotals(reports);
    EXPECT_EQ(download, double(downTotal) * kLength);
    EXPECT_EQ(upload, double(upTotal) * kLength);
    const auto [downloadOverhead, uploadOverhead] = DataTotals(reports, OverheadBytes);
    EXPECT_EQ(downloadOverhead, double(downTotal) * 40);
    EXPECT_EQ(uploadOverhead, double(upTotal) * 40);
}

}  // namespace

namespace {

// Clocks that only the test moves. The meter's waits return every
// millisecond of real time to look at them again, and at once when the meter
// is stopped; Settle() waits until the meter has taken in every change and
// sleeps towards a steady instant still ahead.
class ScriptedClock final : public TrafficMeter::Clock {
  public:
    static constexpr int64_t kStartSteadyNs = 5'000'000'000'000;
    static constexpr int64_t kStartRealtimeNs = 1'700'000'000'000'000'000;

    int64_t SteadyNs() const override { return steadyNs.load(); }
    int64_t RealtimeNs() const override { return steadyNs.load() + offsetNs.load(); }
    void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold,
                   int64_t untilNs) const override {
        parkedUntilNs.store(untilNs);
        parks.fetch_add(1);
        wake.wait_for(hold, 1ms);
        // A meter thread held up: it notices nothing until released.
        while (held.load())
            wake.wait_for(hold, 1ms);
    }

    // Both clocks move on by `ns`.
    void Advance(int64_t ns) { steadyNs.fetch_add(ns); }
    // The realtime clock alone is set `ns` ahead (behind when negative).
    void Step(int64_t ns) { offsetNs.fetch_add(ns); }
    void Hold(bool hold) { held.store(hold); }

    bool Settle() {
        const uint64_t before = parks.load();
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (parks.load() > before + 1 && parkedUntilNs.load() > steadyNs.load())
                return true;
            std::this_thread::sleep_for(200us);
        }
        return false;
    }

  private:
    std::atomic<int64_t> steadyNs{kStartSteadyNs};
    std::atomic<int64_t> offsetNs{kStartRealtimeNs - kStartSteadyNs};
    std::atomic<bool> held{false};
    mutable std::atomic<int64_t> parkedUntilNs{0};
    mutable std::atomic<uint64_t> parks{0};
};

constexpr int64_t kMs = 1'000'000;
constexpr unsigned kPeriodMs = 1000;

// Runs a meter on a scripted clock. Times are steady milliseconds since
// Start; datagrams are stamped with the realtime clock as it reads then.
class ScriptedMeterTest : public MeterTest {
  protected:
    void StartMeter() {
        scriptedMeter.Start(kPeriodMs, filters);
        elapsedNs = 0;
        ASSERT_TRUE(clock.Settle());
    }
    // Moves both clocks to `ms` after Start; the meter takes it in.
    void At(int64_t ms) {
        clock.Advance(ms * kMs - elapsedNs);
        elapsedNs = ms * kMs;
        if (!held) {
            ASSERT_TRUE(clock.Settle()) << "the meter did not settle at " << ms << " ms";
        }
    }
    // A datagram of `length` bytes (29 or more, so that it counts) from the
    // peer, stamped `ageMs` ago.
    void Count(int length, int64_t ageMs = 0) {
        const auto bytes = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, length, 17, 0});
        scriptedMeter.CountDatagram(bytes.data(), length, clock.RealtimeNs() - ageMs * kMs);
    }
    // A period's end at `endMs` as a busy capture meets it: the meter waits
    // for late frames; one stamped 5 ms before the end comes (`late` bytes),
    // then one stamped 2 ms after it (`next` bytes, of the next period).
    void EndPeriod(int64_t endMs, int late, int next) {
        At(endMs);
        Count(late, 5);
        clock.Advance(2 * kMs);
        elapsedNs += 2 * kMs;
        Count(next);
        At(endMs + 300);
    }
    void HoldMeter(bool hold) {
        held = hold;
        clock.Hold(hold);
    }
    std::vector<float> Downloads() {
        std::vector<float> downloads;
        for (const Report& report : recorder.Take())
            if (report.kind == DataBytes)
                downloads.push_back(report.first);
        return downloads;
    }
    void TearDown() override {
        HoldMeter(false);
        scriptedMeter.Stop(true);
        MeterTest::TearDown();
    }

    ScriptedClock clock;
    TrafficMeter scriptedMeter{OnReport, clock};
    int64_t elapsedNs = 0;
    bool held = false;
};

struct StepRow {
    std::string name;
    int64_t stepAtMs;
    int64_t stepMs;
};

void PrintTo(const StepRow& row, std::ostream* out) {
    *out << row.name;
}

const StepRow kStepRows[] = {
    {"NoStep", 500, 0},
    {"ForwardThirdOfAPeriod", 500, 300},
    {"ForwardOnePeriod", 500, 1000},
    {"ForwardAnHour", 500, 3'600'000},
    {"ForwardJustBeforeTheEnd", 990, 300},
    {"ForwardEarlyInThePeriod", 100, 5000},
    {"BackwardThirdOfAPeriod", 500, -300},
    {"BackwardOnePeriod", 500, -1000},
    {"BackwardAnHour", 500, -3'600'000},
    {"BackwardJustBeforeTheEnd", 990, -700},
    {"ForwardInSecondPeriod", 1400, 2500},
    {"BackwardInSecondPeriod", 1400, -2500},
};

class MeterClockStep : public ScriptedMeterTest, public ::testing::WithParamInterface<StepRow> {};

// Three periods, each with a datagram before and after the step's place, a
// late frame and one that shows the capture got past the end: whatever the
// realtime clock does, every period reports exactly its own datagrams.
TEST_P(MeterClockStep, ChangesNoPeriodsFigure) {
    const StepRow& row = GetParam();
    StartMeter();
    bool stepped = false;
    const auto stepBefore = [&](int64_t ms) {
        if (!stepped && row.stepAtMs < ms) {
            At(row.stepAtMs);
            clock.Step(row.stepMs * kMs);
            stepped = true;
        }
    };
    const int periods[][3] = {{101, 202, 404}, {1616, 3232, 6464}, {12928, 25856, 51712}};
    for (int period = 0; period < 3; ++period) {
        const int64_t startMs = period * int64_t{kPeriodMs};
        stepBefore(startMs + 400);
        At(startMs + 400);
        Count(periods[period][0]);
        stepBefore(startMs + 995);
        At(startMs + 995);
        Count(periods[period][1]);
        stepBefore(startMs + kPeriodMs);
        EndPeriod(startMs + kPeriodMs, periods[period][2], 1000 * (period + 1));
    }
    const std::vector<float> downloads = Downloads();
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(downloads[0], 101 + 202 + 404);
    EXPECT_EQ(downloads[1], 1000 + 1616 + 3232 + 6464);
    EXPECT_EQ(downloads[2], 2000 + 12928 + 25856 + 51712);
}

INSTANTIATE_TEST_SUITE_P(Steps, MeterClockStep, ::testing::ValuesIn(kStepRows),
                         [](const auto& info) { return info.param.name; });

struct StallRow {
    std::string name;
    // When the held meter thread is let go, in ms since Start; it was due
    // at 2000.
    int64_t releasedAtMs;
};

void PrintTo(const StallRow& row, std::ostream* out) {
    *out << row.name;
}

const StallRow kStallRows[] = {
    {"ExactlyOnePeriodLate", 3000},
    {"OneAndAHalfPeriodsLate", 3500},
    {"FivePeriodsLate", 7250},
};

class MeterStall : public ScriptedMeterTest, public ::testing::WithParamInterface<StallRow> {};

// The meter thread is held up from before its second period's end until
// after the third's: the second period reports what was stamped in it, the
// stretch after it counts nowhere, and the periods that follow each report
// one period's datagrams, even those the capture hands over late.
TEST_P(MeterStall, NoPeriodTakesMoreThanAPeriod) {
    const int64_t released = GetParam().releasedAtMs;
    StartMeter();
    At(500);
    Count(101);
    EndPeriod(1000, 202, 404);
    HoldMeter(true);
    At(1500);
    Count(808);
    At(2500);
    Count(1616);
    At(released);
    Count(3232);
    HoldMeter(false);
    ASSERT_TRUE(clock.Settle());
    // Stamped in the missed stretch, handed over after the meter came back.
    Count(6464, 100);
    At(released + 500);
    Count(12928);
    EndPeriod(released + 1000, 25856, 51712);
    At(released + 1500);
    Count(30000);
    EndPeriod(released + 2000, 40000, 50000);

    const std::vector<float> downloads = Downloads();
    ASSERT_EQ(downloads.size(), 4u);
    EXPECT_EQ(downloads[0], 101 + 202);
    EXPECT_EQ(downloads[1], 404 + 808);
    EXPECT_EQ(downloads[2], 12928 + 25856);
    EXPECT_EQ(downloads[3], 51712 + 30000 + 40000);
}

INSTANTIATE_TEST_SUITE_P(Stalls, MeterStall, ::testing::ValuesIn(kStallRows),
                         [](const auto& info) { return info.param.name; });

// A capture that stamped frames ahead (the clock was set back since) must
// not keep the next session from waiting for its late frames.
TEST_F(ScriptedMeterTest, StartForgetsHowFarTheCaptureCame) {
    StartMeter();
    Count(101, -100'000);
    scriptedMeter.Stop(true);
    recorder.Clear();

    StartMeter();
    At(500);
    Count(1010);
    EndPeriod(1000, 2020, 4040);
    At(1500);
    EndPeriod(2000, 8080, 16160);
    const std::vector<float> downloads = Downloads();
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0], 1010 + 2020);
    EXPECT_EQ(downloads[1], 4040 + 8080);
}

class MeterWatching : public ScriptedMeterTest, public ::testing::WithParamInterface<WatchRow> {};

// Each slot's figure is taken with the DataBytes figure of the same period:
// with every datagram from one peer, a slot that watches it reports exactly
// the download figure in every period, one that does not reports 0.
TEST_P(MeterWatching, SlotsCountArrivalsFromTheirPeerInTheirPeriod) {
    const WatchRow& row = GetParam();
    const auto bytes = MakeDatagram(row.datagram);
    const auto refused = MakeDatagram({kOtherPeer, kLocal, 80, 5000, 28, 17, 0});
    const bool ipv6 = measuretest::IsIpv6(row.datagram);
    if (ipv6) {
        filters[0].SetLocalAddress(kLocal6);
        // An IPv4 watch first: the IPv6 one takes its slot over.
        scriptedMeter.WatchSource(kSlotOfB, inet_addr(kPeerB));
        for (int slot : kSlotsOfA)
            scriptedMeter.WatchSource(slot, *IpAddress::Parse(kPeerA6));
        scriptedMeter.WatchSource(kSlotOfB, *IpAddress::Parse(kPeerB6));
        scriptedMeter.WatchSource(kStoppedSlot, *IpAddress::Parse(kStoppedPeer6));
    } else {
        for (int slot : kSlotsOfA)
            scriptedMeter.WatchSource(slot, inet_addr(kPeerA));
        scriptedMeter.WatchSource(kSlotOfB, inet_addr(kPeerB));
        scriptedMeter.WatchSource(kStoppedSlot, inet_addr(kStoppedPeer));
    }
    scriptedMeter.WatchSource(kStoppedSlot, 0);
    feedMeter = &scriptedMeter;
    afterReport = [](int kind) {
        if (kind == DataBytes)
            recorder.AddSources(*feedMeter);
    };
    StartMeter();
    At(400);
    // The owner of the lock-free totals is the first thread that counts.
    scriptedMeter.CountDatagram(refused.data(), 28, clock.RealtimeNs());
    const auto count = [&] {
        scriptedMeter.CountDatagram(bytes.data(), row.datagram.length, clock.RealtimeNs());
        // Stamped in the next period (handed over early only in a test).
        scriptedMeter.CountDatagram(bytes.data(), row.datagram.length,
                                    clock.RealtimeNs() + 700 * kMs);
        // No stamp: counts in the period that closes next.
        scriptedMeter.CountDatagram(bytes.data(), row.datagram.length, 0);
    };
    if (row.otherThread)
        std::thread(count).join();
    else
        count();
    for (int64_t ms : {1300, 2300, 3300})
        At(ms);
    scriptedMeter.Stop(true);

    std::vector<float> downloads;
    for (const Report& report : recorder.Take())
        if (report.kind == DataBytes)
            downloads.push_back(report.first);
    const std::vector<Sources> sources = recorder.TakeSources();
    ASSERT_EQ(sources.size(), downloads.size());
    const double expectedDownload =
        row.datagram.length > 28 &&
                (row.datagram.destination == kLocal || row.datagram.destination == kLocal6)
            ? 3.0 * row.datagram.length
            : 0.0;
    EXPECT_EQ(DataTotals(recorder.Take()).first, expectedDownload);
    for (size_t period = 0; period < sources.size(); ++period) {
        for (int slot = 0; slot < TrafficMeter::kWatchedSources; ++slot) {
            const bool counts = std::find(row.countingSlots.begin(), row.countingSlots.end(),
                                          slot) != row.countingSlots.end();
            EXPECT_EQ(sources[period][slot], counts ? static_cast<uint64_t>(downloads[period]) : 0u)
                << "period " << period << ", slot " << slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, MeterWatching, ::testing::ValuesIn(kWatchRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

struct OtherRow {
    const char* name;
    bool otherThread;  // counted by a thread that does not own the totals
};

class MeterOtherTraffic : public ScriptedMeterTest,
                          public ::testing::WithParamInterface<OtherRow> {};

std::vector<TrafficMeter::OtherBytes> closedOther;

// Other traffic is counted apart from the test's figures, by the direction
// the capture gave it (not by its addresses), in the period of its stamp,
// and whatever the filter would have said of it.
TEST_P(MeterOtherTraffic, CountsApartByItsDirectionInItsPeriod) {
    closedOther.clear();
    feedMeter = &scriptedMeter;
    afterReport = [](int kind) {
        if (kind == DataBytes)
            closedOther.push_back(feedMeter->ClosedOtherBytes());
    };
    // Addressed to this host, but the capture saw it leave: an upload.
    const auto leaving = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, 1500, 17, 0});
    const auto arriving = MakeDatagram({kLocal, "10.0.0.9", 5000, 80, 600, 17, 0});
    const auto tiny = MakeDatagram({"10.0.0.9", "10.0.0.8", 0, 0, 24, 1, 0});
    const auto test = MakeDatagram({"10.0.0.9", kLocal, 80, 5000, 1000, 17, 0});
    StartMeter();
    At(400);
    scriptedMeter.CountDatagram(test.data(), 1000, clock.RealtimeNs());
    const auto count = [&] {
        scriptedMeter.CountDatagram(leaving.data(), 1500, clock.RealtimeNs(),
                                    CaptureScope::OtherLeaving);
        scriptedMeter.CountDatagram(arriving.data(), 600, clock.RealtimeNs(),
                                    CaptureScope::OtherArriving);
        scriptedMeter.CountDatagram(tiny.data(), 24, clock.RealtimeNs(),
                                    CaptureScope::OtherArriving);
        // Stamped in the next period.
        scriptedMeter.CountDatagram(arriving.data(), 600, clock.RealtimeNs() + 700 * kMs,
                                    CaptureScope::OtherArriving);
    };
    if (GetParam().otherThread)
        std::thread(count).join();
    else
        count();
    for (int64_t ms : {1300, 2300})
        At(ms);
    scriptedMeter.Stop(true);

    const std::vector<Report> reports = recorder.Take();
    EXPECT_EQ(DataTotals(reports).first, 1000);
    EXPECT_EQ(DataTotals(reports).second, 0);
    ASSERT_GE(closedOther.size(), 2u);
    if (GetParam().otherThread) {
        // Another thread's additions land in the period that closes next.
        EXPECT_EQ(closedOther[0].download, 600u + 24u + 600u);
        EXPECT_EQ(closedOther[1].download, 0u);
    } else {
        EXPECT_EQ(closedOther[0].download, 600u + 24u);
        EXPECT_EQ(closedOther[1].download, 600u);
    }
    EXPECT_EQ(closedOther[0].upload, 1500u);
    EXPECT_EQ(closedOther[1].upload, 0u);
}

const OtherRow kOtherRows[] = {{"CaptureThread", false}, {"OtherThread", true}};
INSTANTIATE_TEST_SUITE_P(Threads, MeterOtherTraffic, ::testing::ValuesIn(kOtherRows),
                         [](const auto& info) { return info.param.name; });

}  // namespace
