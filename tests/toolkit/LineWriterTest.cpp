// The line writer against readers that keep up, stall or go away. A stalled
// reader is a pipe filled to the brim that nobody reads, as a terminal paused
// with Ctrl-S: the posting threads must go on at their own pace.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/LineWriter.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// A pipe whose read end the test reads; optionally filled up first, so that
// any write blocks until the test reads.
class TestPipe {
  public:
    explicit TestPipe(bool filled) {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        if (!filled)
            return;
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(512, '.');
        ssize_t count;
        while ((count = ::write(ends[1], chunk.data(), chunk.size())) > 0)
            filler += static_cast<size_t>(count);
        ::fcntl(ends[1], F_SETFL, 0);
    }
    ~TestPipe() {
        CloseWriteEnd();
        CloseReadEnd();
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    bool Ok() const { return ends[0] >= 0; }
    int WriteEnd() const { return ends[1]; }
    size_t Filler() const { return filler; }
    void CloseWriteEnd() { Close(ends[1]); }
    void CloseReadEnd() { Close(ends[0]); }
    // Everything until every writer closed its end.
    std::string ReadToEnd() {
        std::string text;
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(ends[0], buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(count));
        return text;
    }

  private:
    static void Close(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int ends[2] = {-1, -1};
    size_t filler = 0;
};

// Destroys the writer (which writes what waits) while a reader empties the
// pipe; what came out after the filler, as lines.
std::vector<std::string> DrainedLines(std::unique_ptr<LineWriter> writer, TestPipe& pipe) {
    auto reader = std::async(std::launch::async, [&pipe] { return pipe.ReadToEnd(); });
    writer.reset();
    pipe.CloseWriteEnd();
    const std::string text = reader.get();
    std::vector<std::string> lines;
    std::istringstream stream(text.substr(std::min(pipe.Filler(), text.size())));
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string Period(int number) {
    return "period " + std::to_string(number);
}

TEST(LineWriterTest, AStalledReaderNeverHoldsUpThePostingThread) {
    TestPipe pipe(true);
    ASSERT_TRUE(pipe.Ok());
    ASSERT_GT(pipe.Filler(), 0u);
    constexpr size_t kCapacity = 4;
    constexpr int kPeriods = 50;
    auto writer = std::make_unique<LineWriter>(pipe.WriteEnd(), kCapacity);

    // A meter's thread reporting one line per period: every post returns
    // although nothing is read.
    auto meter = std::async(std::launch::async, [&] {
        for (int period = 0; period < kPeriods; ++period)
            writer->Post(Period(period));
    });
    ASSERT_EQ(meter.wait_for(kPatience), std::future_status::ready)
        << "a post waited for the reader";
    writer->Post("closing table", LineWriter::WhenFull::Keep);
    const uint64_t leftOut = writer->LeftOut();

    // Periods in their order, at most as many as could wait plus the one
    // the writer holds; a note in place of each run of left-out periods,
    // telling how many; the kept line last.
    const std::vector<std::string> lines = DrainedLines(std::move(writer), pipe);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closing table");
    int nextPeriod = 0;
    size_t periodsWritten = 0;
    uint64_t noted = 0;
    for (size_t index = 0; index + 1 < lines.size(); ++index) {
        const std::string& line = lines[index];
        unsigned long long count = 0;
        int period = -1;
        if (std::sscanf(line.c_str(), "period %d", &period) == 1) {
            EXPECT_EQ(period, nextPeriod) << "a gap without a note before " << line;
            nextPeriod = period + 1;
            ++periodsWritten;
        } else {
            ASSERT_EQ(std::sscanf(line.c_str(), "(%llu lines left out: ", &count), 1) << line;
            EXPECT_EQ(line, "(" + std::to_string(count) +
                                " lines left out: the output was not being read)");
            nextPeriod += static_cast<int>(count);
            noted += count;
        }
    }
    EXPECT_EQ(nextPeriod, kPeriods);
    EXPECT_LE(periodsWritten, kCapacity + 1) << "more waited than the bound";
    EXPECT_EQ(noted, leftOut);
    EXPECT_EQ(leftOut + periodsWritten, static_cast<uint64_t>(kPeriods));
}

TEST(LineWriterTest, LinesFromManyThreadsComeWholeAndInTheirOrder) {
    TestPipe pipe(false);
    ASSERT_TRUE(pipe.Ok());
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;  // fewer than wait at most: none is left out
    auto writer = std::make_unique<LineWriter>(pipe.WriteEnd());
    auto reader = std::async(std::launch::async, [&pipe] { return pipe.ReadToEnd(); });
    {
        std::vector<std::thread> posters;
        for (int thread = 0; thread < kThreads; ++thread) {
            posters.emplace_back([&writer, thread] {
                for (int line = 0; line < kLinesEach; ++line)
                    writer->Post("thread " + std::to_string(thread) + " line " +
                                 std::to_string(line) + std::string(100, '-'));
            });
        }
        for (std::thread& poster : posters)
            poster.join();
    }
    writer->Flush();
    EXPECT_EQ(writer->LeftOut(), 0u);
    writer.reset();
    pipe.CloseWriteEnd();

    std::istringstream stream(reader.get());
    std::map<int, int> nextOf;
    int count = 0;
    for (std::string line; std::getline(stream, line); ++count) {
        int thread = -1, number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &number), 2) << line;
        EXPECT_EQ(number, nextOf[thread]++) << "out of order: " << line;
        EXPECT_EQ(line.size() - line.find('-'), 100u) << "not whole: " << line;
    }
    EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST(LineWriterTest, ALineLargerThanThePipeIsWrittenWhole) {
    TestPipe pipe(false);
    ASSERT_TRUE(pipe.Ok());
    std::string table;
    for (int row = 0; row < 20000; ++row)
        table += "row " + std::to_string(row) + (row + 1 < 20000 ? "\n" : "");
    auto writer = std::make_unique<LineWriter>(pipe.WriteEnd());
    writer->Post(table, LineWriter::WhenFull::Keep);
    auto reader = std::async(std::launch::async, [&pipe] { return pipe.ReadToEnd(); });
    writer.reset();
    pipe.CloseWriteEnd();
    EXPECT_EQ(reader.get(), table + "\n");
}

// The reader went away (`| head -n 1`): writing ends without a signal, and
// posting, flushing and the end of the writer still return.
TEST(LineWriterTest, AReaderThatWentAwayEndsTheWritingOnly) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    {
        TestPipe pipe(false);
        ASSERT_TRUE(pipe.Ok());
        pipe.CloseReadEnd();
        LineWriter writer(pipe.WriteEnd());
        EXPECT_FALSE(writer.ReaderGone());
        writer.Post("first");
        writer.Flush();
        EXPECT_TRUE(writer.ReaderGone());
        for (int line = 0; line < 3 * static_cast<int>(LineWriter::kDefaultCapacity); ++line)
            writer.Post(Period(line));
        writer.Post("closing table", LineWriter::WhenFull::Keep);
        writer.Flush();
        EXPECT_EQ(writer.LeftOut(), 0u) << "nothing waits once the reader is gone";
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
