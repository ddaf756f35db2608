/*
 * Checks how arriving byte counts become numbered report datagrams. Begin names the test, its
 * length and the destination; each OnPeriod call then closes one period and returns a datagram to
 * send, or nothing while no reported test runs. Reporting stops on End, on a Begin for a test that
 * is not reported, or after the test length plus a margin. The datagrams are judged by decoding
 * them, and the last test calls the reporter from two threads at once.
 */
#include "protocol/DeliveryReporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

// Uses a non-fatal check, since gtest's ASSERT macros need a function returning void. A failed
// decode yields a default report, so the caller can go on without reading an empty optional.
DeliveryReport Decoded(const DeliveryReporter::Outgoing& outgoing, int test) {
    const auto report =
        DecodeDeliveryReport(reinterpret_cast<const char*>(outgoing.datagram.data()),
                             static_cast<int>(outgoing.datagram.size()), test);
    EXPECT_TRUE(report.has_value());
    return report.value_or(DeliveryReport{});
}

TEST(DeliveryReporterTest, SilentUntilAUdpUploadTestBegins) {
    DeliveryReporter reporter;
    EXPECT_FALSE(reporter.Active());
    EXPECT_FALSE(reporter.OnPeriod(5000.0f));
    // All values from 0 to 7 except the two UDP upload tests; Begin must leave the reporter idle
    // for each.
    for (int test : {0, 1, 2, 3, 5, 7}) {
        reporter.Begin(test, 30, "198.18.0.2", 20000);
        EXPECT_FALSE(reporter.Active()) << test;
        EXPECT_FALSE(reporter.OnPeriod(5000.0f)) << test;
    }
}

TEST(DeliveryReporterTest, NumbersPeriodsAndRepeatsUpToTheLastSixtyFour) {
    DeliveryReporter reporter;
    reporter.Begin(UdpUploadDownload, 100, "198.18.0.2", 20001);
    ASSERT_TRUE(reporter.Active());

    // 70 periods run past the 64 a report can hold: up to period 64 each report reaches back to
    // period 1, while the one for period 70 covers 70 down to 7.
    for (uint32_t period = 1; period <= 70; ++period) {
        const auto outgoing = reporter.OnPeriod(100.0f * static_cast<float>(period));
        ASSERT_TRUE(outgoing.has_value()) << period;
        EXPECT_EQ(outgoing->address, "198.18.0.2");
        EXPECT_EQ(outgoing->port, 20001);
        const DeliveryReport report = Decoded(*outgoing, UdpUploadDownload);
        EXPECT_EQ(report.sequence, period);
        std::vector<uint64_t> expected;
        // Newest first. The loop stops once back reaches 0, before the unsigned counter could
        // wrap.
        for (uint32_t back = period; back >= 1 && expected.size() < 64; --back)
            expected.push_back(100 * back);
        EXPECT_EQ(report.bytes, expected) << "period " << period;
    }
}

TEST(DeliveryReporterTest, ANewTestStartsAfreshAndOtherMessagesEndIt) {
    DeliveryReporter reporter;
    reporter.Begin(UdpUpload, 30, "198.18.0.2", 20000);
    reporter.OnPeriod(700.0f);
    reporter.OnPeriod(800.0f);

    // No End in between: Begin alone must drop the 700 and 800 and restart the sequence at 1.
    reporter.Begin(UdpUploadDownload, 30, "198.18.0.3", 20000);
    auto outgoing = reporter.OnPeriod(900.0f);
    ASSERT_TRUE(outgoing.has_value());
    EXPECT_EQ(outgoing->address, "198.18.0.3");
    const DeliveryReport report = Decoded(*outgoing, UdpUploadDownload);
    EXPECT_EQ(report.sequence, 1u);
    EXPECT_EQ(report.bytes, std::vector<uint64_t>{900});

    reporter.Begin(UdpDownload, 30, "198.18.0.2", 20000);
    EXPECT_FALSE(reporter.OnPeriod(900.0f));

    reporter.Begin(UdpUpload, 30, "198.18.0.2", 20000);
    EXPECT_TRUE(reporter.OnPeriod(900.0f));
    reporter.End();
    EXPECT_FALSE(reporter.Active());
    EXPECT_FALSE(reporter.OnPeriod(900.0f));
}

// The expected count is seconds + 3 + seconds / 2000 in whole numbers: 1999 gives 2002, 2000 gives
// 2004, 65535 gives 65570. Even length 0 gets its three periods.
TEST(DeliveryReporterTest, EndsByItselfAfterTheTestLengthAndAMargin) {
    // A driver that went away without a StopMessage is not written to for ever.
    // A long test adds a period per 2000 s for a node clock that runs fast.
    const std::pair<uint16_t, uint32_t> lengths[] = {
        {0, 3}, {1, 4}, {30, 33}, {1999, 2002}, {2000, 2004}, {65535, 65535 + 3 + 32}};
    for (const auto& [seconds, expected] : lengths) {
        DeliveryReporter reporter;
        reporter.Begin(UdpUpload, seconds, "198.18.0.2", 20000);
        uint32_t sent = 0;
        // The cap lies above the longest expected run, so a reporter that never stopped would fail
        // the check instead of hanging the test.
        while (reporter.OnPeriod(1000.0f) && sent < 70000)
            ++sent;
        EXPECT_EQ(sent, expected) << seconds;
        EXPECT_FALSE(reporter.Active());
    }
}

// 16'777'217 is 2^24 + 1, which a float cannot hold, so the literal itself is already 16'777'216.
// Negative, NaN and infinite values need their own handling because converting them to an unsigned
// integer is undefined in C++.
struct FigureRow {
    const char* name;
    float arrived;
    uint64_t reported;
};

class DeliveryReporterFigure : public ::testing::TestWithParam<FigureRow> {};

TEST_P(DeliveryReporterFigure, MeterFloatsBecomeWholeBytes) {
    DeliveryReporter reporter;
    reporter.Begin(UdpUpload, 30, "198.18.0.2", 20000);
    const auto outgoing = reporter.OnPeriod(GetParam().arrived);
    ASSERT_TRUE(outgoing.has_value());
    EXPECT_EQ(Decoded(*outgoing, UdpUpload).bytes[0], GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    Figures, DeliveryReporterFigure,
    ::testing::Values(FigureRow{"nothing", 0.0f, 0},
                      FigureRow{"hundredMegabit", 12'500'000.0f, 12'500'000},
                      FigureRow{"beyondFloatExactness", 16'777'217.0f, 16'777'216},
                      FigureRow{"negative", -5.0f, 0},
                      FigureRow{"notANumber", std::numeric_limits<float>::quiet_NaN(), 0},
                      FigureRow{"infinite", std::numeric_limits<float>::infinity(), UINT64_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

// Each datagram must be complete whichever call came last: decodable, numbered from 1 and with its
// address. Periods without a datagram are fine, as the reporter may have been ended or have used
// up the 5 + 3 periods of its test.
TEST(DeliveryReporterTest, BeginFromOneThreadWhileTheMeterReportsOnAnother) {
    DeliveryReporter reporter;
    std::thread meter([&reporter] {
        for (int i = 0; i < 2000; ++i) {
            if (const auto outgoing = reporter.OnPeriod(static_cast<float>(i))) {
                const auto report =
                    DecodeDeliveryReport(reinterpret_cast<const char*>(outgoing->datagram.data()),
                                         static_cast<int>(outgoing->datagram.size()), UdpUpload);
                // Inside the lambda a failed ASSERT leaves only the meter thread's function; the
                // main thread carries on to the join.
                ASSERT_TRUE(report.has_value());
                EXPECT_GE(report->sequence, 1u);
                EXPECT_EQ(outgoing->address, "198.18.0.2");
            }
        }
    });
    for (int i = 0; i < 500; ++i) {
        reporter.Begin(UdpUpload, 5, "198.18.0.2", 20000);
        if (i % 7 == 0)
            reporter.End();
    }
    meter.join();
}

}  // namespace
