// The TCP tests' totals against the wire when the driver's host merges and
// splits segments: segmentation offload (TSO/GSO) on the driver's sends and
// receive offload (GRO) on its arrivals, so that its capture sees one
// datagram where the link carried several. The router between driver and
// node carries plain segments (no offloads on its interfaces, and they
// split what arrives merged before sending it on): its interfaces'
// counters of what they sent are the wire's figures. Velthar and Morquin
// run as processes without windows in their namespaces.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CounterTrace.h"
#include "NetnsCommands.h"
#include "ProcessPathTest.h"

namespace {

using testsupport::ChildProcess;
using testsupport::CounterTrace;
using testsupport::InterfaceCounters;
using testsupport::IpFamily;
using testsupport::RoutedNetns;

constexpr int kSeconds = 2;
constexpr int kSeriesTimeoutMs = 60000;
// Each sender's own interface is shaped, so that the flows run at a steady
// rate which the test's two cores keep up with, and the counters' readings
// every 10 ms interpolate well at the seconds' edges. Shaped there, the
// queue lies ahead of both the capture and the router: a queue between
// them would hold a test's last bytes past its last second on the router.
constexpr const char* kShaping = "root tbf rate 100mbit burst 128kb latency 20ms";
// A datagram of this size for the counters' calibration.
constexpr int kPingDatagramBytes = 1000;
constexpr int kPings = 20;
// What the TCP tests' bytes may differ from the wire's in total.
constexpr double kAllowedShare = 0.005;

class WirePathTest : public ProcessPathTest, public ::testing::WithParamInterface<IpFamily> {
  protected:
    void SetUp() override {
        ProcessPathTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::system("command -v ethtool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool is missing";
        // IPv6's own chatter (neighbour discovery, multicast reports) would
        // cross the counters besides the test's packets; over IPv6 it is a
        // few small packets, none of them during the pings when they count.
        if (GetParam() == IpFamily::V4) {
            for (const std::string& ns : {net->DriverNs(), net->RouterNs(), net->NodeNs()}) {
                Run(ns,
                    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                    "net.ipv6.conf.default.disable_ipv6=1");
            }
        }
    }

    std::string NodeAddress() const { return RoutedNetns::NodeAddress(GetParam()); }

    void SetOffloads(const std::string& ns, const std::string& interface, const char* state) {
        Run(ns, std::string("ethtool -K ") + interface + " gro " + state + " tso " + state +
                    " gso " + state);
    }

    void Shape(const std::string& ns, const std::string& interface) {
        Run(ns, "tc qdisc replace dev " + interface + " " + kShaping);
    }

    // What the router's interface counts per packet it sends beyond the
    // IP datagram: the Ethernet header, except that a veth whose peer
    // takes packets in by NAPI (its receive offload on) counts them without
    // it. Found by pings of a known size from the driver to the node, whose
    // requests leave towards the node and replies towards the driver.
    void CalibrateLinkHeaders() {
        // The IP and ICMP headers: 20 and 8 bytes, or 40 and 8.
        const int headerBytes = GetParam() == IpFamily::V4 ? 28 : 48;
        const std::string ping = "ping -q -c " + std::to_string(kPings) + " -i 0.01 -s " +
                                 std::to_string(kPingDatagramBytes - headerBytes) + " " +
                                 NodeAddress();
        // The first round trip resolves the neighbours.
        ASSERT_EQ(net->Exec(net->DriverNs(), "ping -q -c 1 " + NodeAddress()), 0);
        // A stray packet (a neighbour's refresh) spoils an attempt.
        std::ostringstream spoiled;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto towardsNode = InterfaceCounters(net->RouterNs(), net->RouterNodeIf());
            const auto towardsDriver = InterfaceCounters(net->RouterNs(), net->RouterDriverIf());
            std::string output;
            ASSERT_EQ(net->Exec(net->DriverNs(), ping, &output), 0) << ping << ": " << output;
            toNodeLinkBytes = LinkBytesPerPacket(
                towardsNode, InterfaceCounters(net->RouterNs(), net->RouterNodeIf()));
            toDriverLinkBytes = LinkBytesPerPacket(
                towardsDriver, InterfaceCounters(net->RouterNs(), net->RouterDriverIf()));
            if (toNodeLinkBytes >= 0 && toDriverLinkBytes >= 0)
                return;
            const auto node = testsupport::Growth(
                towardsNode, InterfaceCounters(net->RouterNs(), net->RouterNodeIf()));
            const auto driver = testsupport::Growth(
                towardsDriver, InterfaceCounters(net->RouterNs(), net->RouterDriverIf()));
            spoiled << " sent towards the node " << node.txPackets << " packets, " << node.txBytes
                    << " bytes; towards the driver " << driver.txPackets << " packets, "
                    << driver.txBytes << " bytes;";
        }
        FAIL() << "the router's counters did not count the pings alone:" << spoiled.str();
    }

    // -1 unless exactly the pings were sent, each with 0 or 14 bytes more.
    static int LinkBytesPerPacket(const testsupport::LinkCounters& before,
                                  const testsupport::LinkCounters& after) {
        const testsupport::LinkCounters sent = testsupport::Growth(before, after);
        if (sent.txPackets != kPings)
            return -1;
        const uint64_t datagrams = uint64_t{kPings} * kPingDatagramBytes;
        for (int linkBytes : {0, RoutedNetns::kLinkHeaderBytes}) {
            if (sent.txBytes == datagrams + uint64_t{kPings} * linkBytes)
                return linkBytes;
        }
        return -1;
    }

    int toNodeLinkBytes = -1;
    int toDriverLinkBytes = -1;
};

// One recorded test: what the driver measured in the test's direction and
// what the wire carried, over the test's seconds.
struct TestTotals {
    int id = 0;
    double measured = 0;
    double wire = 0;
    // A second far off the wire: the machine held the programs up.
    bool heldUp = false;
};

// What a second may differ from the wire before it counts as held up. A
// second's figure follows the wire within a few tenths of a percent; a
// program held up past a second's end moves bytes into the next second.
// The headers that offloads hide are 3.5 % of full segments: a series
// without them is held up in every attempt, and fails.
constexpr double kHeldUpShare = 0.015;
// A second the load has not reached yet (the programs held up at its start)
// carries a few probes: its difference to the wire is KB rounding.
constexpr double kHeldUpFloorBytes = 20000;
constexpr int kAttempts = 3;

// The bytes the trace saw between two instants, waiting briefly until its
// readings pass the later one.
double WireBytes(const CounterTrace& trace, CounterTrace::Clock::time_point from,
                 CounterTrace::Clock::time_point to) {
    for (int wait = 0; wait < 100; ++wait) {
        if (const std::optional<double> bytes = trace.SentIpBytes(from, to))
            return *bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the counters' trace does not cover the test";
    return 0;
}

class WireSeries : public WirePathTest {
  protected:
    // One series of tests 1 and 2; the traces keep reading throughout.
    void RunSeries(const CounterTrace& toNode, const CounterTrace& toDriver,
                   std::vector<TestTotals>* totals) {
        const std::string jsonPath = Path("series.json");
        const std::unique_ptr<ChildProcess> driver = StartDriver(
            RoutedNetns::DriverAddress(GetParam()), "1,2", kSeconds, jsonPath, NodeAddress());
        ASSERT_EQ(driver->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driver->AllOutput();
        std::cout << driver->Stdout();

        const QJsonObject root = ReadJson(jsonPath);
        ASSERT_EQ(root["end"].toString(), "finished");
        EXPECT_EQ(root["capture_drops"].toInteger(), 0) << "the capture lost datagrams";
        const QJsonArray tests = root["tests"].toArray();
        ASSERT_EQ(tests.size(), 2);
        for (const QJsonValue& value : tests) {
            const QJsonObject test = value.toObject();
            TestTotals totalsOfTest;
            totalsOfTest.id = test["id"].toInt();
            const bool upload = totalsOfTest.id == 1;
            const QJsonArray samples =
                test[upload ? "upload" : "download"].toObject()["samples"].toArray();
            const QJsonArray ends = test["second_ends"].toArray();
            ASSERT_EQ(samples.size(), kSeconds);
            ASSERT_EQ(ends.size(), kSeconds);
            for (int second = 0; second < kSeconds; ++second) {
                const auto to = OnTraceClock(ends[second]);
                const double measured = 1000.0 * static_cast<double>(samples[second].toInteger());
                const double wire =
                    WireBytes(upload ? toNode : toDriver, to - std::chrono::seconds(1), to);
                ASSERT_GT(wire, 0) << "test " << totalsOfTest.id << " sent nothing";
                std::cout << "test " << totalsOfTest.id << " second " << second + 1 << ": measured "
                          << std::fixed << std::setprecision(0) << measured << " bytes, wire "
                          << wire << " bytes\n";
                totalsOfTest.heldUp |=
                    std::fabs(measured - wire) > std::max(kHeldUpShare * wire, kHeldUpFloorBytes);
                totalsOfTest.measured += measured;
                totalsOfTest.wire += wire;
            }
            totals->push_back(totalsOfTest);
        }
    }
};

TEST_P(WireSeries, TcpTotalsMatchTheWireUnderOffloads) {
    SetOffloads(net->DriverNs(), net->DriverIf(), "on");
    SetOffloads(net->RouterNs(), net->RouterDriverIf(), "off");
    SetOffloads(net->RouterNs(), net->RouterNodeIf(), "off");
    Shape(net->DriverNs(), net->DriverIf());
    Shape(net->NodeNs(), net->NodeIf());
    ASSERT_NO_FATAL_FAILURE(CalibrateLinkHeaders());
    std::cout << "the router counts " << toNodeLinkBytes
              << " link bytes per packet sent to the node, " << toDriverLinkBytes
              << " per packet sent to the driver\n";
    StartNode(NodeAddress());
    ASSERT_FALSE(HasFatalFailure());

    // What the router sent towards the node is the driver's upload, what it
    // sent towards the driver its download.
    CounterTrace toNode(net->RouterNs(), net->RouterNodeIf(), toNodeLinkBytes);
    CounterTrace toDriver(net->RouterNs(), net->RouterDriverIf(), toDriverLinkBytes);
    ASSERT_TRUE(toNode.Ok() && toDriver.Ok());

    // A machine so busy that it holds a program up for a second or more
    // spoils a series for this comparison: another one runs then.
    std::vector<TestTotals> totals;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        totals.clear();
        ASSERT_NO_FATAL_FAILURE(RunSeries(toNode, toDriver, &totals));
        const bool heldUp = std::any_of(totals.begin(), totals.end(),
                                        [](const TestTotals& test) { return test.heldUp; });
        if (!heldUp)
            break;
        std::cout << "series " << attempt << " was held up\n";
        ASSERT_LT(attempt, kAttempts)
            << "every series had a second more than " << 100 * kHeldUpShare
            << " % off the wire: the counting is off, or the machine too busy";
    }
    // The series' TCP bytes in total: a second's bytes that the programs'
    // scheduling moved into the next second (within kHeldUpShare) weigh
    // less there than in one test's two seconds.
    double measured = 0;
    double wire = 0;
    for (const TestTotals& test : totals) {
        std::cout << "test " << test.id << " (" << (test.id == 1 ? "upload" : "download")
                  << "): measured " << std::fixed << std::setprecision(0) << test.measured
                  << " bytes, wire " << test.wire << " bytes, " << std::setprecision(2)
                  << 100 * (test.measured - test.wire) / test.wire << " %\n";
        measured += test.measured;
        wire += test.wire;
    }
    const double share = (measured - wire) / wire;
    std::cout << "tests 1 and 2: measured " << std::setprecision(0) << measured << " bytes, wire "
              << wire << " bytes, " << std::setprecision(2) << 100 * share << " %\n";
    EXPECT_LE(std::fabs(share), kAllowedShare);
}

INSTANTIATE_TEST_SUITE_P(Families, WireSeries, ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return testsupport::FamilyName(info.param); });

}  // namespace
