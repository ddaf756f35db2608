#include "protocol/DeliveryReport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

std::vector<char> Wire(const DeliveryReport& report) {
    const auto bytes = EncodeDeliveryReport(report);
    return std::vector<char>(bytes.begin(), bytes.end());
}

DeliveryReport FullReport() {
    DeliveryReport report;
    report.test = UdpUploadDownload;
    report.sequence = 9;
    report.bytes = {12'000'000, 11'999'000, 0, 1};
    return report;
}

TEST(DeliveryReportTest, LayoutIsLittleEndianWithTheMagicFirst) {
    DeliveryReport report;
    report.test = UdpUpload;
    report.sequence = 0x01020304;
    report.bytes = {0x1122334455667788ull, 2, 0, 0xFFFFFFFFFFFFFFFFull};
    const std::array<uint8_t, DeliveryReport::kSize> expected = {
        0xFF, 'N',  'D',  'R',  1,    4,    0,    0,      // magic .. reserved
        0x04, 0x03, 0x02, 0x01,                           // sequence
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,   // newest
        2,    0,    0,    0,    0,    0,    0,    0,      //
        0,    0,    0,    0,    0,    0,    0,    0,      //
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // oldest
    EXPECT_EQ(EncodeDeliveryReport(report), expected);
    EXPECT_EQ(DeliveryReport::kSize, 44);
}

struct RoundTripRow {
    const char* name;
    uint8_t test;
    uint32_t sequence;
    std::array<uint64_t, DeliveryReport::kPeriods> bytes;
};

class DeliveryReportRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(DeliveryReportRoundTrip, DecodesWhatWasEncoded) {
    const RoundTripRow& row = GetParam();
    DeliveryReport report;
    report.test = row.test;
    report.sequence = row.sequence;
    report.bytes = row.bytes;
    const std::vector<char> wire = Wire(report);
    const auto decoded = DecodeDeliveryReport(wire.data(), static_cast<int>(wire.size()), row.test);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, report);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, DeliveryReportRoundTrip,
    ::testing::Values(
        RoundTripRow{"firstPeriod", UdpUpload, 1, {1500, 0, 0, 0}},
        RoundTripRow{"thirdPeriod", UdpUpload, 3, {30, 20, 10, 0}},
        RoundTripRow{"fullWindow", UdpUploadDownload, 40, {4, 3, 2, 1}},
        RoundTripRow{"largest", UdpUpload, UINT32_MAX, {UINT64_MAX, UINT64_MAX, 0, UINT64_MAX}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectRow {
    const char* name;
    int expectedTest;
    std::function<void(std::vector<char>&)> spoil;
};

class DeliveryReportReject : public ::testing::TestWithParam<RejectRow> {};

TEST_P(DeliveryReportReject, AnythingElseIsNotAReport) {
    const RejectRow& row = GetParam();
    std::vector<char> wire = Wire(FullReport());
    row.spoil(wire);
    EXPECT_FALSE(
        DecodeDeliveryReport(wire.data(), static_cast<int>(wire.size()), row.expectedTest));
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, DeliveryReportReject,
    ::testing::Values(RejectRow{"oneByteShort", UdpUploadDownload, [](auto& w) { w.pop_back(); }},
                      RejectRow{"oneByteLong", UdpUploadDownload, [](auto& w) { w.push_back(0); }},
                      RejectRow{"testLoadSize", UdpUploadDownload,
                                [](auto& w) { w.resize(kPayloadSize, 7); }},
                      RejectRow{"empty", UdpUploadDownload, [](auto& w) { w.clear(); }},
                      RejectRow{"magic", UdpUploadDownload, [](auto& w) { w[0] = 0x7F; }},
                      RejectRow{"magicLastByte", UdpUploadDownload, [](auto& w) { w[3] = 'r'; }},
                      RejectRow{"version", UdpUploadDownload, [](auto& w) { w[4] = 2; }},
                      RejectRow{"reserved", UdpUploadDownload, [](auto& w) { w[7] = 1; }},
                      RejectRow{"otherTest", UdpUpload, [](auto&) {}},
                      RejectRow{"unreportedTest", UdpDownload, [](auto& w) { w[5] = UdpDownload; }},
                      RejectRow{"sequenceZero", UdpUploadDownload,
                                [](auto& w) { std::memset(w.data() + 8, 0, 4); }},
                      RejectRow{"figureBeforeFirstPeriod", UdpUploadDownload,
                                [](auto& w) {
                                    std::memset(w.data() + 8, 0, 4);
                                    w[8] = 3;  // sequence 3: the fourth slot is period 0
                                    w[12 + 24] = 1;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryReportTest, NoDataIsNotAReport) {
    EXPECT_FALSE(DecodeDeliveryReport(nullptr, DeliveryReport::kSize, UdpUpload));
}

TEST(DeliveryReportTest, BytesOfGivesOnlyTheCarriedPeriods) {
    const DeliveryReport report = FullReport();  // sequence 9: periods 6 to 9
    EXPECT_EQ(report.BytesOf(9), 12'000'000u);
    EXPECT_EQ(report.BytesOf(6), 1u);
    EXPECT_FALSE(report.BytesOf(5));
    EXPECT_FALSE(report.BytesOf(10));
    EXPECT_FALSE(report.BytesOf(0));

    DeliveryReport first;
    first.test = UdpUpload;
    first.sequence = 1;
    first.bytes = {5, 0, 0, 0};
    EXPECT_EQ(first.BytesOf(1), 5u);
    EXPECT_FALSE(first.BytesOf(0));
}

TEST(DeliveryReportTest, OnlyTheUdpUploadTestsAreReported) {
    for (int test = 0; test <= 7; ++test)
        EXPECT_EQ(IsReportedTest(test), test == UdpUpload || test == UdpUploadDownload) << test;
}

}  // namespace
