// The node's answers to latency probes, without a window: a NodeService
// hosting on the loopback of a test namespace, a plain TCP peer as the
// connected driver and datagram sockets on ephemeral ports as the senders.
// A well-formed probe from a connected driver's address comes straight back
// as its echo, to the port it came from; anything else, and anything from
// another address, is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "protocol/LatencyProbe.h"
#include "protocol/TestProtocol.h"

namespace {

using Wire = std::vector<char>;

constexpr const char* kNodeAddress = "127.0.0.1";
constexpr const char* kDriverAddress = "127.0.0.2";
constexpr const char* kStrangerAddress = "127.0.0.3";
// A datagram that must come may take long on a busy machine; one that must
// not come is looked for only after a later one has come back.
constexpr int kPatienceMs = 10000;
constexpr int kAfterMarkerMs = 100;
constexpr uint32_t kMarkerSequence = 0xABCDEF;

Wire ProbeWire(uint32_t sequence) {
    const auto bytes = EncodeLatencyProbe({sequence, 0x0102030405060708ull + sequence});
    return Wire(bytes.begin(), bytes.end());
}

Wire EchoWire(uint32_t sequence) {
    const auto bytes = EncodeLatencyEcho({sequence, 0x0102030405060708ull + sequence});
    return Wire(bytes.begin(), bytes.end());
}

Wire Probe2Wire(uint32_t sequence) {
    const auto bytes =
        EncodeLatencyProbe({sequence, 0x0102030405060708ull + sequence, LatencyProbe::kVersion2});
    return Wire(bytes.begin(), bytes.end());
}

// A driver's or a stranger's datagram socket, on an ephemeral port.
class Sender {
  public:
    explicit Sender(const std::string& from) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local = peers::MakeAddress(from, 0);
        bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    }
    bool Bound() const { return bound; }
    bool Send(const Wire& datagram, uint16_t port) {
        const sockaddr_in target = peers::MakeAddress(kNodeAddress, port);
        return ::sendto(fd.Get(), datagram.data(), datagram.size(), 0,
                        reinterpret_cast<const sockaddr*>(&target),
                        sizeof(target)) == static_cast<ssize_t>(datagram.size());
    }
    // Every datagram until `last` has come (within the patience), then
    // whatever else comes shortly after; each with its source port.
    std::vector<Wire> ReadThrough(const Wire& last) {
        std::vector<Wire> got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        bool seenLast = false;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto datagram = Receive(seenLast ? kAfterMarkerMs : 200);
            if (!datagram) {
                if (seenLast)
                    break;
                continue;
            }
            got.push_back(*datagram);
            seenLast = seenLast || *datagram == last;
        }
        return got;
    }
    // The next datagram, if one comes within the patience.
    std::optional<Wire> ReadOne() { return Receive(kPatienceMs); }
    std::vector<Wire> ReadQuickly() {
        std::vector<Wire> got;
        while (const auto datagram = Receive(kAfterMarkerMs))
            got.push_back(*datagram);
        return got;
    }
    std::vector<uint16_t> sourcePorts;

  private:
    std::optional<Wire> Receive(int timeoutMs) {
        if (!peers::Readable(fd.Get(), timeoutMs))
            return std::nullopt;
        Wire datagram(4096);
        sockaddr_in from{};
        socklen_t size = sizeof(from);
        const ssize_t n = ::recvfrom(fd.Get(), datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0)
            return std::nullopt;
        datagram.resize(static_cast<size_t>(n));
        sourcePorts.push_back(ntohs(from.sin_port));
        return datagram;
    }

    peers::Fd fd;
    bool bound = false;
};

class NodeEchoTest : public NetnsPairTest {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        inNode = std::make_unique<testsupport::EnterNamespace>(pair->NodeNs());
        ASSERT_TRUE(inNode->Ok());
        service = std::make_unique<NodeService>(observer);
        port = peers::FreePort(kNodeAddress);
        ASSERT_TRUE(service->Host(kNodeAddress, port));
        driver = std::make_unique<Sender>(kDriverAddress);
        stranger = std::make_unique<Sender>(kStrangerAddress);
        ASSERT_TRUE(driver->Bound() && stranger->Bound());
        ASSERT_TRUE(connection.Connect(kNodeAddress, port, kDriverAddress));
        // The node names a driver once it has accepted it, a moment after
        // the driver's connect returned.
        ASSERT_TRUE(Poll([&] { return service->IsConnectedDriver(kDriverAddress); }));
    }
    void TearDown() override {
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
        }
        service.reset();
        inNode.reset();
    }
    static bool Poll(const std::function<bool()>& condition) {
        for (int tries = 0; tries < 1000 && !condition(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    }

    QuietNodeObserver observer;
    std::unique_ptr<testsupport::EnterNamespace> inNode;
    std::unique_ptr<NodeService> service;
    uint16_t port = 0;
    peers::TcpConnection connection;
    std::unique_ptr<Sender> driver, stranger;
};

struct EchoRow {
    const char* name;
    bool fromDriver;  // else from an address that holds no connection
    std::function<Wire()> datagram;
    bool echoed;
};

void PrintTo(const EchoRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeEchoRowTest : public NodeEchoTest, public ::testing::WithParamInterface<EchoRow> {};

TEST_P(NodeEchoRowTest, AnswersOnlyAWellFormedProbeOfAConnectedDriver) {
    const EchoRow& row = GetParam();
    Sender& sender = row.fromDriver ? *driver : *stranger;
    const Wire datagram = row.datagram();
    ASSERT_TRUE(sender.Send(datagram, port));
    // A probe of the driver sent behind it comes back: the node has read
    // the row's datagram by then, and answered it if it ever will.
    ASSERT_TRUE(driver->Send(ProbeWire(kMarkerSequence), port));
    const std::vector<Wire> atDriver = driver->ReadThrough(EchoWire(kMarkerSequence));
    ASSERT_FALSE(atDriver.empty()) << "the driver's own probe did not come back";
    ASSERT_EQ(atDriver.back(), EchoWire(kMarkerSequence));
    const std::vector<Wire> atStranger = stranger->ReadQuickly();
    EXPECT_TRUE(atStranger.empty()) << "a stranger got an answer";

    std::vector<Wire> answers(atDriver.begin(), atDriver.end() - 1);
    if (!row.echoed) {
        EXPECT_TRUE(answers.empty()) << answers.size() << " answers";
        return;
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().size(), datagram.size());
    const auto echo =
        DecodeLatencyEcho(answers.front().data(), static_cast<int>(answers.front().size()));
    const auto probe = DecodeLatencyProbe(datagram.data(), static_cast<int>(datagram.size()));
    ASSERT_TRUE(echo && probe);
    // In the probe's own version: one of version 1 byte for byte the probe
    // with the echo's magic, one of version 2 with the node's turnaround.
    if (probe->version == LatencyProbe::kVersion1) {
        Wire expected = datagram;
        expected[3] = 'E';
        EXPECT_EQ(answers.front(), expected);
    }
    LatencyProbe echoed = *echo;
    echoed.turnaroundNs = 0;
    EXPECT_EQ(echoed, *probe);
    // From the node's port: the driver's endpoint takes only what comes
    // from there.
    EXPECT_EQ(driver->sourcePorts.front(), port);
}

// The datagram cut or padded with zeros to `size` bytes.
Wire Longer(Wire wire, size_t size) {
    wire.resize(size, 0);
    return wire;
}

Wire Flipped(Wire wire, size_t at) {
    wire.at(at) = static_cast<char>(wire.at(at) ^ 0x01);
    return wire;
}

INSTANTIATE_TEST_SUITE_P(
    Node, NodeEchoRowTest,
    ::testing::Values(
        EchoRow{"probeOfTheDriver", true, [] { return ProbeWire(7); }, true},
        EchoRow{"probeOfAStranger", false, [] { return ProbeWire(7); }, false},
        EchoRow{"probe2OfTheDriver", true, [] { return Probe2Wire(7); }, true},
        EchoRow{"probe2OfAStranger", false, [] { return Probe2Wire(7); }, false},
        EchoRow{"probe2WithATurnaround", true, [] { return Flipped(Probe2Wire(7), 20); }, false},
        EchoRow{"version3", true, [] { return Flipped(Probe2Wire(7), 4); }, false},
        EchoRow{"echoOfTheDriver", true, [] { return EchoWire(7); }, false},
        EchoRow{"badVersion", true, [] { return Flipped(ProbeWire(7), 4); }, false},
        EchoRow{"paddingSet", true, [] { return Flipped(ProbeWire(7), 25); }, false},
        EchoRow{"oneByteLonger", true, [] { return Longer(ProbeWire(7), LatencyProbe::kSize + 1); },
                false},
        EchoRow{"probeInATestLoadDatagram", true, [] { return Longer(ProbeWire(7), kPayloadSize); },
                false},
        EchoRow{"probeInALargeDatagram", true, [] { return Longer(ProbeWire(7), 3000); }, false},
        EchoRow{"oneByteShorter", true,
                [] { return Longer(ProbeWire(7), LatencyProbe::kSize - 1); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The node's kernel stamps the probe's arrival; the echo tells how long the
// node held it from then to its send, which lies within the driver's own
// span from before its send to after its receive.
TEST_F(NodeEchoTest, AnEchoOfVersion2TellsHowLongTheNodeHeldItsProbe) {
    constexpr uint32_t kProbes = 20;
    for (uint32_t sequence = 0; sequence < kProbes; ++sequence) {
        SCOPED_TRACE(sequence);
        const auto sentAt = std::chrono::system_clock::now();
        ASSERT_TRUE(driver->Send(Probe2Wire(sequence), port));
        const std::optional<Wire> answer = driver->ReadOne();
        const auto readAt = std::chrono::system_clock::now();
        ASSERT_TRUE(answer.has_value()) << "no echo";
        const auto echo = DecodeLatencyEcho(answer->data(), static_cast<int>(answer->size()));
        ASSERT_TRUE(echo.has_value());
        EXPECT_EQ(echo->sequence, sequence);
        EXPECT_EQ(echo->version, LatencyProbe::kVersion2);
        const auto spanNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(readAt - sentAt).count();
        EXPECT_GT(echo->turnaroundNs, 0u) << "no stamp of the probe's arrival";
        EXPECT_LE(static_cast<int64_t>(echo->turnaroundNs), spanNs);
    }
}

TEST_F(NodeEchoTest, ADriverThatLeftGetsNoMoreAnswers) {
    ASSERT_TRUE(driver->Send(ProbeWire(1), port));
    ASSERT_EQ(driver->ReadThrough(EchoWire(1)).size(), 1u);

    connection = peers::TcpConnection();
    ASSERT_TRUE(Poll([&] { return !service->IsConnectedDriver(kDriverAddress); }));
    ASSERT_TRUE(driver->Send(ProbeWire(2), port));
    // A second driver's probe behind it comes back; the first one's not.
    peers::TcpConnection other;
    ASSERT_TRUE(other.Connect(kNodeAddress, port, kStrangerAddress));
    ASSERT_TRUE(Poll([&] { return service->IsConnectedDriver(kStrangerAddress); }));
    ASSERT_TRUE(stranger->Send(ProbeWire(3), port));
    EXPECT_EQ(stranger->ReadThrough(EchoWire(3)), std::vector<Wire>{EchoWire(3)});
    EXPECT_TRUE(driver->ReadQuickly().empty());
}

// A driver whose receive came late took the echo of a TCP download glued to
// the load behind it, and asks for the test again. The node's answer must
// not be buried the same way at the end of the load still queued for that
// driver: it comes after that load and a quiet moment, first in its receive.
TEST_F(NodeEchoTest, ATestAskedForAgainIsEchoedAfterTheLoadQueuedBeforeIt) {
    // The node waits 100 ms after the load was taken in; this thread may
    // have read the last of it late on a busy machine.
    constexpr auto kQuiet = std::chrono::milliseconds(20);
    // A small receive buffer: what the node sees taken in has then been
    // read too, however late this thread runs on a busy machine.
    constexpr int kReceiveBuffer = 64 * 1024;
    connection = peers::TcpConnection();
    ASSERT_TRUE(Poll([&] { return !service->IsConnectedDriver(kDriverAddress); }));
    ASSERT_TRUE(connection.Connect(kNodeAddress, port, kDriverAddress, kReceiveBuffer));
    ASSERT_TRUE(Poll([&] { return service->IsConnectedDriver(kDriverAddress); }));
    const auto length = MakeLengthMessage(5);
    ASSERT_TRUE(connection.Send(std::vector<uint8_t>(length.begin(), length.end())));
    // Taken alone, as a driver's pause after it makes sure.
    ASSERT_TRUE(Poll([&] { return service->TestSeconds() == 5; }));
    ASSERT_TRUE(connection.Send({TcpDownload}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(connection.Send({TcpDownload}));

    uint64_t loadBytes = 0;
    bool echoedAlone = false;
    auto lastBlockAt = std::chrono::steady_clock::now();
    const auto deadline = lastBlockAt + std::chrono::milliseconds(kPatienceMs);
    std::vector<uint8_t> block;
    while (!echoedAlone && std::chrono::steady_clock::now() < deadline) {
        if (connection.Receive(block, 1000) <= 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        echoedAlone = loadBytes > 0 && block.front() == TcpDownload && now - lastBlockAt >= kQuiet;
        loadBytes += block.size();
        lastBlockAt = now;
    }
    EXPECT_TRUE(echoedAlone) << "no echo came on its own after " << loadBytes << " bytes";
}

}  // namespace
