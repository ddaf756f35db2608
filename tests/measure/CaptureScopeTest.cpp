// The capture's kernel program in a namespace: the test's own datagrams
// (between the capture's address and its peer) against the kernel's
// counters of exactly those, and other traffic of the same interface
// (another address of this host, another host of the link) apart, by the
// direction it took. Also a change of peers under traffic loses nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "measure/CPacket.h"

namespace {

using namespace std::chrono_literals;
using peers::Fd;
using testsupport::EnterNamespace;
using testsupport::NetnsPair;

constexpr const char* kOtherOwnAddress = "198.18.0.12";  // the driver's host
constexpr const char* kOtherHost = "198.18.0.13";        // the node's side
constexpr uint16_t kPort = 20555;
constexpr int kIpUdpBytes = 28;

// What the capture callback saw, by class; the test's own by direction.
struct Tally {
    std::atomic<uint64_t> testLeaving{0}, testArriving{0};
    std::atomic<uint64_t> otherLeaving{0}, otherArriving{0};
    uint64_t All() const { return testLeaving + testArriving + otherLeaving + otherArriving; }
};

Tally tally;
uint32_t captureAddress = 0;

void OnCaptureTally(const char* data, int length) {
    if (length <= 0)
        return;
    switch (CPacket::FrameScope()) {
        case CaptureScope::Test: {
            // Before any peers, another address's datagrams are the test's
            // too: those not to the capture's address left.
            uint32_t destination;
            std::memcpy(&destination, data + 16, sizeof destination);
            (destination == captureAddress ? tally.testArriving : tally.testLeaving) += length;
            break;
        }
        case CaptureScope::OtherLeaving:
            tally.otherLeaving += length;
            break;
        case CaptureScope::OtherArriving:
            tally.otherArriving += length;
            break;
    }
}

Fd BoundSocket(const char* address) {
    Fd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in endpoint = peers::MakeAddress(address, kPort);
    EXPECT_EQ(bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint),
              0)
        << address << ": " << strerror(errno);
    return socketFd;
}

// A datagram flow of fixed size between two bound sockets.
struct Flow {
    const Fd* from;
    const char* to;
    int ipBytes;
    int count;
    uint64_t Bytes() const { return static_cast<uint64_t>(ipBytes) * count; }
};

void Send(const Flow& flow) {
    const std::vector<char> payload(static_cast<size_t>(flow.ipBytes - kIpUdpBytes), 'x');
    const sockaddr_in to = peers::MakeAddress(flow.to, kPort);
    ASSERT_EQ(sendto(flow.from->Get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);
}

// Sends the flows' datagrams interleaved, one of each in turn.
void SendInterleaved(const std::vector<Flow>& flows, std::chrono::microseconds pause = 0us) {
    for (int round = 0;; ++round) {
        bool any = false;
        for (const Flow& flow : flows) {
            if (round < flow.count) {
                Send(flow);
                any = true;
            }
        }
        if (!any)
            return;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
}

class CaptureScopeTest : public NetnsPairTest {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (!pair)
            return;
        tally.testLeaving = tally.testArriving = tally.otherLeaving = tally.otherArriving = 0;
        inet_pton(AF_INET, NetnsPair::kDriverAddress, &captureAddress);
        // One counter per direction of the test's own datagrams, at the
        // driver host's IP layer.
        const std::string rules =
            "table ip scope { chain out { type filter hook output priority 0; ip saddr "
            "198.18.0.2 ip daddr 198.18.0.1 counter; }; chain in { type filter hook input "
            "priority 0; ip saddr 198.18.0.1 ip daddr 198.18.0.2 counter; }; }";
        ASSERT_EQ(testsupport::RunCommand("echo \"" + rules + "\" | ip netns exec " +
                                          pair->DriverNs() + " nft -f -"),
                  0);
        ASSERT_EQ(pair->Exec(pair->DriverNs(), "ip addr add " + std::string(kOtherOwnAddress) +
                                                   "/24 dev " + pair->DriverIf()),
                  0);
        ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip addr add " + std::string(kOtherHost) + "/24 dev " +
                                                 pair->NodeIf()),
                  0);
        {
            EnterNamespace inDriver(pair->DriverNs());
            ASSERT_TRUE(inDriver.Ok());
            capture = std::make_unique<CPacket>(&OnCaptureTally);
            driverTest = BoundSocket(NetnsPair::kDriverAddress);
            driverOther = BoundSocket(kOtherOwnAddress);
        }
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        node = BoundSocket(NetnsPair::kNodeAddress);
        otherHost = BoundSocket(kOtherHost);
    }
    void TearDown() override {
        if (capture)
            capture->Stop();
    }

    bool StartCapture() {
        EnterNamespace inDriver(pair->DriverNs());
        return inDriver.Ok() && capture->Start(NetnsPair::kDriverAddress, 0);
    }

    // The kernel's counts of the test's own datagrams: {leaving, arriving}.
    std::pair<uint64_t, uint64_t> KernelTestBytes() {
        std::string listing;
        EXPECT_EQ(pair->Exec(pair->DriverNs(), "nft list table ip scope", &listing), 0);
        std::vector<uint64_t> bytes;
        const std::regex counter("counter packets [0-9]+ bytes ([0-9]+)");
        for (std::sregex_iterator it(listing.begin(), listing.end(), counter), end; it != end;
             ++it) {
            bytes.push_back(std::stoull((*it)[1]));
        }
        EXPECT_EQ(bytes.size(), 2u) << listing;
        // The listing keeps the order of the chains: "out" before "in".
        return bytes.size() == 2 ? std::make_pair(bytes[0], bytes[1]) : std::make_pair(0ul, 0ul);
    }

    static void WaitForTally(uint64_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (tally.All() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Late or doubled frames would show up here.
        std::this_thread::sleep_for(100ms);
    }

    std::unique_ptr<CPacket> capture;
    Fd driverTest, driverOther, node, otherHost;
};

TEST_F(CaptureScopeTest, TestFiguresMatchKernelOtherTrafficApartByDirection) {
    ASSERT_TRUE(capture->SetTestPeers({NetnsPair::kNodeAddress}));
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    const std::vector<Flow> test = {{&driverTest, NetnsPair::kNodeAddress, 1000, 1500},
                                    {&node, NetnsPair::kDriverAddress, 500, 800}};
    const std::vector<Flow> leaving = {{&driverOther, NetnsPair::kNodeAddress, 1200, 2000},
                                       {&driverTest, kOtherHost, 400, 400}};
    const std::vector<Flow> arriving = {{&node, kOtherOwnAddress, 700, 600},
                                        {&otherHost, NetnsPair::kDriverAddress, 300, 400}};
    std::vector<Flow> all = test;
    all.insert(all.end(), leaving.begin(), leaving.end());
    all.insert(all.end(), arriving.begin(), arriving.end());
    SendInterleaved(all);
    uint64_t sent = 0;
    for (const Flow& flow : all)
        sent += flow.Bytes();
    WaitForTally(sent);

    const auto [kernelLeaving, kernelArriving] = KernelTestBytes();
    EXPECT_EQ(kernelLeaving, test[0].Bytes());
    EXPECT_EQ(kernelArriving, test[1].Bytes());
    EXPECT_EQ(tally.testLeaving, kernelLeaving);
    EXPECT_EQ(tally.testArriving, kernelArriving);
    EXPECT_EQ(tally.otherLeaving, leaving[0].Bytes() + leaving[1].Bytes());
    EXPECT_EQ(tally.otherArriving, arriving[0].Bytes() + arriving[1].Bytes());
    EXPECT_EQ(capture->GetDropCount(), 0u);
}

// Peers changed while both flows run: each datagram lands in exactly one
// class, none is lost at the change, and the change takes hold.
TEST_F(CaptureScopeTest, ChangeUnderTrafficLosesNothing) {
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    const std::vector<Flow> flows = {{&driverTest, NetnsPair::kNodeAddress, 1000, 1500},
                                     {&driverOther, NetnsPair::kNodeAddress, 800, 1500}};
    std::thread sender([&] { SendInterleaved(flows, 400us); });
    // Until the first call everything is the test's; then the peer's, then
    // nobody's, then the peer's again.
    for (const std::vector<std::string>& peers :
         {std::vector<std::string>{NetnsPair::kNodeAddress}, std::vector<std::string>{},
          std::vector<std::string>{NetnsPair::kNodeAddress}}) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(capture->SetTestPeers(peers));
    }
    sender.join();
    const uint64_t sent = flows[0].Bytes() + flows[1].Bytes();
    WaitForTally(sent);

    EXPECT_EQ(tally.All(), sent);
    EXPECT_EQ(tally.testArriving + tally.otherArriving, 0u);
    // The other address's datagrams were the test's only before the first
    // call; the peer's fell to other traffic while no peer was set.
    EXPECT_GT(tally.testLeaving, flows[0].Bytes() / 2);
    EXPECT_LT(tally.testLeaving, sent);
    EXPECT_GT(tally.otherLeaving, flows[1].Bytes() / 4);
}

TEST_F(CaptureScopeTest, RefusesPeersThatAreNoAddresses) {
    EXPECT_FALSE(capture->SetTestPeers({NetnsPair::kNodeAddress, "node.example"}));
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    // Nothing was set: everything is still the test's.
    SendInterleaved({{&driverOther, NetnsPair::kNodeAddress, 600, 50}});
    WaitForTally(600 * 50);
    EXPECT_EQ(tally.testLeaving, 600u * 50);
}

}  // namespace
