// Public. The datagram in which a node tells one driver, at each meter period
// of that driver's UDP upload test, how many bytes arrived from that driver's
// address at the node's interface.
//
// It travels from the node's datagram endpoint to the address and port that
// the node's UDP download load goes to (the driver's Client IP and the node's
// port). A driver that does not know it discards it unread, as it discards
// every datagram on that port; a driver that knows it tells it from test load
// by its size (test load is larger than any report) and its first four bytes.
//
// Layout of version 2, 12 + 8n bytes (20 to 524), every number little-endian:
//
//   offset  size  field
//        0     4  magic: the bytes FF 'N' 'D' 'R' (test load never holds 255)
//        4     1  version: 2
//        5     1  test: the TestId being reported, 4 or 6
//        6     2  count n: periods carried, 1 <= n <= 64 and n <= sequence
//        8     4  sequence: the number of the newest period of the test, from 1
//       12    8n  bytes[i]: bytes that arrived in period (sequence - i),
//                 newest first
//
// The node sends each period's report several times over the period and
// each report repeats up to 63 periods before its newest, so a figure gets
// through a download direction that the node's own flood fills: it travels in
// up to 64 x copies datagrams, and the first report after the flood carries
// the whole last minute.
//
// Version 1, which older nodes send, is decoded too: 44 bytes, the same
// header with a reserved 0 in place of the count, and always four slots, the
// ones before period 1 holding 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct DeliveryReport {
    static constexpr uint32_t kMagic = 0x52444EFF;  // FF 'N' 'D' 'R' in wire order
    static constexpr uint8_t kVersion = 2;
    static constexpr int kHeaderSize = 12;
    static constexpr int kFigureSize = 8;
    static constexpr int kMaxPeriods = 64;
    static constexpr int kMinSize = kHeaderSize + kFigureSize;
    static constexpr int kMaxSize = kHeaderSize + kFigureSize * kMaxPeriods;

    static constexpr uint8_t kVersion1 = 1;
    static constexpr int kVersion1Periods = 4;
    static constexpr int kVersion1Size = kHeaderSize + kFigureSize * kVersion1Periods;

    // The size of a version 2 report that carries `periods` figures.
    static constexpr int SizeFor(int periods) { return kHeaderSize + kFigureSize * periods; }

    uint8_t test = 0;
    uint32_t sequence = 0;
    // Newest period first: bytes[i] is period (sequence - i). A well-formed
    // report holds 1 to kMaxPeriods figures and none for a period before 1.
    std::vector<uint64_t> bytes;

    // The figure of `period`, when this report carries it.
    std::optional<uint64_t> BytesOf(uint32_t period) const;

    bool operator==(const DeliveryReport&) const = default;
};

// True for the tests whose upload is measured where it arrives (4 and 6).
bool IsReportedTest(int test);

// The last period a node reports on in a test of `testSeconds`: the driver's
// test lasts a period more than its length and waits up to three more for
// late figures, and a node whose clock runs fast counts its periods ahead of
// the driver's (up to 500 ppm: half a period every 1000 s of a long test).
uint32_t LastReportedPeriod(uint16_t testSeconds);

// True when a datagram of `length` bytes may be a report of either version;
// cheap enough to set test load apart without decoding it.
bool IsDeliveryReportSize(int length);

// Version 2, with every figure the report holds. A report that is not well
// formed (no figure, more than kMaxPeriods, more than its sequence) encodes
// into a datagram that decoding refuses.
std::vector<uint8_t> EncodeDeliveryReport(const DeliveryReport& report);

// Strict: anything but a well-formed report of `expectedTest` yields nothing.
// Version 2: the size must be 12 + 8n with n in 1..64 and n <= sequence.
// Version 1: 44 bytes, reserved 0, no figure for a period before the first;
// the result holds only the periods from 1 on. Either: the magic, the test,
// sequence not 0.
std::optional<DeliveryReport> DecodeDeliveryReport(const char* data, int length, int expectedTest);
