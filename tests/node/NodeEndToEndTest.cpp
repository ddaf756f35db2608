// A node in one test namespace serving a scripted driver in the other: the
// rates the window shows are the ones the kernel counted on the link.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "NodeWindowDriver.h"
#include "protocol/TestProtocol.h"

namespace {

using nodetest::NodeWindowDriver;
using testsupport::NetnsPair;

class NodeEndToEndTest : public NetnsPairTest {};

TEST_F(NodeEndToEndTest, UdpDownloadRatesMatchTheKernelCounters) {
    // A shaped link keeps the packet rate where capture keeps up on a busy
    // machine; the measurement itself does not depend on the rate.
    ASSERT_TRUE(pair->Shape("100mbit"));
    constexpr uint16_t kTestSeconds = 2;

    testsupport::EnterNamespace inNode(pair->NodeNs());
    ASSERT_TRUE(inNode.Ok());
    NodeWindowDriver window;
    const uint16_t port = peers::FreePort(NetnsPair::kNodeAddress);

    const testsupport::LinkCounters before = pair->Counters(true);
    window.PressHost(NetnsPair::kNodeAddress, port);
    ASSERT_TRUE(window.Hosts());
    window.TakeShown();

    // The scripted driver: connects from its own address, binds its datagram
    // socket to the node's port, asks for test 5 and discards the load.
    std::atomic<bool> echoed{false}, finish{false}, peerOk{true};
    std::atomic<int> datagrams{0};
    std::thread driver([&] {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        peers::UdpSink sink(NetnsPair::kDriverAddress, port);
        peers::TcpConnection connection;
        if (!inDriver.Ok() || !sink.Bound() ||
            !connection.Connect(NetnsPair::kNodeAddress, port, NetnsPair::kDriverAddress)) {
            peerOk = false;
            return;
        }
        const auto length = MakeLengthMessage(kTestSeconds);
        connection.Send(std::vector<uint8_t>(length.begin(), length.end()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a block of its own
        connection.Send({UdpDownload});
        std::vector<uint8_t> echo;
        echoed = connection.Receive(echo, 3000, 1) == 1 && echo[0] == UdpDownload;
        std::vector<char> datagram;
        while (!finish) {
            if (sink.Receive(datagram, 100) == kPayloadSize)
                ++datagrams;
        }
    });

    // The run lasts the test length + 1 s; then two more periods settle.
    nodetest::ProcessFor((kTestSeconds + 1) * 1000 + 2600);
    const testsupport::LinkCounters after = pair->Counters(true);
    nodetest::ProcessFor(50);
    finish = true;
    driver.join();
    ASSERT_TRUE(peerOk);
    ASSERT_TRUE(echoed);
    ASSERT_GT(datagrams.load(), 1000);

    // Sum what the window showed, period by period.
    long long shownDownload = 0, shownUpload = 0;
    int reports = 0;
    for (const nodetest::ShownText& text : window.TakeShown()) {
        if (text.id == NodeMainDialog::kDownloadText) {
            shownDownload += text.text.toLongLong();
            ++reports;
        }
        if (text.id == NodeMainDialog::kUploadText)
            shownUpload += text.text.toLongLong();
    }
    ASSERT_GE(reports, kTestSeconds + 3);
    EXPECT_EQ(window.Text(NodeMainDialog::kUploadText), QStringLiteral("0"))
        << "the node's run ends one second after the test length";

    // The meter counts whole IPv4 datagrams; the link counts Ethernet frames.
    const auto ipBytes = [](uint64_t bytes, uint64_t packets) {
        return static_cast<double>(bytes - packets * NetnsPair::kLinkHeaderBytes);
    };
    const double kernelUpload =
        ipBytes(after.txBytes - before.txBytes, after.txPackets - before.txPackets) / 1000.0;
    const double kernelDownload =
        ipBytes(after.rxBytes - before.rxBytes, after.rxPackets - before.rxPackets) / 1000.0;
    RecordProperty("shownUploadKB", std::to_string(shownUpload));
    RecordProperty("kernelUploadKB", std::to_string(kernelUpload));
    ASSERT_GT(kernelUpload, 10000.0) << "the link carried too little to compare";
    // Each shown value is truncated to whole KB: up to one KB per report.
    EXPECT_NEAR(static_cast<double>(shownUpload), kernelUpload, kernelUpload * 0.02 + reports);
    EXPECT_NEAR(static_cast<double>(shownDownload), kernelDownload,
                kernelDownload * 0.02 + reports);
}

}  // namespace
