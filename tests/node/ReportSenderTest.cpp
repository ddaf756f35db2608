#include "ReportSender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = ReportSender::Clock;

constexpr auto kPeriod = 200ms;
constexpr auto kSpacing = kPeriod / ReportSender::kCopiesPerPeriod;
// Far beyond any delay of a busy machine; only waited for in full when a
// test fails.
constexpr auto kPatience = 10s;

DeliveryReporter::Outgoing ReportTo(const std::string& address, uint8_t mark) {
    return {
        {0xFF, 'N', 'D', 'R', 2, 4, 1, 0, 1, 0, 0, 0, mark, 0, 0, 0, 0, 0, 0, 0}, address, 20000};
}

// What the sender sent, and when; can hold the sender inside a send.
class Wire {
  public:
    struct Sent {
        Clock::time_point at;
        std::string address;
        uint8_t mark;
    };

    ReportSender::Send Sender() {
        return [this](const DeliveryReporter::Outgoing& report) {
            std::unique_lock hold(lock);
            sent.push_back({Clock::now(), report.address, report.datagram[12]});
            changed.notify_all();
            changed.wait(hold, [this] { return !holding; });
        };
    }
    // Waits until `count` copies went out in all; false if they did not.
    bool AwaitCount(size_t count) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, kPatience, [&] { return sent.size() >= count; });
    }
    std::vector<Sent> All() {
        std::lock_guard hold(lock);
        return sent;
    }
    std::vector<Sent> To(const std::string& address) {
        std::vector<Sent> matching;
        for (const Sent& one : All())
            if (one.address == address)
                matching.push_back(one);
        return matching;
    }
    void Hold(bool on) {
        {
            std::lock_guard hold(lock);
            holding = on;
        }
        changed.notify_all();
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Sent> sent;
    bool holding = false;
};

TEST(NodeReportSenderTest, EachReportGoesOutFourTimesSpreadOverThePeriod) {
    Wire wire;
    ReportSender sender(wire.Sender());
    sender.Start(kPeriod);
    const auto posted = Clock::now();
    sender.Post(0, ReportTo("198.18.0.2", 1));
    ASSERT_TRUE(wire.AwaitCount(4));
    std::this_thread::sleep_for(2 * kPeriod);

    const auto sent = wire.All();
    ASSERT_EQ(sent.size(), 4u) << "copies of one report";
    for (const auto& one : sent) {
        EXPECT_EQ(one.address, "198.18.0.2");
        EXPECT_EQ(one.mark, 1);
    }
    // Never earlier than due: copy k at least k spacings after the post.
    for (size_t k = 1; k < sent.size(); ++k)
        EXPECT_GE(sent[k].at - posted, k * kSpacing) << "copy " << k;
}

TEST(NodeReportSenderTest, ANewReportReplacesTheCopiesOfTheOldOne) {
    Wire wire;
    ReportSender sender(wire.Sender());
    sender.Start(kPeriod);
    sender.Post(0, ReportTo("198.18.0.2", 1));
    ASSERT_TRUE(wire.AwaitCount(1));
    sender.Post(0, ReportTo("198.18.0.2", 2));
    ASSERT_TRUE(wire.AwaitCount(5));
    std::this_thread::sleep_for(2 * kPeriod);

    int older = 0;
    int newer = 0;
    for (const auto& one : wire.All())
        (one.mark == 1 ? older : newer) += 1;
    EXPECT_GE(older, 1);
    EXPECT_LT(older, 4);
    EXPECT_EQ(newer, 4);
}

TEST(NodeReportSenderTest, EachSlotHasItsOwnCopies) {
    Wire wire;
    ReportSender sender(wire.Sender());
    sender.Start(kPeriod);
    sender.Post(0, ReportTo("198.18.0.2", 1));
    sender.Post(1, ReportTo("198.18.0.3", 2));
    ASSERT_TRUE(wire.AwaitCount(8));
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(wire.To("198.18.0.2").size(), 4u);
    EXPECT_EQ(wire.To("198.18.0.3").size(), 4u);
}

struct CancelRow {
    const char* name;
    bool all;
};

class NodeReportSenderCancel : public ::testing::TestWithParam<CancelRow> {};

TEST_P(NodeReportSenderCancel, NoCopyFollowsACancel) {
    Wire wire;
    ReportSender sender(wire.Sender());
    sender.Start(kPeriod);
    sender.Post(0, ReportTo("198.18.0.2", 1));
    sender.Post(1, ReportTo("198.18.0.3", 2));
    ASSERT_TRUE(wire.AwaitCount(2));
    if (GetParam().all)
        sender.CancelAll();
    else
        sender.Cancel(0);
    const size_t toA = wire.To("198.18.0.2").size();
    const size_t toB = wire.To("198.18.0.3").size();
    if (!GetParam().all) {
        ASSERT_TRUE(wire.AwaitCount(toA + 4));
    }
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(wire.To("198.18.0.2").size(), toA);
    EXPECT_EQ(wire.To("198.18.0.3").size(), GetParam().all ? toB : 4u);
}

INSTANTIATE_TEST_SUITE_P(Cancels, NodeReportSenderCancel,
                         ::testing::Values(CancelRow{"oneSlot", false},
                                           CancelRow{"everySlot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeReportSenderTest, PostingNeverWaitsForASendButCancellingDoes) {
    Wire wire;
    ReportSender sender(wire.Sender());
    sender.Start(kPeriod);
    wire.Hold(true);
    sender.Post(0, ReportTo("198.18.0.2", 1));
    ASSERT_TRUE(wire.AwaitCount(1));  // the sender is now inside that send

    // The meter's thread hands the next report over at once.
    auto post = std::async(std::launch::async, [&] { sender.Post(1, ReportTo("198.18.0.3", 2)); });
    EXPECT_EQ(post.wait_for(kPatience), std::future_status::ready);

    // A cancel waits for the send under way, which may carry its report.
    auto cancel = std::async(std::launch::async, [&] { sender.Cancel(0); });
    EXPECT_EQ(cancel.wait_for(100ms), std::future_status::timeout);
    wire.Hold(false);
    EXPECT_EQ(cancel.wait_for(kPatience), std::future_status::ready);
}

TEST(NodeReportSenderTest, NothingGoesOutOnceStoppedOrBeforeStarted) {
    Wire wire;
    ReportSender sender(wire.Sender());
    sender.Post(0, ReportTo("198.18.0.2", 1));
    sender.Start(kPeriod);
    sender.Post(1, ReportTo("198.18.0.3", 2));
    ASSERT_TRUE(wire.AwaitCount(1));
    sender.Stop();
    const size_t sent = wire.All().size();
    sender.Post(1, ReportTo("198.18.0.3", 3));
    std::this_thread::sleep_for(2 * kPeriod);
    EXPECT_EQ(wire.All().size(), sent);
    EXPECT_TRUE(wire.To("198.18.0.2").empty());

    // A second hosting sends again.
    sender.Start(kPeriod);
    sender.Post(0, ReportTo("198.18.0.2", 4));
    EXPECT_TRUE(wire.AwaitCount(sent + 4));
}

}  // namespace
