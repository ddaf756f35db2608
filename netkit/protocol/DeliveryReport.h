// Public. The datagram in which a node tells its driver, once per meter
// period of a UDP upload test, how many bytes arrived at its interface.
//
// It travels from the node's datagram endpoint to the address and port that
// the node's UDP download load goes to (the driver's Client IP and the node's
// port). A driver that does not know it discards it unread, as it discards
// every datagram on that port; a driver that knows it tells it from test load
// by its size and its first four bytes.
//
// Layout, 44 bytes, every number little-endian:
//
//   offset  size  field
//        0     4  magic: the bytes FF 'N' 'D' 'R' (test load never holds 255)
//        4     1  version: 1
//        5     1  test: the TestId being reported, 4 or 6
//        6     2  reserved: 0
//        8     4  sequence: the number of the newest period of the test, from 1
//       12  4x8   bytes[i]: bytes that arrived in period (sequence - i);
//                 0 for the slots before period 1
//
// Each report repeats the previous three periods, so the driver recovers the
// figure of a lost report from any of the next three.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct DeliveryReport {
    static constexpr uint32_t kMagic = 0x52444EFF;  // FF 'N' 'D' 'R' in wire order
    static constexpr uint8_t kVersion = 1;
    static constexpr int kPeriods = 4;
    static constexpr int kSize = 12 + 8 * kPeriods;

    uint8_t test = 0;
    uint32_t sequence = 0;
    std::array<uint64_t, kPeriods> bytes{};  // newest period first

    // The figure of `period`, when this report carries it.
    std::optional<uint64_t> BytesOf(uint32_t period) const;

    bool operator==(const DeliveryReport&) const = default;
};

// True for the tests whose upload is measured where it arrives (4 and 6).
bool IsReportedTest(int test);

std::array<uint8_t, DeliveryReport::kSize> EncodeDeliveryReport(const DeliveryReport& report);

// Strict: anything but a well-formed report of `expectedTest` yields nothing
// (another size, magic, version or test, reserved bits set, sequence 0, or a
// figure for a period before the first).
std::optional<DeliveryReport> DecodeDeliveryReport(const char* data, int length, int expectedTest);
