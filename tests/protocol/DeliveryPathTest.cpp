// The measuring chain of a UDP upload test across a shaped hop, with the
// programs' own parts and no window: the node's capture, meter and reporter,
// the driver's capture, meter, load generator and ledger. What the ledger
// gives as delivered must be what the node's interface received in the
// matching second, however much more the driver offered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CounterTrace.h"
#include "ReportSniffer.h"
#include "RoutedNetns.h"
#include "measure/CPacket.h"
#include "measure/TrafficFilter.h"
#include "measure/TrafficMeter.h"
#include "protocol/DeliveryLedger.h"
#include "protocol/DeliveryReporter.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"

namespace {

using testsupport::CounterTrace;
using testsupport::EnterNamespace;
using testsupport::ReportSniffer;
using testsupport::RoutedNetns;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;
constexpr uint16_t kSeconds = 6;

// Both programs' parts in one process; the callbacks are plain functions, so
// they reach the parts through one pointer, as the programs do.
struct Rig {
    // Declared so that each part is destroyed before what it calls: the
    // captures feed the meters, the meters feed the reporter, the ledger
    // and the endpoints, the generator sends through an endpoint.
    DeliveryReporter reporter;
    DeliveryLedger ledger;
    CClientUDP nodeDatagrams;
    CClientUDP driverDatagrams;
    CClient unusedStream;
    LoadGenerator generator{unusedStream, driverDatagrams};
    TrafficMeter nodeMeter;
    TrafficMeter driverMeter;
    CPacket nodeCapture;
    CPacket driverCapture;

    std::mutex lock;
    std::condition_variable ended;
    bool testRunning = false;
    bool testEnded = false;
    std::vector<DeliveryLedger::Sample> samples;
    // Where each node period ended, by sequence (meter thread until the
    // meters stop): the meter's own grid, on the steady clock.
    std::vector<std::chrono::steady_clock::time_point> nodePeriodEnd{1};

    Rig();
};

std::atomic<Rig*> theRig{nullptr};

// As the programs do: each datagram counts in the period of its capture
// timestamp, however late the capture hands it over.
void OnNodeCapture(const char* data, int length) {
    theRig.load()->nodeMeter.CountDatagram(data, length, CPacket::FrameTimeNs());
}

void OnDriverCapture(const char* data, int length) {
    theRig.load()->driverMeter.CountDatagram(data, length, CPacket::FrameTimeNs());
}

// The end of the period being reported, on the steady clock: the meter
// publishes the next period's end (realtime) before it reports.
std::chrono::steady_clock::time_point ClosedPeriodEnd(const TrafficMeter& meter) {
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto realNow = std::chrono::system_clock::now().time_since_epoch();
    const std::chrono::nanoseconds closedEnd(meter.OpenPeriodEndNs() - 1'000'000'000);
    return steadyNow - (realNow - closedEnd);
}

void OnNodeMeterReport(int kind, float arriving, float) {
    if (kind != DataBytes)
        return;
    Rig& rig = *theRig.load();
    const auto periodEnd = ClosedPeriodEnd(rig.nodeMeter);
    if (const auto outgoing = rig.reporter.OnPeriod(arriving)) {
        rig.nodePeriodEnd.push_back(periodEnd);
        rig.nodeDatagrams.SendTo(outgoing->datagram.data(),
                                 static_cast<int>(outgoing->datagram.size()), outgoing->address,
                                 outgoing->port);
    }
}

void OnDriverDatagram(const char* data, int length, std::string, uint16_t) {
    theRig.load()->ledger.OnDatagram(data, length, DeliveryLedger::Clock::now());
}

// What the driver's series does with its upload figure in tests 4 and 6:
// the test ends after its length in periods; samples come as they settle.
void OnDriverMeterReport(int kind, float, float leaving) {
    if (kind != DataBytes)
        return;
    Rig& rig = *theRig.load();
    std::lock_guard hold(rig.lock);
    if (!rig.testRunning || rig.testEnded)
        return;
    const bool endOfTest = rig.ledger.SentPeriods() >= kSeconds;
    if (!endOfTest)
        rig.ledger.OnSentPeriod(leaving, DeliveryLedger::Clock::now());
    for (const auto& sample : rig.ledger.Settle(endOfTest))
        rig.samples.push_back(sample);
    if (endOfTest) {
        rig.testEnded = true;
        rig.ended.notify_all();
    }
}

Rig::Rig()
    : driverDatagrams(OnDriverDatagram),
      nodeMeter(OnNodeMeterReport),
      driverMeter(OnDriverMeterReport),
      nodeCapture(OnNodeCapture),
      driverCapture(OnDriverCapture) {}

std::vector<TrafficFilter> FiltersFor(const std::string& localAddress) {
    TrafficFilter everything;
    everything.AddAddressRule("*.*.*.*", 1);
    everything.AddPortRule(0, 1);
    everything.SetLocalAddress(localAddress);
    return {everything};
}

struct PathRow {
    const char* name;
    bool dropEveryThirdReport;
};

void PrintTo(const PathRow& row, std::ostream* out) {
    *out << row.name;
}

class DeliveryPathTest : public RoutedNetnsTest, public ::testing::WithParamInterface<PathRow> {};

TEST_P(DeliveryPathTest, DeliveredIsWhatTheNodesInterfaceReceived) {
    ASSERT_TRUE(net->Shape("100mbit", "100mbit")) << net->Error();
    if (GetParam().dropEveryThirdReport) {
        ASSERT_TRUE(net->DropEveryThirdReport(kPort)) << net->Error();
    }
    ReportSniffer sniffer(net->RouterNs(), net->RouterNodeIf());
    CounterTrace nodeInterface(net->NodeNs(), net->NodeIf(), RoutedNetns::kLinkHeaderBytes);
    ASSERT_TRUE(sniffer.Ok() && nodeInterface.Ok());

    // The meters read the filters until they stop: the filters outlive them.
    const auto nodeFilters = FiltersFor(RoutedNetns::kNodeAddress);
    const auto driverFilters = FiltersFor(RoutedNetns::kDriverAddress);
    auto rig = std::make_unique<Rig>();
    theRig = rig.get();
    {
        EnterNamespace inNode(net->NodeNs());
        ASSERT_TRUE(rig->nodeCapture.Start(RoutedNetns::kNodeAddress, 0))
            << rig->nodeCapture.GetError();
        ASSERT_TRUE(rig->nodeDatagrams.Start(RoutedNetns::kNodeAddress, kPort));
    }
    {
        EnterNamespace inDriver(net->DriverNs());
        ASSERT_TRUE(rig->driverCapture.Start(RoutedNetns::kDriverAddress, 0))
            << rig->driverCapture.GetError();
        ASSERT_TRUE(rig->driverDatagrams.Start(RoutedNetns::kDriverAddress, kPort));
    }
    // The node hosts long before a series, the driver's meter starts with
    // it: their periods are not aligned.
    rig->nodeMeter.Start(1000, nodeFilters);
    std::this_thread::sleep_for(370ms);
    rig->driverMeter.Start(1000, driverFilters);
    std::this_thread::sleep_for(1200ms);

    // TestMessage 4 at the node, then its Echo at the driver.
    rig->reporter.Begin(UdpUpload, kSeconds, RoutedNetns::kDriverAddress, kPort);
    {
        std::lock_guard hold(rig->lock);
        rig->ledger.Begin(UdpUpload, kSeconds, DeliveryLedger::Clock::now());
        rig->testRunning = true;
    }
    rig->generator.Start(DatagramMode, RoutedNetns::kNodeAddress, kPort);
    {
        std::unique_lock hold(rig->lock);
        rig->ended.wait_for(hold, std::chrono::seconds(kSeconds + 6),
                            [&] { return rig->testEnded; });
    }
    rig->generator.Stop(true);
    rig->reporter.End();
    std::this_thread::sleep_for(100ms);
    sniffer.Stop();
    nodeInterface.Stop();
    rig->driverMeter.Stop(true);
    rig->nodeMeter.Stop(true);
    rig->driverCapture.Stop();
    rig->nodeCapture.Stop();
    rig->driverDatagrams.Stop();
    rig->nodeDatagrams.Stop();

    std::lock_guard hold(rig->lock);
    std::vector<std::chrono::steady_clock::time_point> nodePeriodEnd = rig->nodePeriodEnd;
    nodePeriodEnd.resize(kSeconds + 8);
    EXPECT_FALSE(sniffer.Reports().empty()) << "no report crossed the router";
    ASSERT_TRUE(rig->testEnded);
    ASSERT_TRUE(rig->ledger.HeardFromNode());
    ASSERT_EQ(rig->samples.size(), static_cast<size_t>(kSeconds));
    std::vector<double> deviations;
    for (const auto& sample : rig->samples) {
        SCOPED_TRACE("driver period " + std::to_string(sample.period));
        ASSERT_TRUE(sample.fromNode);
        ASSERT_LT(sample.nodePeriod + 1, nodePeriodEnd.size());
        const auto end = nodePeriodEnd[sample.nodePeriod];
        ASSERT_NE(end, ReportSniffer::Clock::time_point{}) << "node period " << sample.nodePeriod;
        const auto previous = nodePeriodEnd[sample.nodePeriod - 1];
        const auto start = previous == ReportSniffer::Clock::time_point{} ? end - 1s : previous;
        const auto kernel = nodeInterface.ReceivedIpBytes(start, end);
        ASSERT_TRUE(kernel.has_value());
        const double deviation = std::fabs(sample.deliveredBytes - *kernel) / *kernel;
        deviations.push_back(deviation);
        // The kernel's counters are read every few milliseconds, later when
        // the reader waits for a core (here it shares two with a flood and
        // both captures): a period's reference gains or loses what that
        // moves across its ends, a few per cent at worst, and nothing like
        // the driver's own figure, which is 30 times larger.
        EXPECT_LT(deviation, 0.10) << "delivered " << sample.deliveredBytes << ", kernel "
                                   << *kernel << ", sent " << sample.sentBytes;
        RecordProperty("period" + std::to_string(sample.period),
                       std::to_string(sample.sentBytes) + " sent, " +
                           std::to_string(sample.deliveredBytes) + " delivered, " +
                           std::to_string(*kernel) + " kernel, loss " +
                           std::to_string(sample.LossPercent().value_or(-1.0)) + " %");
    }
    std::nth_element(deviations.begin(), deviations.begin() + deviations.size() / 2,
                     deviations.end());
    EXPECT_LT(deviations[deviations.size() / 2], 0.01) << "median deviation";

    // A whole period inside the test carries what the hop lets through,
    // 100 Mbit/s of Ethernet frames, not what the driver offered.
    const double shapedIpRate = 12.5e6 * (kPayloadSize + 28) / (kPayloadSize + 28 + 14);
    const auto& middle = rig->samples[kSeconds / 2];
    const std::chrono::duration<double> middleLength =
        nodePeriodEnd[middle.nodePeriod] - nodePeriodEnd[middle.nodePeriod - 1];
    EXPECT_NEAR(middle.deliveredBytes / middleLength.count(), shapedIpRate, shapedIpRate * 0.05);
    EXPECT_GE(middle.sentBytes, middle.deliveredBytes);
    theRig = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Reports, DeliveryPathTest,
                         ::testing::Values(PathRow{"everyReport", false},
                                           PathRow{"everyThirdReportLost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
