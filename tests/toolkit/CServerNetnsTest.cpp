#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "NetnsPair.h"
#include "toolkit/CServer.h"

namespace {

using testsupport::EnterNamespace;
using testsupport::NetnsPair;

// Ends the process with a message when the guarded call does not return in
// time, so that a hanging stop fails visibly instead of at the suite timeout.
class Watchdog {
  public:
    explicit Watchdog(const char* what)
        : guard([this, what] {
              std::unique_lock lock(mutex);
              if (!finished.wait_for(lock, std::chrono::seconds(10), [this] { return done; })) {
                  std::fprintf(stderr, "%s did not return\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        guard.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread guard;
};

class CServerNetnsTest : public NetnsPairTest {};

TEST_F(CServerNetnsTest, StopReturnsWhenLoopbackIsDown) {
    constexpr uint16_t kPort = 20000;
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip link set lo down"), 0);

    std::unique_ptr<Socket> driver;
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        driver = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
    }

    CServer server;
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        ASSERT_TRUE(server.Start(10, kPort));
        // No connection over the loopback address can wake the accept here.
        // (Its SYNs go unanswered; the send timeout also bounds the connect.)
        Socket loopbackProbe(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(loopbackProbe.SetSendTimeout(300));
        EXPECT_FALSE(loopbackProbe.Connect("127.0.0.1", kPort));
    }
    ASSERT_TRUE(driver->Connect(NetnsPair::kNodeAddress, kPort));
    char marker = 'D';
    ASSERT_EQ(driver->Send(&marker, 1), 1);
    for (int i = 0; i < 500 && server.CountClients() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.CountClients(), 1);
    EXPECT_EQ(server.GetClientAddress(0), NetnsPair::kDriverAddress);

    {
        Watchdog watchdog("CServer::Stop");
        server.Stop();
    }
    EXPECT_FALSE(server.IsStarted());
    EXPECT_FALSE(server.HoldsThread());
    char buffer[16];
    EXPECT_LE(driver->Receive(buffer, sizeof(buffer)), 0);
}

}  // namespace
