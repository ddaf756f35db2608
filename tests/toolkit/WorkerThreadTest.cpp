#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "LoopbackHelpers.h"
#include "toolkit/WorkerThread.h"

namespace {

// Polls `running` like the meter and the generator do; counts its runs and
// the most threads that were ever inside Run() at once.
class PollingWorker : public WorkerThread {
  public:
    ~PollingWorker() override { Stop(false); }

    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<bool> entered{false};
    // Runs once on the worker's own thread, then the loop polls.
    std::function<void(PollingWorker&)> body;
    std::atomic<bool> bodyCompleted{false};

  protected:
    uint32_t Run() override {
        ++runs;
        const int now = ++inside;
        int seen = mostInside.load();
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        entered = true;
        if (body) {
            body(*this);
            bodyCompleted = true;
        }
        while (IsRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
        return 0;
    }
};

TEST(WorkerThreadTest, StopOfNeverStartedWorkerDoesNothing) {
    PollingWorker worker;
    worker.Stop(false);
    worker.Stop(true);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_FALSE(worker.HoldsThread());
    EXPECT_EQ(worker.runs, 0);
}

TEST(WorkerThreadTest, WaitingStopReturnsAfterRunSawTheClearedFlag) {
    PollingWorker worker;
    ASSERT_TRUE(worker.Start());
    EXPECT_TRUE(worker.IsRunning());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.entered.load(); }));
    worker.Stop(false);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_FALSE(worker.HoldsThread());
    EXPECT_EQ(worker.inside, 0);
}

TEST(WorkerThreadTest, StartOverRunningThreadEndsItFirst) {
    PollingWorker worker;
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.entered.load(); }));
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.runs == 2; }));
    EXPECT_EQ(worker.mostInside, 1);
    EXPECT_TRUE(worker.IsRunning());
    worker.Stop(true);
    EXPECT_EQ(worker.inside, 0);
}

TEST(WorkerThreadTest, StopFromOwnThreadReturnsAndTheCallbackCompletes) {
    PollingWorker worker;
    worker.body = [](PollingWorker& self) {
        self.Stop(true);  // must neither wait for nor end its own thread
    };
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.bodyCompleted.load(); }));
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.inside == 0; }));
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_TRUE(worker.HoldsThread());  // joined by the next Start or the destructor
}

TEST(WorkerThreadTest, RestartAfterSelfEndedWorker) {
    PollingWorker worker;
    worker.body = [](PollingWorker& self) { self.Stop(false); };
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.inside == 0 && worker.runs == 1; }));

    worker.body = nullptr;
    worker.entered = false;
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.entered.load(); }));
    EXPECT_EQ(worker.runs, 2);
    EXPECT_TRUE(worker.IsRunning());
    worker.Stop(false);
    EXPECT_FALSE(worker.HoldsThread());
}

TEST(WorkerThreadTest, ForcedStopOfFinishedRunOnlyReleasesTheThread) {
    class OneShot : public WorkerThread {
      public:
        ~OneShot() override { Stop(false); }
        std::atomic<bool> done{false};

      protected:
        uint32_t Run() override {
            done = true;
            return 0;
        }
    } worker;
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(loopback::WaitUntil([&] { return worker.done.load(); }));
    EXPECT_TRUE(worker.IsRunning());  // Run returning does not clear it
    worker.Stop(true);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_FALSE(worker.HoldsThread());
}

}  // namespace
