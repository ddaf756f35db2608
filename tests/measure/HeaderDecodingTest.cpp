#include "measure/HeaderDecoding.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Rows place a few bytes into an otherwise zero header and read one field.
struct FieldRow {
    std::string name;
    std::vector<std::pair<int, uint8_t>> bytes;  // offset, value
    std::function<long long(const char*)> field;
    long long expected;
};

// A network-order field copied without conversion reads byte-swapped on a
// little-endian host.
constexpr long long Raw16(unsigned first, unsigned second) {
    return std::endian::native == std::endian::little ? second * 256 + first : first * 256 + second;
}

const FieldRow kRows[] = {
    {"VersionOf45",
     {{0, 0x45}},
     [](const char* p) { return (long long)DecodeIpHeader(p).version; },
     4},
    {"HeaderLengthOf45",
     {{0, 0x45}},
     [](const char* p) { return (long long)DecodeIpHeader(p).headerLength; },
     5},
    {"PrecedenceOfB8",
     {{1, 0xB8}},
     [](const char* p) { return (long long)DecodeIpHeader(p).precedence; },
     5},
    {"LowDelayOfB8",
     {{1, 0xB8}},
     [](const char* p) { return (long long)DecodeIpHeader(p).lowDelay; },
     1},
    {"HighThroughputOfB8",
     {{1, 0xB8}},
     [](const char* p) { return (long long)DecodeIpHeader(p).highThroughput; },
     1},
    {"HighReliabilityOfB8",
     {{1, 0xB8}},
     [](const char* p) { return (long long)DecodeIpHeader(p).highReliability; },
     0},
    {"HighReliabilityOf04",
     {{1, 0x04}},
     [](const char* p) { return (long long)DecodeIpHeader(p).highReliability; },
     1},
    {"DontFragmentOf4000",
     {{6, 0x40}, {7, 0x00}},
     [](const char* p) { return (long long)DecodeIpHeader(p).dontFragment; },
     1},
    {"MoreFragmentsOf4000",
     {{6, 0x40}, {7, 0x00}},
     [](const char* p) { return (long long)DecodeIpHeader(p).moreFragments; },
     0},
    {"OffsetOf4000",
     {{6, 0x40}, {7, 0x00}},
     [](const char* p) { return (long long)DecodeIpHeader(p).fragmentOffset; },
     0},
    {"MoreFragmentsOf2102",
     {{6, 0x21}, {7, 0x02}},
     [](const char* p) { return (long long)DecodeIpHeader(p).moreFragments; },
     1},
    {"OffsetOf2102",
     {{6, 0x21}, {7, 0x02}},
     [](const char* p) { return (long long)DecodeIpHeader(p).fragmentOffset; },
     258},
    {"ReservedFlagOf80",
     {{6, 0x80}},
     [](const char* p) { return (long long)DecodeIpHeader(p).reservedFlag; },
     1},
    {"TotalLengthIsRaw",
     {{2, 0x05}, {3, 0xDC}},
     [](const char* p) { return (long long)DecodeIpHeader(p).totalLength; },
     Raw16(0x05, 0xDC)},
    {"IdentificationIsRaw",
     {{4, 0x12}, {5, 0x34}},
     [](const char* p) { return (long long)DecodeIpHeader(p).identification; },
     Raw16(0x12, 0x34)},
    {"TimeToLive",
     {{8, 0xFF}},
     [](const char* p) { return (long long)DecodeIpHeader(p).timeToLive; },
     255},
    {"Protocol",
     {{9, 17}},
     [](const char* p) { return (long long)DecodeIpHeader(p).protocol; },
     17},
    {"IpChecksumIsRaw",
     {{10, 0xAB}, {11, 0xCD}},
     [](const char* p) { return (long long)DecodeIpHeader(p).checksum; },
     Raw16(0xAB, 0xCD)},

    {"TcpDataOffsetOf5018",
     {{12, 0x50}, {13, 0x18}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).dataOffset; },
     5},
    {"TcpReservedOf5018",
     {{12, 0x50}, {13, 0x18}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).reserved; },
     0},
    {"TcpAckOf5018",
     {{12, 0x50}, {13, 0x18}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).acknowledge; },
     1},
    {"TcpPushOf5018",
     {{12, 0x50}, {13, 0x18}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).push; },
     1},
    {"TcpOtherFlagsOf5018",
     {{12, 0x50}, {13, 0x18}},
     [](const char* p) {
         const TcpHeaderInfo t = DecodeTcpHeader(p);
         return (long long)(t.urgent + t.reset + t.synchronize + t.finish);
     },
     0},
    {"TcpReservedOf5FC2",
     {{12, 0x5F}, {13, 0xC2}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).reserved; },
     63},
    {"TcpSynOf5FC2",
     {{12, 0x5F}, {13, 0xC2}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).synchronize; },
     1},
    {"TcpAckOf5FC2",
     {{12, 0x5F}, {13, 0xC2}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).acknowledge; },
     0},
    {"TcpUrgentFinResetOf2D",
     {{13, 0x25}},
     [](const char* p) {
         const TcpHeaderInfo t = DecodeTcpHeader(p);
         return (long long)(t.urgent * 4 + t.reset * 2 + t.finish);
     },
     7},
    {"TcpSourcePort4E20",
     {{0, 0x4E}, {1, 0x20}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).sourcePort; },
     20000},
    {"TcpDestinationPortFFFF",
     {{2, 0xFF}, {3, 0xFF}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).destinationPort; },
     65535},
    {"TcpSequenceIsRaw",
     {{4, 0x01}, {5, 0x02}, {6, 0x03}, {7, 0x04}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).sequenceNumber; },
     std::endian::native == std::endian::little ? 0x04030201 : 0x01020304},
    {"TcpWindowIsRaw",
     {{14, 0xFA}, {15, 0xF0}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).window; },
     Raw16(0xFA, 0xF0)},
    {"TcpUrgentPointerIsRaw",
     {{18, 0x00}, {19, 0x01}},
     [](const char* p) { return (long long)DecodeTcpHeader(p).urgentPointer; },
     Raw16(0x00, 0x01)},

    {"UdpSourcePort4E20",
     {{0, 0x4E}, {1, 0x20}},
     [](const char* p) { return (long long)DecodeUdpHeader(p).sourcePort; },
     20000},
    {"UdpDestinationPort4E20",
     {{2, 0x4E}, {3, 0x20}},
     [](const char* p) { return (long long)DecodeUdpHeader(p).destinationPort; },
     20000},
    {"UdpLengthIsRaw",
     {{4, 0x00}, {5, 0x1C}},
     [](const char* p) { return (long long)DecodeUdpHeader(p).length; },
     Raw16(0x00, 0x1C)},
    {"UdpChecksumIsRaw",
     {{6, 0xBE}, {7, 0xEF}},
     [](const char* p) { return (long long)DecodeUdpHeader(p).checksum; },
     Raw16(0xBE, 0xEF)},
};

class DecoderFields : public ::testing::TestWithParam<FieldRow> {};

TEST_P(DecoderFields, ReadsFieldFromBytes) {
    const FieldRow& row = GetParam();
    char header[20] = {};
    for (const auto& [offset, value] : row.bytes)
        header[offset] = static_cast<char>(value);
    EXPECT_EQ(row.field(header), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns, DecoderFields, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

struct AddressRow {
    std::string name;
    uint8_t source[4];
    uint8_t destination[4];
    const char* sourceText;
    const char* destinationText;
};

const AddressRow kAddressRows[] = {
    {"Plain", {10, 0, 0, 1}, {198, 18, 0, 2}, "10.0.0.1", "198.18.0.2"},
    {"LongestText", {255, 255, 255, 255}, {0, 0, 0, 0}, "255.255.255.255", "0.0.0.0"},
    {"NoLeadingZeros", {1, 20, 100, 9}, {127, 0, 0, 1}, "1.20.100.9", "127.0.0.1"},
};

class DecoderAddresses : public ::testing::TestWithParam<AddressRow> {};

TEST_P(DecoderAddresses, WritesDottedDecimal) {
    const AddressRow& row = GetParam();
    char header[20] = {};
    std::memcpy(header + 12, row.source, 4);
    std::memcpy(header + 16, row.destination, 4);
    const IpHeaderInfo info = DecodeIpHeader(header);
    EXPECT_STREQ(info.sourceAddress, row.sourceText);
    EXPECT_STREQ(info.destinationAddress, row.destinationText);
}

INSTANTIATE_TEST_SUITE_P(Texts, DecoderAddresses, ::testing::ValuesIn(kAddressRows),
                         [](const auto& info) { return info.param.name; });

TEST(DecoderAddresses, SameTextAsInetNtoa) {
    std::mt19937 random(7);
    char header[20] = {};
    for (int i = 0; i < 2000; ++i) {
        in_addr address{};
        address.s_addr = random();
        std::memcpy(header + 12, &address, 4);
        EXPECT_STREQ(DecodeIpHeader(header).sourceAddress, inet_ntoa(address));
    }
}

TEST(DecoderViews, TcpAndUdpFindTheSamePorts) {
    const unsigned char bytes[20] = {0xC3, 0x50, 0x4E, 0x20, 1, 2, 3, 4};
    const char* header = reinterpret_cast<const char*>(bytes);
    const TcpHeaderInfo tcp = DecodeTcpHeader(header);
    const UdpHeaderInfo udp = DecodeUdpHeader(header);
    EXPECT_EQ(tcp.sourcePort, 50000);
    EXPECT_EQ(udp.sourcePort, 50000);
    EXPECT_EQ(tcp.destinationPort, 20000);
    EXPECT_EQ(udp.destinationPort, 20000);
}

}  // namespace
