// Two node services in one process, each hosting on its own port of a test
// namespace's loopback: each endpoint's callbacks reach the service that
// made it, so each serves its own driver.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NodeNamespaceTest.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "protocol/TestProtocol.h"

namespace {

constexpr const char* kNodeAddress = "127.0.0.1";

class NodeTwoServicesTest : public NodeNamespaceTest {
  protected:
    NodeTwoServicesTest() : NodeNamespaceTest(kNodeAddress) {}
};

bool TellLength(peers::TcpConnection& driver, uint16_t seconds) {
    const auto length = MakeLengthMessage(seconds);
    return driver.Send(std::vector<uint8_t>(length.begin(), length.end()));
}

bool WaitForLength(const NodeService& service, uint16_t seconds) {
    for (int tries = 0; tries < 500 && service.TestSeconds() != seconds; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service.TestSeconds() == seconds;
}

TEST_F(NodeTwoServicesTest, EachServesItsOwnDrivers) {
    QuietNodeObserver firstObserver, secondObserver;
    NodeService first(firstObserver), second(secondObserver);
    const uint16_t secondPort = peers::FreePort(kNodeAddress);
    ASSERT_NE(secondPort, port);
    ASSERT_TRUE(first.Host(kNodeAddress, port));
    ASSERT_TRUE(second.Host(kNodeAddress, secondPort));

    peers::TcpConnection toFirst, toSecond;
    ASSERT_TRUE(toFirst.Connect(kNodeAddress, port, "127.0.0.2"));
    ASSERT_TRUE(toSecond.Connect(kNodeAddress, secondPort, "127.0.0.3"));
    ASSERT_TRUE(TellLength(toFirst, 17));
    ASSERT_TRUE(TellLength(toSecond, 42));
    EXPECT_TRUE(WaitForLength(first, 17)) << "the first service has " << first.TestSeconds();
    EXPECT_TRUE(WaitForLength(second, 42)) << "the second service has " << second.TestSeconds();
    EXPECT_TRUE(first.IsConnectedDriver("127.0.0.2"));
    EXPECT_FALSE(first.IsConnectedDriver("127.0.0.3"));
    EXPECT_TRUE(second.IsConnectedDriver("127.0.0.3"));

    // Each answers its own driver's test message.
    ASSERT_TRUE(toSecond.Send({TcpUpload}));
    std::vector<uint8_t> echo;
    ASSERT_EQ(toSecond.Receive(echo, 3000, 1), 1);
    EXPECT_EQ(echo[0], TcpUpload);

    first.Stop();
    second.Stop();
    first.WaitUntilStopped();
    second.WaitUntilStopped();
}

}  // namespace
