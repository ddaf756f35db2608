// Series beside other traffic: Velthar and Morquin as processes without
// windows in their namespaces, the driver's host sending 30 Mbit/s of UDP
// from another of its addresses to another host through the same
// 100 Mbit/s egress the tests use. The tests' figures must be their own
// flows' alone: test 4 shows no loss the path did not have, and test 1's
// upload is what its own flow carried, by the node's interface, which only
// the test's datagrams reach (the other traffic ends at the router).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../protocol/TestPeers.h"
#include "CounterTrace.h"
#include "ProcessPathTest.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::CounterTrace;
using testsupport::EnterNamespace;
using testsupport::RoutedNetns;

constexpr int kSeconds = 3;
constexpr int kSeriesTimeoutMs = 90000;
constexpr const char* kOtherAddress = "198.18.1.12";  // the driver's host
constexpr uint16_t kOtherPort = 9;                    // dropped at the router
// 30 Mbit/s: 1250-byte datagrams, 3 every millisecond.
constexpr int kOtherDatagramBytes = 1250;
constexpr int kOtherPerMs = 3;
// The largest datagram on the hop: segments go out at wire size.
constexpr double kLargestDatagram = 1500;

// The other traffic: a paced UDP flow from another address of the driver's
// host, until stopped.
class OtherSender {
  public:
    explicit OtherSender(const RoutedNetns& net) {
        EnterNamespace inDriver(net.DriverNs());
        socketFd = peers::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in from = peers::MakeAddress(kOtherAddress, 0);
        ok = inDriver.Ok() &&
             bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
        if (ok)
            thread = std::thread([this] { Send(); });
    }
    ~OtherSender() { Stop(); }
    void Stop() {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    bool Ok() const { return ok; }
    // What it sent, in Mbit/s over its whole run.
    double Mbps() const { return megabits / seconds; }

  private:
    void Send() {
        // Ahead of everything else on a busy machine: a flow that paused
        // would leave the tests a share of the egress that changes within
        // their seconds.
        sched_param realtime{};
        realtime.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        const std::vector<char> payload(kOtherDatagramBytes - 28, 'o');
        const sockaddr_in to = peers::MakeAddress(RoutedNetns::kRouterDriverSide, kOtherPort);
        const auto start = std::chrono::steady_clock::now();
        int64_t sent = 0;
        while (!stopping) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const int64_t due =
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() *
                kOtherPerMs;
            // Behind after a pause: at most a few milliseconds' worth at once.
            for (int burst = 0; sent < due && burst < 4 * kOtherPerMs; ++burst, ++sent) {
                sendto(socketFd.Get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            if (sent < due - 4 * kOtherPerMs)
                sent = due - 4 * kOtherPerMs;
            std::this_thread::sleep_for(500us);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        megabits = static_cast<double>(sent) * kOtherDatagramBytes * 8 / 1e6;
    }

    bool ok = false;
    peers::Fd socketFd;
    std::atomic<bool> stopping{false};
    std::thread thread;
    double megabits = 0, seconds = 1;
};

class OtherTrafficSeriesTest : public ProcessPathTest {
  protected:
    void SetUp() override {
        ProcessPathTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The driver's host sends through a 100 Mbit/s egress, in segments
        // of wire size, so that every counter below sees plain datagrams.
        Run(net->DriverNs(), "tc qdisc replace dev " + net->DriverIf() +
                                 " root tbf rate 100mbit burst 256kb latency 50ms");
        for (const auto& [ns, interface] : {std::pair{net->DriverNs(), net->DriverIf()},
                                            std::pair{net->NodeNs(), net->NodeIf()}}) {
            Run(ns, "ip link set dev " + interface + " gso_max_size 1514 gso_max_segs 1");
        }
        Run(net->DriverNs(),
            std::string("ip addr add ") + kOtherAddress + "/24 dev " + net->DriverIf());
        // The router takes the other traffic in silently: no port-unreachable
        // answers.
        ASSERT_EQ(testsupport::RunCommand(
                      "echo \"table ip other { chain in { type filter hook input priority 0; "
                      "udp dport " +
                      std::to_string(kOtherPort) + " drop; }; }\" | ip netns exec " +
                      net->RouterNs() + " nft -f -"),
                  0);
    }

    // Datagrams the hop from the driver's host to the router dropped after
    // the driver's capture saw them leave: the veth's transmit drops and the
    // router's receive drops (its backlog overflows when a starved machine
    // falls behind). Such a datagram counts as sent, and no counter past
    // the capture sees it.
    uint64_t HopDrops() {
        std::string driverSide, routerSide;
        net->Exec(net->DriverNs(),
                  "cat /sys/class/net/" + net->DriverIf() + "/statistics/tx_dropped", &driverSide);
        net->Exec(net->RouterNs(),
                  "cat /sys/class/net/" + net->RouterDriverIf() + "/statistics/rx_dropped",
                  &routerSide);
        return std::stoull("0" + driverSide) + std::stoull("0" + routerSide);
    }

    // Datagrams the driver's shaped egress has dropped so far: the other
    // traffic may lose some there, before the capture sees it leave.
    uint64_t EgressQueueDrops() {
        std::string output;
        net->Exec(net->DriverNs(), "tc -s qdisc show dev " + net->DriverIf(), &output);
        const size_t at = output.find("dropped ");
        return at == std::string::npos ? 0 : std::stoull(output.substr(at + 8));
    }

    // `measured` is within `share` of `carried`, plus what the hop dropped
    // after the capture (`dropSlack` bytes at most) above it.
    static void ExpectWithin(double measured, double carried, double dropSlack, double share,
                             const std::string& what) {
        EXPECT_GE(measured, (1.0 - share) * carried) << what;
        EXPECT_LE(measured, (1.0 + share) * (carried + dropSlack)) << what;
    }
};

TEST_F(OtherTrafficSeriesTest, TestsReadTheirOwnFlowsBesideOtherTraffic) {
    CounterTrace nodeInterface(net->NodeNs(), net->NodeIf(), RoutedNetns::kLinkHeaderBytes);
    ASSERT_TRUE(nodeInterface.Ok());
    StartNode();
    OtherSender other(*net);
    ASSERT_TRUE(other.Ok());
    const std::string json = Path("series.json");
    const uint64_t dropsBefore = HopDrops();
    const uint64_t queueDropsBefore = EgressQueueDrops();
    std::unique_ptr<ChildProcess> driver =
        StartDriver(RoutedNetns::kDriverAddress, "1,4", kSeconds, json);
    ASSERT_EQ(driver->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driver->AllOutput();
    const double dropSlack = static_cast<double>(HopDrops() - dropsBefore) * kLargestDatagram;
    const double queueDropSlack =
        static_cast<double>(EgressQueueDrops() - queueDropsBefore) * kOtherDatagramBytes;
    other.Stop();
    nodeInterface.Stop();
    std::cout << driver->Stdout() << "other traffic: " << other.Mbps() << " Mbit/s\n";
    EXPECT_GT(other.Mbps(), 25.0) << "the other traffic did not flow";

    const QJsonObject root = ReadJson(json);
    ASSERT_EQ(root["end"].toString(), "finished");

    // Test 4: the path past the driver's egress loses nothing. Over the
    // test: a second whose datagrams a starved node handed over late lends
    // its bytes to a neighbour (seen at a load of 12 on two cores), which
    // moves single seconds' loss either way but not the test's.
    const QJsonObject udp = TestOf(root, 4);
    const QJsonObject udpUpload = udp["upload"].toObject();
    const QJsonArray losses = udpUpload["loss_percent"].toArray();
    const QJsonArray sent = udpUpload["sent"].toArray();
    const QJsonArray delivered = udpUpload["samples"].toArray();
    ASSERT_EQ(losses.size(), kSeconds);
    ASSERT_EQ(sent.size(), kSeconds);
    ASSERT_EQ(delivered.size(), kSeconds);
    double sentTotal = 0, deliveredTotal = 0;
    for (int k = 0; k < kSeconds; ++k) {
        ASSERT_TRUE(losses[k].isDouble()) << "a second without the node's figure";
        sentTotal += sent[k].toDouble();
        deliveredTotal += delivered[k].toDouble();
    }
    EXPECT_LT(100.0 * (sentTotal - deliveredTotal - dropSlack / 1000.0) / sentTotal, 1.0)
        << "loss the path did not have (" << dropSlack / 1000.0 << " KB dropped on the hop)";

    // Test 1: each second against what reached the node's interface in the
    // same second, and the whole test within 2 %.
    const QJsonObject tcp = TestOf(root, 1);
    const QJsonArray samples = tcp["upload"].toObject()["samples"].toArray();
    const QJsonArray ends = tcp["second_ends"].toArray();
    ASSERT_EQ(samples.size(), kSeconds);
    ASSERT_EQ(ends.size(), kSeconds);
    double measured = 0, kernel = 0;
    for (int k = 0; k < kSeconds; ++k) {
        const auto end = OnTraceClock(ends[k]);
        const auto carried = nodeInterface.ReceivedIpBytes(end - 1s, end);
        ASSERT_TRUE(carried.has_value()) << "second " << k + 1;
        const double sample = samples[k].toDouble() * 1000.0;
        std::cout << "test 1 second " << k + 1 << ": upload " << sample / 1000.0
                  << " KB/s, its own flow " << *carried / 1000.0 << " KB\n";
        // A second in which the flow had barely started has no share to
        // speak of.
        if (*carried >= 100'000.0)
            ExpectWithin(sample, *carried, dropSlack, 0.05, "second " + std::to_string(k + 1));
        measured += sample;
        kernel += *carried;
    }
    ExpectWithin(measured, kernel, dropSlack, 0.02, "test 1");

    // The other traffic of test 1's seconds, against what its paced sender
    // sent (less what the shaped egress may have dropped of it).
    const QJsonArray otherUpload = tcp["other_traffic"].toObject()["upload"].toArray();
    ASSERT_EQ(otherUpload.size(), kSeconds);
    double otherMeasured = 0;
    for (int k = 0; k < kSeconds; ++k)
        otherMeasured += otherUpload[k].toDouble() * 1000.0;
    const double otherSent = other.Mbps() * 1e6 / 8 * kSeconds;
    std::cout << "other traffic in test 1: " << otherMeasured / kSeconds / 1000.0 << " KB/s, sent "
              << otherSent / kSeconds / 1000.0 << " KB/s\n";
    ExpectWithin(otherMeasured, otherSent - std::min(queueDropSlack, otherSent), queueDropSlack,
                 0.02, "other traffic in test 1");
}

}  // namespace
