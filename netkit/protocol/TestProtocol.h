// Public. What a driver and a node say to each other.
#pragma once

#include <array>
#include <cstdint>

enum TestId : uint8_t {
    TcpUpload = 1,
    TcpDownload = 2,
    TcpUploadDownload = 3,
    UdpUpload = 4,
    UdpDownload = 5,
    UdpUploadDownload = 6,
};

constexpr int kFirstTestId = 1;
constexpr int kLastTestId = 6;
constexpr int kPayloadSize = 1000;          // bytes of one block of test load
constexpr uint8_t kStopMessage = 0;         // one byte, both directions
constexpr uint8_t kLengthMessageTag = 108;  // 'l'
constexpr int kLengthMessageSize = 3;
// Every byte of TCP and UDP test load lies in this range, which no message
// begins with (messages: 0 to kLastTestId and kLengthMessageTag): a reader
// passes over load wherever a receive splits it. The two bytes after the
// length message's tag may lie in it too; they belong to that message.
constexpr uint8_t kFirstLoadByte = 128;
constexpr uint8_t kLastLoadByte = 254;

constexpr bool IsLoadByte(uint8_t byte) {
    return byte >= kFirstLoadByte && byte <= kLastLoadByte;
}

// "TCP - Upload test", ...; nullptr outside 1..6.
const char* TestTitle(int test);
bool DriverSends(int test);   // 1, 3, 4, 6
bool NodeSends(int test);     // 2, 3, 5, 6
bool IsStreamTest(int test);  // 1, 2, 3

// 108, then the length little-endian (low byte first).
std::array<uint8_t, kLengthMessageSize> MakeLengthMessage(uint16_t testSeconds);
// Bytes 1 and 2 of a block that starts with the tag.
uint16_t ReadLengthMessage(const char* block);
