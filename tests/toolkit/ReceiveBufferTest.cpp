#include "toolkit/ReceiveBuffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/Socket.h"

namespace {

constexpr int kSize = 4096;

// Blocks written one at a time, each received before the next is written,
// so that every receive returns exactly one block.
struct BlockRow {
    std::string name;
    std::vector<int> blocks;
};

const BlockRow kBlockRows[] = {
    {"ShrinkingBlocks", {kSize, 1000, 3, 1}},
    {"GrowingBlocks", {1, 3, 1000, kSize}},
    {"ShortAfterLongAfterShort", {3, kSize, 1, kSize - 1, 2}},
    {"SameSizeAgain", {1000, 1000}},
};

class ReceiveBufferBlocks : public ::testing::TestWithParam<BlockRow> {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        writer = std::make_unique<Socket>(ends[0]);
        reader = std::make_unique<Socket>(ends[1]);
    }
    std::unique_ptr<Socket> writer;
    std::unique_ptr<Socket> reader;
};

TEST_P(ReceiveBufferBlocks, EachBlockIsFollowedByZeros) {
    ReceiveBuffer buffer(kSize);
    char fill = 'a';
    for (int length : GetParam().blocks) {
        SCOPED_TRACE("block of " + std::to_string(length));
        const std::string block(static_cast<size_t>(length), fill++);
        ASSERT_EQ(writer->Send(block.data(), length), length);
        ASSERT_EQ(buffer.Receive(*reader), length);
        EXPECT_EQ(std::string(buffer.Data(), static_cast<size_t>(length)), block);
        const char* tail = buffer.Data() + length;
        EXPECT_TRUE(std::all_of(tail, buffer.Data() + kSize, [](char c) { return c == 0; }));
    }
    // The end of the stream leaves nothing of the last block behind.
    writer.reset();
    EXPECT_EQ(buffer.Receive(*reader), 0);
    EXPECT_TRUE(std::all_of(buffer.Data(), buffer.Data() + kSize, [](char c) { return c == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Sequences, ReceiveBufferBlocks, ::testing::ValuesIn(kBlockRows),
                         [](const auto& info) { return info.param.name; });

TEST(ReceiveBuffer, LongerStreamIsReadInBufferSizedBlocks) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    Socket writer(ends[0]);
    Socket reader(ends[1]);
    const std::string stream(kSize + 10, 'x');
    ASSERT_EQ(writer.Send(stream.data(), static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    ReceiveBuffer buffer(kSize);
    EXPECT_EQ(buffer.Receive(reader), kSize);
    EXPECT_EQ(buffer.Receive(reader), 10);
    EXPECT_EQ(buffer.Data()[9], 'x');
    EXPECT_TRUE(
        std::all_of(buffer.Data() + 10, buffer.Data() + kSize, [](char c) { return c == 0; }));
}

TEST(ReceiveBuffer, FailedReceiveLeavesTheBufferZero) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    Socket writer(ends[0]);
    Socket reader(ends[1]);
    ASSERT_EQ(writer.Send("abc", 3), 3);
    ReceiveBuffer buffer(kSize);
    ASSERT_EQ(buffer.Receive(reader), 3);
    reader.Close();  // the descriptor is gone: recv fails
    EXPECT_EQ(buffer.Receive(reader), -1);
    EXPECT_TRUE(std::all_of(buffer.Data(), buffer.Data() + kSize, [](char c) { return c == 0; }));
}

}  // namespace
