#include "MeteredTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "ReceivedSegments.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "toolkit/IpAddress.h"

namespace measuretest {

namespace {

using namespace std::chrono_literals;
using peers::Fd;
using testsupport::EnterNamespace;
using testsupport::LinkCounters;

// The capture and meter callbacks are plain functions: the meter they feed
// and the sums of its data reports live here, one transfer at a time.
TrafficMeter* countingMeter = nullptr;
std::mutex totalsLock;
double downloadTotal = 0, uploadTotal = 0;
std::atomic<int> dataReports{0};

void OnCaptureCount(const char* data, int length) {
    countingMeter->CountDatagram(data, length, CPacket::FrameTimeNs());
}

void OnMeterReport(int kind, float download, float upload) {
    if (kind != DataBytes)
        return;
    std::lock_guard<std::mutex> hold(totalsLock);
    downloadTotal += download;
    uploadTotal += upload;
    ++dataReports;
}

// The address (either family) with the port.
sockaddr_storage EndpointOf(const std::string& address, uint16_t port, socklen_t* length) {
    sockaddr_storage endpoint{};
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    EXPECT_TRUE(parsed && parsed->ToSockaddr(port, &endpoint, length)) << address;
    return endpoint;
}

// Sends `bytes` through `client` to the listener, which takes all it gets;
// both counts come back.
void Transfer(const Fd& listener, const Fd& client, const MeteredTransfer& transfer, size_t* sent,
              size_t* received, ReceivedSegments* receivedSegments) {
    std::atomic<size_t> got{0};
    std::thread receiver([&] {
        Fd connection(accept(listener.Get(), nullptr, nullptr));
        const timeval limit{30, 0};
        setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<char> buffer(1 << 20);
        ssize_t n;
        while ((n = recv(connection.Get(), buffer.data(), buffer.size(), 0)) > 0)
            got += static_cast<size_t>(n);
        *receivedSegments = ReadReceivedSegments(connection.Get());
    });
    socklen_t nodeLength = 0;
    const sockaddr_storage node = EndpointOf(transfer.nodeAddress, transfer.port, &nodeLength);
    const timeval limit{30, 0};
    setsockopt(client.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool connected =
        connect(client.Get(), reinterpret_cast<const sockaddr*>(&node), nodeLength) == 0;
    EXPECT_TRUE(connected) << strerror(errno);
    const std::vector<char> chunk(256 * 1024, 'y');
    *sent = 0;
    while (connected && *sent < transfer.bytes) {
        const ssize_t put = send(client.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (put <= 0)
            break;
        *sent += static_cast<size_t>(put);
    }
    shutdown(client.Get(), SHUT_RDWR);
    if (!connected)
        shutdown(listener.Get(), SHUT_RDWR);
    receiver.join();
    *received = got;
}

}  // namespace

void RunMeteredTransfer(const testsupport::NetnsPair& pair, const MeteredTransfer& transfer,
                        MeteredTotals* totals) {
    constexpr unsigned kPeriodMs = 100;
    downloadTotal = uploadTotal = 0;
    dataReports = 0;
    TrafficFilter filter;
    filter.AddAddressRule("*.*.*.*", 1);
    filter.AddPortRule(0, 1);
    filter.SetLocalAddress(transfer.nodeAddress);
    const std::vector<TrafficFilter> filters{filter};
    TrafficMeter meter(OnMeterReport);
    countingMeter = &meter;
    CPacket capture(OnCaptureCount);

    Fd listener, client;
    int family = AF_INET;
    {
        EnterNamespace inNode(pair.NodeNs());
        ASSERT_TRUE(inNode.Ok());
        socklen_t localLength = 0;
        const sockaddr_storage local =
            EndpointOf(transfer.nodeAddress, transfer.port, &localLength);
        family = local.ss_family;
        listener = Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ASSERT_EQ(bind(listener.Get(), reinterpret_cast<const sockaddr*>(&local), localLength), 0)
            << transfer.nodeAddress << ":" << transfer.port << ": " << strerror(errno);
        ASSERT_EQ(listen(listener.Get(), 1), 0);
        ASSERT_TRUE(capture.Start(transfer.nodeAddress, 0)) << capture.GetError();
    }
    {
        EnterNamespace inDriver(pair.DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        client = Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    meter.Start(kPeriodMs, filters);
    const LinkCounters before = transfer.nodeCounters();

    size_t sent = 0, received = 0;
    ReceivedSegments segments;
    Transfer(listener, client, transfer, &sent, &received, &segments);
    ASSERT_GE(sent, transfer.bytes);
    ASSERT_EQ(received, sent);

    std::this_thread::sleep_for(300ms);  // the closing segments cross too
    const LinkCounters delta = testsupport::Growth(before, transfer.nodeCounters());
    capture.Stop();
    // Two more periods report whatever the capture handed over last.
    const int reportsAtStop = dataReports;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dataReports < reportsAtStop + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    meter.Stop(true);

    totals->kernelIn =
        double(delta.rxBytes) - double(transfer.receivedHeaderBytes) * double(delta.rxPackets);
    // A veth passes the sender's unsplit datagrams on as they are, and counts
    // them so; the meter counts the segments a wire would have carried, each
    // with its own headers. The connection's segments (all but the two of
    // the handshake that reached the listener) against the packets counted.
    ASSERT_GT(segments.segments, 0u) << "no TCP_INFO of the receiving end";
    const double unsplitHeaders = double(segments.segments) + 2 - double(delta.rxPackets);
    totals->kernelIn += std::max(unsplitHeaders, 0.0) * segments.headerBytes;
    totals->kernelOut =
        double(delta.txBytes) - double(transfer.sentHeaderBytes) * double(delta.txPackets);
    std::lock_guard<std::mutex> hold(totalsLock);
    totals->download = downloadTotal;
    totals->upload = uploadTotal;
    ::testing::Test::RecordProperty("counted", std::to_string(downloadTotal + uploadTotal));
    ::testing::Test::RecordProperty("kernel", std::to_string(totals->kernelIn + totals->kernelOut));
    ::testing::Test::RecordProperty("drops", std::to_string(capture.GetDropCount()));
}

}  // namespace measuretest
