#include "DriverReports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

constexpr int kA = 0;
constexpr int kB = 1;
constexpr uint16_t kPort = 20000;

std::string AddressOf(int slot) {
    return "198.18.0." + std::to_string(2 + slot);
}

std::string SourceOf(int slot) {
    return AddressOf(slot);
}

enum class Act { Length, Test, Stop, Closed, EndAll, Period };

struct Step {
    int slot;
    Act act;
    int value;
};

Step A(Act act, int value = 0) {
    return {kA, act, value};
}
Step B(Act act, int value = 0) {
    return {kB, act, value};
}
Step Period() {
    return {-1, Act::Period, 0};
}
std::vector<Step> Periods(int count) {
    return std::vector<Step>(static_cast<size_t>(count), Period());
}
std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A report that the last period must deliver.
struct Expected {
    int slot;
    int test;
    uint32_t sequence;
};

struct SequenceRow {
    const char* name;
    std::vector<Step> steps;  // a last period follows them
    std::vector<Expected> lastPeriod;
};

void PrintTo(const SequenceRow& row, std::ostream* out) {
    *out << row.name;
}

// Plays the messages as the service does: the node's shared length is the
// last LengthMessage from anyone, and each slot's figure in period p is
// 1000 * (slot + 1) + p, so that a figure tells whose bytes it holds.
class Harness {
  public:
    Harness()
        : reports([this](int slot, const std::optional<IpAddress>& source) {
              OnWatch(slot, source);
          }) {}

    void Play(const Step& step) {
        switch (step.act) {
            case Act::Length:
                nodeSeconds = static_cast<uint16_t>(step.value);
                reports.OnLength(step.slot, nodeSeconds);
                break;
            case Act::Test:
                reports.OnTest(step.slot, step.value, nodeSeconds, AddressOf(step.slot), kPort);
                break;
            case Act::Stop:
                reports.End(step.slot);
                break;
            case Act::Closed:
                reports.OnConnectionEnded(step.slot);
                break;
            case Act::EndAll:
                reports.EndAll();
                break;
            case Act::Period:
                TakePeriod();
                break;
        }
    }

    // The reports of one period, in slot order.
    std::vector<std::pair<int, DeliveryReporter::Outgoing>> TakePeriod() {
        ++period;
        delivered.clear();
        reports.OnPeriod([this](int slot) { return FigureOf(slot, period); },
                         [this](int slot, DeliveryReporter::Outgoing report) {
                             delivered.emplace_back(slot, std::move(report));
                         });
        return delivered;
    }

    static uint64_t FigureOf(int slot, int period) {
        return 1000u * static_cast<uint64_t>(slot + 1) + static_cast<uint64_t>(period);
    }

    DriverReports reports;
    std::map<int, std::string> watched;  // slot -> source, only while watched
    int period = 0;

  private:
    void OnWatch(int slot, const std::optional<IpAddress>& source) {
        if (!source)
            watched.erase(slot);
        else
            watched[slot] = source->Text();
    }

    uint16_t nodeSeconds = 0;
    std::vector<std::pair<int, DeliveryReporter::Outgoing>> delivered;
};

class DriverReportsSequence : public ::testing::TestWithParam<SequenceRow> {};

TEST_P(DriverReportsSequence, EachSlotsReportsFollowOnlyItsOwnMessages) {
    const SequenceRow& row = GetParam();
    Harness harness;
    for (const Step& step : row.steps)
        harness.Play(step);
    const auto last = harness.TakePeriod();

    ASSERT_EQ(last.size(), row.lastPeriod.size());
    for (size_t i = 0; i < last.size(); ++i) {
        const auto& [slot, outgoing] = last[i];
        const Expected& expected = row.lastPeriod[i];
        SCOPED_TRACE("slot " + std::to_string(slot));
        ASSERT_EQ(slot, expected.slot);
        EXPECT_EQ(outgoing.address, AddressOf(slot));
        EXPECT_EQ(outgoing.port, kPort);
        const auto report =
            DecodeDeliveryReport(reinterpret_cast<const char*>(outgoing.datagram.data()),
                                 static_cast<int>(outgoing.datagram.size()), expected.test);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->sequence, expected.sequence);
        // Every figure is this slot's own, period by period back to its first.
        ASSERT_EQ(report->bytes.size(), expected.sequence);
        for (uint32_t back = 0; back < expected.sequence; ++back)
            EXPECT_EQ(report->bytes[back],
                      Harness::FigureOf(slot, harness.period - static_cast<int>(back)));
        EXPECT_TRUE(harness.reports.Active(slot));
    }
    // The meter counts exactly the sources of the runs that go on.
    std::map<int, std::string> expectedWatched;
    for (const Expected& expected : row.lastPeriod)
        expectedWatched[expected.slot] = SourceOf(expected.slot);
    EXPECT_EQ(harness.watched, expectedWatched);
}

const std::vector<Step> kBothInTest4 = {A(Act::Length, 30), A(Act::Test, UdpUpload),
                                        B(Act::Length, 30), B(Act::Test, UdpUpload), Period()};

INSTANTIATE_TEST_SUITE_P(
    TwoDrivers, DriverReportsSequence,
    ::testing::Values(
        SequenceRow{"nothingBeforeATest", {A(Act::Length, 30), B(Act::Length, 30)}, {}},
        SequenceRow{"eachBeginsItsOwn",
                    {A(Act::Length, 30), A(Act::Test, UdpUpload), Period(), B(Act::Length, 30),
                     B(Act::Test, UdpUploadDownload)},
                    {{kA, UdpUpload, 2}, {kB, UdpUploadDownload, 1}}},
        SequenceRow{"bsTestDoesNotRestartA",
                    std::vector<Step>{A(Act::Length, 30), A(Act::Test, UdpUpload)} + Periods(2) +
                        std::vector<Step>{B(Act::Test, UdpUpload)},
                    {{kA, UdpUpload, 3}, {kB, UdpUpload, 1}}},
        SequenceRow{
            "bsStopLeavesA", kBothInTest4 + std::vector<Step>{B(Act::Stop)}, {{kA, UdpUpload, 2}}},
        SequenceRow{"bsOtherTestLeavesA",
                    kBothInTest4 + std::vector<Step>{B(Act::Test, TcpUpload)},
                    {{kA, UdpUpload, 2}}},
        SequenceRow{"bsConnectionEndLeavesA",
                    kBothInTest4 + std::vector<Step>{B(Act::Closed)},
                    {{kA, UdpUpload, 2}}},
        SequenceRow{
            "asStopLeavesB", kBothInTest4 + std::vector<Step>{A(Act::Stop)}, {{kB, UdpUpload, 2}}},
        SequenceRow{"asOtherTestEndsOnlyA",
                    kBothInTest4 + std::vector<Step>{A(Act::Test, UdpDownload)},
                    {{kB, UdpUpload, 2}}},
        SequenceRow{"asConnectionEndEndsOnlyA",
                    kBothInTest4 + std::vector<Step>{A(Act::Closed)},
                    {{kB, UdpUpload, 2}}},
        SequenceRow{"asNextTestRestartsOnlyA",
                    kBothInTest4 + Periods(1) + std::vector<Step>{A(Act::Test, UdpUploadDownload)},
                    {{kA, UdpUploadDownload, 1}, {kB, UdpUpload, 3}}},
        SequenceRow{
            "hostingEndsBoth", kBothInTest4 + std::vector<Step>{Step{-1, Act::EndAll, 0}}, {}},
        // Length 1: periods 1 to 4 are reported, the fifth ends the run.
        SequenceRow{"bsLengthDoesNotShortenA",
                    std::vector<Step>{A(Act::Length, 30), A(Act::Test, UdpUpload),
                                      B(Act::Length, 1), B(Act::Test, UdpUpload)} +
                        Periods(4),
                    {{kA, UdpUpload, 5}}},
        SequenceRow{
            "aLengthAfterItsTestWaitsForTheNext",
            std::vector<Step>{A(Act::Length, 30), A(Act::Test, UdpUpload), A(Act::Length, 1)} +
                Periods(4),
            {{kA, UdpUpload, 5}}},
        SequenceRow{"aDriverWithoutALengthRunsByTheNodes",
                    std::vector<Step>{B(Act::Length, 1), A(Act::Test, UdpUpload)} + Periods(4),
                    {}},
        SequenceRow{"aNewDriverInTheSlotDoesNotInheritItsLength",
                    std::vector<Step>{A(Act::Length, 1), B(Act::Length, 30), A(Act::Closed),
                                      A(Act::Test, UdpUpload)} +
                        Periods(4),
                    {{kA, UdpUpload, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverReportsTest, SlotsOutsideTheServerAreIgnored) {
    Harness harness;
    for (const int slot : {-1, DriverReports::kSlots, 1000}) {
        harness.reports.OnLength(slot, 30);
        harness.reports.OnTest(slot, UdpUpload, 30, "198.18.0.9", kPort);
        EXPECT_FALSE(harness.reports.Active(slot));
        harness.reports.End(slot);
        harness.reports.OnConnectionEnded(slot);
    }
    EXPECT_TRUE(harness.TakePeriod().empty());
    EXPECT_TRUE(harness.watched.empty());
}

TEST(DriverReportsTest, APeerWithoutAnAddressIsReportedToButNotCounted) {
    Harness harness;
    harness.reports.OnTest(kA, UdpUpload, 30, "", kPort);
    EXPECT_TRUE(harness.reports.Active(kA));
    EXPECT_TRUE(harness.watched.empty());
}

// The meter is told each driver's address as its datagrams carry it: an
// IPv6 driver's own (zone dropped), a mapped one as IPv4.
TEST(DriverReportsTest, EachFamilysPeerIsWatchedAsItsDatagramsCarryIt) {
    const std::pair<const char*, const char*> rows[] = {
        {"2001:db8::2", "2001:db8::2"},
        {"::ffff:198.18.0.7", "198.18.0.7"},
        {"fe80::2%lo", "fe80::2"},
    };
    for (const auto& [address, watched] : rows) {
        Harness harness;
        harness.reports.OnTest(kA, UdpUpload, 30, address, kPort);
        EXPECT_EQ(harness.watched, (std::map<int, std::string>{{kA, watched}})) << address;
        harness.reports.End(kA);
        EXPECT_TRUE(harness.watched.empty()) << address;
    }
}

// Two drivers' messages on their connection workers while the meter closes
// periods: every report delivered is a well-formed one of its own slot.
TEST(DriverReportsTest, MessagesFromTwoWorkersWhileTheMeterReports) {
    std::map<int, int> watches;
    std::mutex watchLock;
    DriverReports reports([&](int slot, const std::optional<IpAddress>&) {
        std::lock_guard hold(watchLock);
        ++watches[slot];
    });
    std::atomic<bool> done{false};
    std::thread meter([&] {
        while (!done) {
            reports.OnPeriod([](int slot) { return static_cast<uint64_t>(slot + 1); },
                             [](int slot, DeliveryReporter::Outgoing report) {
                                 const auto decoded = DecodeDeliveryReport(
                                     reinterpret_cast<const char*>(report.datagram.data()),
                                     static_cast<int>(report.datagram.size()), UdpUpload);
                                 ASSERT_TRUE(decoded.has_value());
                                 EXPECT_EQ(report.address, AddressOf(slot));
                                 EXPECT_EQ(decoded->bytes.front(), static_cast<uint64_t>(slot + 1));
                             });
        }
    });
    const auto driver = [&reports](int slot) {
        for (int i = 0; i < 500; ++i) {
            reports.OnLength(slot, static_cast<uint16_t>(i % 5));
            reports.OnTest(slot, UdpUpload, 30, AddressOf(slot), kPort);
            if (i % 3 == 0)
                reports.End(slot);
            if (i % 7 == 0)
                reports.OnConnectionEnded(slot);
        }
    };
    std::thread a(driver, kA);
    std::thread b(driver, kB);
    a.join();
    b.join();
    done = true;
    meter.join();
    std::lock_guard hold(watchLock);
    EXPECT_GT(watches[kA], 0);
    EXPECT_GT(watches[kB], 0);
}

}  // namespace
