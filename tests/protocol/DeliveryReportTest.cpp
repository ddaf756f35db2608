/*
 * Pins down the wire format of a delivery report: what the encoder writes, and what the decoder
 * accepts or refuses. Small helpers build a report or its raw bytes; table rows then send it
 * through encoder and decoder, or spoil one good datagram and expect nothing back. Version 1
 * datagrams are put together by hand here, since the encoder writes version 2. The last tests
 * cover the size check, the lookup of a figure by period and the choice of reported tests.
 */
#include "protocol/DeliveryReport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

// The encoder yields unsigned bytes while the decoder reads plain char, so the datagram is copied
// into the type a socket callback would hand over.
std::vector<char> Wire(const DeliveryReport& report) {
    const auto bytes = EncodeDeliveryReport(report);
    return std::vector<char>(bytes.begin(), bytes.end());
}

// The test number is the one the receiver expects, not one read from the datagram; a report for
// another test comes back empty.
std::optional<DeliveryReport> Decode(const std::vector<char>& wire, int test) {
    return DecodeDeliveryReport(wire.data(), static_cast<int>(wire.size()), test);
}

// Figures go in newest first: bytes[0] belongs to period sequence, bytes[i] to period sequence -
// i. Nothing is checked here, so a row can also describe a report that the decoder must refuse.
DeliveryReport ReportOf(uint8_t test, uint32_t sequence, std::vector<uint64_t> bytes) {
    DeliveryReport report;
    report.test = test;
    report.sequence = sequence;
    report.bytes = std::move(bytes);
    return report;
}

// sequence 9, periods 9 down to 6
DeliveryReport FullReport() {
    // The reject rows count on these numbers: four figures make 12 + 8 * 4 = 44 bytes, and
    // sequence 9 leaves room for them. The 0 is a real figure, a period in which nothing arrived.
    return ReportOf(UdpUploadDownload, 9, {12'000'000, 11'999'000, 0, 1});
}

// Countdown(3) gives 3000, 2000, 1000. No two figures are equal, so a swapped or shifted order
// shows up in a comparison.
std::vector<uint64_t> Countdown(int count) {
    std::vector<uint64_t> bytes;
    for (int i = count; i > 0; --i)
        bytes.push_back(static_cast<uint64_t>(i) * 1000);
    return bytes;
}

// A version 1 report as older nodes send it: four slots, reserved 0.
std::vector<char> Version1Wire(uint8_t test, uint32_t sequence, std::array<uint64_t, 4> bytes) {
    std::vector<char> wire(DeliveryReport::kVersion1Size, 0);
    const char head[] = {'\xFF', 'N', 'D', 'R', 1, static_cast<char>(test), 0, 0};
    std::memcpy(wire.data(), head, sizeof(head));
    // Least significant byte first, as in version 2: sequence 9 becomes 9, 0, 0, 0.
    for (int i = 0; i < 4; ++i)
        wire[8 + i] = static_cast<char>(sequence >> (8 * i));
    // Slot 0 is the newest period. The last byte written is 12 + 8 * 3 + 7 = 43, which fills the
    // 44 bytes of a version 1 report.
    for (int slot = 0; slot < 4; ++slot)
        for (int i = 0; i < 8; ++i)
            wire[12 + 8 * slot + i] = static_cast<char>(bytes[slot] >> (8 * i));
    return wire;
}

TEST(DeliveryReportTest, LayoutIsLittleEndianWithTheMagicAndTheCountFirst) {
    // The sequence and the first figure have a different value in each byte, so a wrong byte order
    // cannot pass unnoticed. Three figures make 36 bytes.
    const DeliveryReport report =
        ReportOf(UdpUpload, 0x01020304, {0x1122334455667788ull, 2, 0xFFFFFFFFFFFFFFFFull});
    const std::vector<uint8_t> expected = {
        0xFF, 'N',  'D',  'R',  2,    4,    3,    0,      // magic, version, test, count
        0x04, 0x03, 0x02, 0x01,                           // sequence
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,   // newest
        2,    0,    0,    0,    0,    0,    0,    0,      //
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // oldest
    EXPECT_EQ(EncodeDeliveryReport(report), expected);
}

TEST(DeliveryReportTest, SizeGrowsWithTheFiguresCarried) {
    // 1 and 64 are the smallest and largest counts a report may carry, which gives the 20 and 524
    // bytes checked below.
    for (const int count : {1, 2, 4, 63, 64}) {
        const auto wire = EncodeDeliveryReport(ReportOf(UdpUpload, 100, Countdown(count)));
        EXPECT_EQ(static_cast<int>(wire.size()), 12 + 8 * count) << count;
        EXPECT_EQ(DeliveryReport::SizeFor(count), 12 + 8 * count) << count;
        // The count is read back from its two bytes, low one first. They are unsigned here, so
        // joining them needs no mask.
        EXPECT_EQ(wire[6] | (wire[7] << 8), count);
    }
    EXPECT_EQ(DeliveryReport::kMinSize, 20);
    EXPECT_EQ(DeliveryReport::kMaxSize, 524);
}

// A row must be a valid report to survive the trip: 1 to 64 figures, and no more figures than the
// sequence number, because periods start at 1.
struct RoundTripRow {
    const char* name;
    uint8_t test;
    uint32_t sequence;
    std::vector<uint64_t> bytes;
};

class DeliveryReportRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(DeliveryReportRoundTrip, DecodesWhatWasEncoded) {
    const RoundTripRow& row = GetParam();
    const DeliveryReport report = ReportOf(row.test, row.sequence, row.bytes);
    const auto decoded = Decode(Wire(report), row.test);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, report);
}

// The rows sit on the edges of those rules. With sequence 64 and 64 figures the oldest is exactly
// period 1; with sequence 40 and four figures the report covers periods 40 to 37, so carrying
// fewer than possible is allowed.
INSTANTIATE_TEST_SUITE_P(
    Reports, DeliveryReportRoundTrip,
    ::testing::Values(
        RoundTripRow{"firstPeriod", UdpUpload, 1, {1500}},
        RoundTripRow{"thirdPeriod", UdpUpload, 3, {30, 20, 10}},
        RoundTripRow{"fewerThanTheSequence", UdpUploadDownload, 40, {4, 3, 2, 1}},
        RoundTripRow{"onlyTheNewest", UdpUploadDownload, 70, {7}},
        RoundTripRow{"sixtyFourOfSixtyFour", UdpUpload, 64, Countdown(64)},
        RoundTripRow{"fullWindowLate", UdpUploadDownload, 65535, Countdown(64)},
        RoundTripRow{"largest", UdpUpload, UINT32_MAX, {UINT64_MAX, UINT64_MAX, 0, UINT64_MAX}}),
    [](const auto& info) { return std::string(info.param.name); });

// Changes the header only. Unless the row also resizes the datagram, count and length then
// disagree. 0x0104 leaves 4 in the low byte, which matches the four figures, so that row fails
// only if the high byte is read too.
void SetCount(std::vector<char>& wire, uint16_t count) {
    wire[6] = static_cast<char>(count & 0xFF);
    wire[7] = static_cast<char>(count >> 8);
}

// Lowering the sequence to 3 under four figures would make the oldest one period 0, which does not
// exist.
void SetSequence(std::vector<char>& wire, uint32_t sequence) {
    for (int i = 0; i < 4; ++i)
        wire[8 + i] = static_cast<char>(sequence >> (8 * i));
}

// The spoil function edits a valid datagram in place. It should break one rule at a time, or the
// row no longer shows which check refuses it.
struct RejectRow {
    const char* name;
    int expectedTest;
    std::function<void(std::vector<char>&)> spoil;
};

class DeliveryReportReject : public ::testing::TestWithParam<RejectRow> {};

TEST_P(DeliveryReportReject, AnythingElseIsNotAReport) {
    const RejectRow& row = GetParam();
    // Built anew for each row, so no row sees the damage done by another.
    std::vector<char> wire = Wire(FullReport());
    row.spoil(wire);
    EXPECT_FALSE(Decode(wire, row.expectedTest));
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, DeliveryReportReject,
    ::testing::Values(
        RejectRow{"oneByteShort", UdpUploadDownload, [](auto& w) { w.pop_back(); }},
        RejectRow{"oneByteLong", UdpUploadDownload, [](auto& w) { w.push_back(0); }},
        RejectRow{"oneFigureShort", UdpUploadDownload, [](auto& w) { w.resize(w.size() - 8); }},
        RejectRow{"oneFigureLong", UdpUploadDownload, [](auto& w) { w.resize(w.size() + 8); }},
        RejectRow{"countAboveFigures", UdpUploadDownload, [](auto& w) { SetCount(w, 5); }},
        RejectRow{"countBelowFigures", UdpUploadDownload, [](auto& w) { SetCount(w, 3); }},
        RejectRow{"countZero", UdpUploadDownload,
                  [](auto& w) {
                      // The length is cut to match, 12 + 8 * 0, so the refusal rests on the zero
                      // count and not on a size mismatch.
                      SetCount(w, 0);
                      w.resize(12);
                  }},
        RejectRow{"countHighByte", UdpUploadDownload, [](auto& w) { SetCount(w, 0x0104); }},
        RejectRow{"sixtyFiveFigures", UdpUploadDownload,
                  [](auto& w) {
                      // Count and length agree at 532 bytes, and sequence 100 has room for 65
                      // periods; sequence 9 would break a second rule. What remains is the limit
                      // of 64.
                      SetCount(w, 65);
                      SetSequence(w, 100);
                      w.resize(12 + 8 * 65);
                  }},
        RejectRow{"moreFiguresThanPeriods", UdpUploadDownload, [](auto& w) { SetSequence(w, 3); }},
        RejectRow{"testLoadSize", UdpUploadDownload, [](auto& w) { w.resize(kPayloadSize, 7); }},
        RejectRow{"headerOnly", UdpUploadDownload, [](auto& w) { w.resize(12); }},
        RejectRow{"empty", UdpUploadDownload, [](auto& w) { w.clear(); }},
        RejectRow{"magic", UdpUploadDownload, [](auto& w) { w[0] = 0x7F; }},
        RejectRow{"magicLastByte", UdpUploadDownload, [](auto& w) { w[3] = 'r'; }},
        RejectRow{"versionZero", UdpUploadDownload, [](auto& w) { w[4] = 0; }},
        RejectRow{"versionThree", UdpUploadDownload, [](auto& w) { w[4] = 3; }},
        // Version 1 has a reserved 0 where version 2 holds the count.
        RejectRow{"versionOneWithACount", UdpUploadDownload, [](auto& w) { w[4] = 1; }},
        RejectRow{"otherTest", UdpUpload, [](auto&) {}},
        RejectRow{"unreportedTest", UdpDownload, [](auto& w) { w[5] = UdpDownload; }},
        RejectRow{"sequenceZero", UdpUploadDownload, [](auto& w) { SetSequence(w, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The lengths are plausible on purpose: 44 with a null pointer, then -44 with real data.
TEST(DeliveryReportTest, NoDataIsNotAReport) {
    EXPECT_FALSE(DecodeDeliveryReport(nullptr, DeliveryReport::SizeFor(4), UdpUpload));
    const std::vector<char> wire = Wire(FullReport());
    EXPECT_FALSE(DecodeDeliveryReport(wire.data(), -static_cast<int>(wire.size()), UdpUpload));
}

// The slots are what is on the wire, always four; the figures are what the decoder should keep of
// them.
struct Version1Row {
    const char* name;
    uint8_t test;
    uint32_t sequence;
    std::array<uint64_t, 4> slots;
    std::optional<std::vector<uint64_t>> figures;  // nullopt: refused
};

class DeliveryReportVersion1 : public ::testing::TestWithParam<Version1Row> {};

TEST_P(DeliveryReportVersion1, OlderNodesReportsKeepOnlyRealPeriods) {
    const Version1Row& row = GetParam();
    const auto decoded = Decode(Version1Wire(row.test, row.sequence, row.slots), row.test);
    // Both sides must agree on refusal before either optional is read; a refused row has nothing
    // more to compare.
    ASSERT_EQ(decoded.has_value(), row.figures.has_value());
    if (!decoded)
        return;
    EXPECT_EQ(decoded->test, row.test);
    EXPECT_EQ(decoded->sequence, row.sequence);
    EXPECT_EQ(decoded->bytes, *row.figures);
}

// With sequence 3 the slots stand for periods 3, 2, 1 and 0. The last is no period: it is dropped
// when 0, and the report is refused when it holds a figure. With sequence 9 all four are real, so
// the 0 for period 7 is kept.
INSTANTIATE_TEST_SUITE_P(
    OlderNodes, DeliveryReportVersion1,
    ::testing::Values(
        Version1Row{"firstPeriod", UdpUpload, 1, {1500, 0, 0, 0}, std::vector<uint64_t>{1500}},
        Version1Row{
            "thirdPeriod", UdpUpload, 3, {30, 20, 10, 0}, std::vector<uint64_t>{30, 20, 10}},
        Version1Row{
            "fullWindow", UdpUploadDownload, 9, {4, 3, 0, 1}, std::vector<uint64_t>{4, 3, 0, 1}},
        Version1Row{"figureBeforeFirstPeriod", UdpUpload, 3, {30, 20, 10, 1}, std::nullopt},
        Version1Row{"sequenceZero", UdpUpload, 0, {0, 0, 0, 0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryReportTest, Version1IsRefusedWithAReservedBitOrAnotherSize) {
    // The unspoiled datagram must decode first, otherwise the refusals below would prove nothing.
    std::vector<char> wire = Version1Wire(UdpUpload, 9, {4, 3, 2, 1});
    ASSERT_TRUE(Decode(wire, UdpUpload));
    EXPECT_FALSE(Decode(wire, UdpUploadDownload));
    wire[7] = 1;
    EXPECT_FALSE(Decode(wire, UdpUpload));
    wire[7] = 0;
    // 52 bytes would suit a version 2 report with five figures, but version 1 has one fixed size.
    // The reserved byte is back to 0, so only the size is wrong.
    wire.resize(wire.size() + 8);
    EXPECT_FALSE(Decode(wire, UdpUpload));
}

TEST(DeliveryReportTest, SizesThatMayHoldAReport) {
    // Possible lengths are 12 + 8 * n for n from 1 to 64: 28 is n = 2, 516 is n = 63. 12 and 532
    // have the right step but n = 0 and n = 65.
    const struct {
        int length;
        bool possible;
    } rows[] = {{-20, false}, {0, false},   {12, false},          {19, false}, {20, true},
                {21, false},  {28, true},   {44, true},           {516, true}, {524, true},
                {525, false}, {532, false}, {kPayloadSize, false}};
    for (const auto& row : rows)
        EXPECT_EQ(IsDeliveryReportSize(row.length), row.possible) << row.length;
}

TEST(DeliveryReportTest, BytesOfGivesOnlyTheCarriedPeriods) {
    // Period p is found at index sequence - p, so period 6 is index 3. Periods newer than the
    // sequence, older than the last figure, or 0 give no value, which differs from a figure of 0.
    const DeliveryReport report = FullReport();  // sequence 9: periods 9 to 6
    EXPECT_EQ(report.BytesOf(9), 12'000'000u);
    EXPECT_EQ(report.BytesOf(8), 11'999'000u);
    EXPECT_EQ(report.BytesOf(6), 1u);
    EXPECT_FALSE(report.BytesOf(5));
    EXPECT_FALSE(report.BytesOf(10));
    EXPECT_FALSE(report.BytesOf(0));

    const DeliveryReport first = ReportOf(UdpUpload, 1, {5});
    EXPECT_EQ(first.BytesOf(1), 5u);
    EXPECT_FALSE(first.BytesOf(0));
    EXPECT_FALSE(first.BytesOf(2));

    // 64 figures ending at period 100 reach back to 100 - 63 = 37, so 36 is the first one out of
    // reach.
    const DeliveryReport whole = ReportOf(UdpUpload, 100, Countdown(64));
    EXPECT_EQ(whole.BytesOf(100), 64'000u);
    EXPECT_EQ(whole.BytesOf(37), 1'000u);
    EXPECT_FALSE(whole.BytesOf(36));
}

TEST(DeliveryReportTest, OnlyTheUdpUploadTestsAreReported) {
    for (int test = 0; test <= 7; ++test)
        EXPECT_EQ(IsReportedTest(test), test == UdpUpload || test == UdpUploadDownload) << test;
}

}  // namespace
