#include "protocol/ControlMessageReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Sender = ControlMessageReader::Sender;

std::vector<ControlMessage> Read(Sender sender, const Bytes& block) {
    const ControlMessageReader reader(sender);
    return reader.Read(reinterpret_cast<const char*>(block.data()), static_cast<int>(block.size()));
}

// Load as a generator writes it: bytes spread over the whole load range.
Bytes Load(size_t size, uint32_t seed = 7) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(kFirstLoadByte, kLastLoadByte);
    Bytes load(size);
    for (uint8_t& value : load)
        value = static_cast<uint8_t>(byte(random));
    return load;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

ControlMessage Tag(uint8_t tag) {
    return {tag, 0};
}
ControlMessage Length(uint16_t seconds) {
    return {kLengthMessageTag, seconds};
}

struct BlockRow {
    const char* name;
    Sender sender;
    Bytes block;
    std::vector<ControlMessage> messages;
};

void PrintTo(const BlockRow& row, std::ostream* out) {
    *out << row.name;
}

class ControlMessageBlockTest : public ::testing::TestWithParam<BlockRow> {};

TEST_P(ControlMessageBlockTest, GivesExactlyTheMessagesInTheBlock) {
    const std::vector<ControlMessage> messages = Read(GetParam().sender, GetParam().block);
    ASSERT_EQ(messages.size(), GetParam().messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].tag, GetParam().messages[i].tag) << i;
        EXPECT_EQ(messages[i].testSeconds, GetParam().messages[i].testSeconds) << i;
    }
}

// A peer's load whose bytes cover every value from 1 to 254, with test ids
// and a stop among them.
const Bytes kAnyValueLoad = {0x5a, 3, 0x10, 1, 200, 0, 0x6c, 7, 0x11, 2};

INSTANTIATE_TEST_SUITE_P(
    Blocks, ControlMessageBlockTest,
    ::testing::Values(
        BlockRow{"emptyReceive", Sender::Node, {}, {}},
        BlockRow{"stopAlone", Sender::Node, {kStopMessage}, {Tag(kStopMessage)}},
        BlockRow{"echoAlone", Sender::Node, {TcpDownload}, {Tag(TcpDownload)}},
        BlockRow{"loadOnly", Sender::Node, Load(64000), {}},
        BlockRow{"everyLoadByteValue",
                 Sender::Driver,
                 [] {
                     Bytes all;
                     for (int value = kFirstLoadByte; value <= kLastLoadByte; ++value)
                         all.push_back(static_cast<uint8_t>(value));
                     return all;
                 }(),
                 {}},
        BlockRow{"stopBehindLoad",
                 Sender::Node,
                 Join({Load(3000), {kStopMessage}}),
                 {Tag(kStopMessage)}},
        BlockRow{
            "echoBeforeLoad", Sender::Node, Join({{UdpDownload}, Load(999)}), {Tag(UdpDownload)}},
        BlockRow{"testIdBetweenLoad",
                 Sender::Driver,
                 Join({Load(13), {UdpUploadDownload}, Load(2000, 9)}),
                 {Tag(UdpUploadDownload)}},
        // 38600 s: both length bytes lie in the load range.
        BlockRow{"lengthOfLoadRangeBytesBehindLoad",
                 Sender::Driver,
                 Join({Load(1000), {kLengthMessageTag, 200, 150}, Load(5)}),
                 {Length(38600)}},
        BlockRow{"lengthOfZerosThenATest",
                 Sender::Driver,
                 {kLengthMessageTag, 0, 0, TcpUpload},
                 {Length(0), Tag(TcpUpload)}},
        BlockRow{"lengthAndTestGlued",
                 Sender::Driver,
                 Join({{kLengthMessageTag, 44, 1}, {TcpUpload}}),
                 {Length(300), Tag(TcpUpload)}},
        BlockRow{"lengthOneByteReadsZero", Sender::Driver, {kLengthMessageTag}, {Length(0)}},
        BlockRow{
            "lengthTwoBytesReadsTheLowByte", Sender::Driver, {kLengthMessageTag, 7}, {Length(7)}},
        BlockRow{"lengthLargest", Sender::Driver, {kLengthMessageTag, 255, 255}, {Length(65535)}},
        BlockRow{"lengthFromTheNodeIsNone", Sender::Node, {kLengthMessageTag, 30, 0}, {}},
        BlockRow{"anyValueLoad", Sender::Driver, kAnyValueLoad, {}},
        BlockRow{"anyValueLoadAmongLoadBytes",
                 Sender::Node,
                 Join({Load(100), kAnyValueLoad, Load(100), {kStopMessage}}),
                 {}},
        BlockRow{"byte7", Sender::Driver, {7}, {}},
        BlockRow{"byte127BehindAStop", Sender::Node, {kStopMessage, 127}, {}},
        BlockRow{"byte255AmongLoad", Sender::Driver, Join({Load(16), {255}, Load(16)}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stream as one side writes it, cut anywhere a TCP receive may cut it:
// load before and behind each message, and messages glued together.
struct Stream {
    Bytes bytes;
    std::vector<ControlMessage> messages;
    std::vector<size_t> wholeFrom;  // where a length message begins: no cut inside
};

Stream MakeStream(std::mt19937& random, Sender sender) {
    Stream stream;
    std::uniform_int_distribution<int> pieces(0, 4);
    std::uniform_int_distribution<size_t> loadSize(0, 3000);
    std::uniform_int_distribution<int> kind(0, sender == Sender::Driver ? 7 : 6);
    std::uniform_int_distribution<int> seconds(0, 65535);
    for (int piece = pieces(random); piece >= 0; --piece) {
        const Bytes load = Load(loadSize(random), random());
        stream.bytes.insert(stream.bytes.end(), load.begin(), load.end());
        if (piece == 0)
            break;
        const int message = kind(random);
        if (message == 7) {
            const auto length = static_cast<uint16_t>(seconds(random));
            const auto wire = MakeLengthMessage(length);
            stream.wholeFrom.push_back(stream.bytes.size());
            stream.bytes.insert(stream.bytes.end(), wire.begin(), wire.end());
            stream.messages.push_back(Length(length));
        } else {
            stream.bytes.push_back(static_cast<uint8_t>(message));
            stream.messages.push_back(Tag(static_cast<uint8_t>(message)));
        }
    }
    return stream;
}

// Where the receives end, each at most one of a few widths long, from a
// byte at a time to whole receive buffers; none inside a length message
// (its sender writes it whole, in one send of three bytes).
std::vector<size_t> Cuts(std::mt19937& random, const Stream& stream) {
    constexpr size_t kWidths[] = {1, 2, 3, 16, 1500, 128 * 1024};
    std::uniform_int_distribution<size_t> pick(0, std::size(kWidths) - 1);
    std::uniform_int_distribution<size_t> width(1, kWidths[pick(random)]);
    std::vector<size_t> cuts;
    size_t at = 0;
    while (at < stream.bytes.size()) {
        at = std::min(at + width(random), stream.bytes.size());
        for (const size_t from : stream.wholeFrom) {
            if (at > from && at < from + kLengthMessageSize)
                at = from + kLengthMessageSize;
        }
        cuts.push_back(at);
    }
    return cuts;
}

class ControlMessageSplitTest : public ::testing::TestWithParam<Sender> {};

TEST_P(ControlMessageSplitTest, AnySplitOfTheStreamGivesExactlyItsMessages) {
    const Sender sender = GetParam();
    const ControlMessageReader reader(sender);
    std::mt19937 random(sender == Sender::Driver ? 20240611 : 19700101);
    for (int round = 0; round < 400; ++round) {
        const Stream stream = MakeStream(random, sender);
        const std::vector<size_t> cuts = Cuts(random, stream);
        std::vector<ControlMessage> read;
        size_t from = 0;
        for (const size_t to : cuts) {
            const auto messages =
                reader.Read(reinterpret_cast<const char*>(stream.bytes.data() + from),
                            static_cast<int>(to - from));
            read.insert(read.end(), messages.begin(), messages.end());
            from = to;
        }
        ASSERT_EQ(read, stream.messages) << "round " << round << ", " << stream.bytes.size()
                                         << " bytes in " << cuts.size() << " receives";
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, ControlMessageSplitTest,
                         ::testing::Values(Sender::Driver, Sender::Node), [](const auto& info) {
                             return std::string(info.param == Sender::Driver ? "driver" : "node");
                         });

}  // namespace
