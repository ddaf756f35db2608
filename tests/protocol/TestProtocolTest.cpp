/*
 * Checks the protocol's small helpers against tables: the three-byte length message, written and
 * read back, and the title, senders and transport of each test kind. The expected values are
 * spelled out in the rows rather than computed, so a change in the wire format or in a title shows
 * up here.
 */
#include "protocol/TestProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The wire bytes are the tag 'l' (108), then the low and the high byte of the seconds: 300 = 44 +
// 1 * 256 gives 108, 44, 1.
struct LengthRow {
    const char* name;
    uint16_t seconds;
    std::array<uint8_t, 3> wire;
};

class LengthMessageTest : public ::testing::TestWithParam<LengthRow> {};

TEST_P(LengthMessageTest, IsLittleEndianAfterTheTag) {
    const LengthRow& row = GetParam();
    EXPECT_EQ(MakeLengthMessage(row.seconds), row.wire);

    // ReadLengthMessage is given no length, so it gets a whole zero-filled block with the message
    // at its start.
    char block[2048] = {};
    std::memcpy(block, row.wire.data(), row.wire.size());
    EXPECT_EQ(ReadLengthMessage(block), row.seconds);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LengthMessageTest,
                         ::testing::Values(LengthRow{"zero", 0, {108, 0, 0}},
                                           LengthRow{"thirty", 30, {108, 30, 0}},
                                           LengthRow{"threeHundred", 300, {108, 44, 1}},
                                           LengthRow{"highByteOnly", 0x0100, {108, 0, 1}},
                                           LengthRow{"largest", 65535, {108, 255, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LengthMessageTest, ShortBlocksReadTheZeroFilledRest) {
    // The receive buffer is zero-filled, so "l" alone reads 0 and "l", 7 reads 7.
    char block[2048] = {};
    block[0] = 'l';
    EXPECT_EQ(ReadLengthMessage(block), 0);
    block[1] = 7;
    // The missing high byte reads as zero: 7 + 0 * 256 = 7.
    EXPECT_EQ(ReadLengthMessage(block), 7);
}

// A null title marks an id that names no test; such an id must have no sender and not count as a
// stream test.
struct TestRow {
    int id;
    const char* title;
    bool driverSends;
    bool nodeSends;
    bool stream;
};

class TestKindTest : public ::testing::TestWithParam<TestRow> {};

TEST_P(TestKindTest, TitleSendersAndTransport) {
    const TestRow& row = GetParam();
    // The null case is checked apart, as an unknown id must give a null pointer and not an empty
    // title.
    if (row.title)
        EXPECT_STREQ(TestTitle(row.id), row.title);
    else
        EXPECT_EQ(TestTitle(row.id), nullptr);
    // Both are true for the upload/download kinds, so the two answers are independent and neither
    // can be derived from the other.
    EXPECT_EQ(DriverSends(row.id), row.driverSends);
    EXPECT_EQ(NodeSends(row.id), row.nodeSends);
    EXPECT_EQ(IsStreamTest(row.id), row.stream);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TestKindTest,
    ::testing::Values(TestRow{0, nullptr, false, false, false},
                      TestRow{TcpUpload, "TCP - Upload test", true, false, true},
                      TestRow{TcpDownload, "TCP - Download test", false, true, true},
                      TestRow{TcpUploadDownload, "TCP - Upload/Download test", true, true, true},
                      TestRow{UdpUpload, "UDP - Upload test", true, false, false},
                      TestRow{UdpDownload, "UDP - Download test", false, true, false},
                      TestRow{UdpUploadDownload, "UDP - Upload/Download test", true, true, false},
                      TestRow{7, nullptr, false, false, false}),
    [](const auto& info) { return "id" + std::to_string(info.param.id); });

}  // namespace
