/*
 * Runs a scripted node in one network namespace and plays its driver from another, over links
 * shaped to 100 Mbit/s. A TCP stream carries the commands and their one-byte echoes, while UDP
 * load comes back to a separate datagram socket. The order is fixed: the test length goes first,
 * then the UDP download, the TCP download and the stop, and the node's own record of those
 * messages is compared at the end.
 */
#include "ScriptedNode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../protocol/TestPeers.h"
#include "RoutedNetns.h"
#include "protocol/DeliveryReport.h"
#include "protocol/TestProtocol.h"

namespace {

using peers::Fd;
using testsupport::EnterNamespace;
using testsupport::RoutedNetns;
using testsupport::ScriptedNode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;

// Bytes that arrive on `fd` within `wait`, in one receive; empty when none.
std::vector<char> ReceiveOne(int fd, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    // A timeout and a poll error both give an empty vector, so a caller can't tell them from a
    // closed stream.
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
        return {};
    char buffer[4096];
    const ssize_t length = ::recv(fd, buffer, sizeof(buffer), 0);
    return length > 0 ? std::vector<char>(buffer, buffer + length) : std::vector<char>{};
}

TEST_F(RoutedNetnsTest, ScriptedNodeEchoesSendsLoadAndNeverReports) {
    ASSERT_TRUE(net->Shape("100mbit", "100mbit")) << net->Error();
    ScriptedNode node(net->NodeNs(), RoutedNetns::kNodeAddress, kPort);
    ASSERT_TRUE(node.Ok());

    int stream = -1;
    int datagrams = -1;
    {
        // A socket belongs to the namespace its thread is in when it is created. Both sockets
        // therefore stay in the driver's namespace after this scope ends, and the bind and connect
        // below still act there.
        EnterNamespace inDriver(net->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    Fd streamFd(stream), datagramFd(datagrams);
    const sockaddr_in local = peers::MakeAddress(RoutedNetns::kDriverAddress, kPort);
    ASSERT_EQ(::bind(datagrams, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    const sockaddr_in remote = peers::MakeAddress(RoutedNetns::kNodeAddress, kPort);
    ASSERT_EQ(::connect(stream, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)), 0);

    const auto length = MakeLengthMessage(2);
    ASSERT_EQ(::send(stream, length.data(), length.size(), 0), 3);
    std::this_thread::sleep_for(50ms);

    // UDP download: the echo, then 1000-byte datagrams for the length plus
    // one second, and not one report among them.
    const char udpDownload = UdpDownload;
    ASSERT_EQ(::send(stream, &udpDownload, 1, 0), 1);
    ASSERT_EQ(ReceiveOne(stream, 2000ms), std::vector<char>{udpDownload});
    const auto echoed = Clock::now();
    int loads = 0;
    int others = 0;
    auto last = echoed;
    // The window of 4.5 s is longer than the 3.5 s allowed below, so load that runs on too long is
    // seen here and not cut off by the loop.
    while (Clock::now() - echoed < 4500ms) {
        const auto datagram = ReceiveOne(datagrams, 100ms);
        if (datagram.empty())
            continue;
        last = Clock::now();
        if (static_cast<int>(datagram.size()) == kPayloadSize)
            ++loads;
        else
            ++others;
    }
    // At 100 Mbit/s about 12,500 datagrams of 1000 bytes fit into a second, so 1000 over three
    // seconds is a loose floor that a slow machine still reaches.
    EXPECT_GT(loads, 1000);
    EXPECT_EQ(others, 0) << "a node without reports sends nothing but load";
    EXPECT_GT(last - echoed, 2500ms);
    EXPECT_LT(last - echoed, 3500ms) << "load ends one second after the test length";

    // TCP download: the echo alone in its receive, then load on the stream.
    const char tcpDownload = TcpDownload;
    ASSERT_EQ(::send(stream, &tcpDownload, 1, 0), 1);
    EXPECT_EQ(ReceiveOne(stream, 2000ms), std::vector<char>{tcpDownload});
    EXPECT_FALSE(ReceiveOne(stream, 2000ms).empty());

    // A stop ends the load and closes the connection.
    const char stop = kStopMessage;
    ASSERT_EQ(::send(stream, &stop, 1, 0), 1);
    const auto stopped = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - stopped < 3s) {
        pollfd ready{stream, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1)
            continue;
        char sink[65536];
        // Load already queued on the stream has to be drained before the end shows, so only a
        // receive of 0 counts as closed.
        closed = ::recv(stream, sink, sizeof(sink), 0) == 0;
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(node.Messages(), (std::vector<int>{kLengthMessageTag, UdpDownload, TcpDownload, 0}));
    EXPECT_EQ(node.TestSeconds(), 2);
}

}  // namespace
