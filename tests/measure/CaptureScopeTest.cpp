// The capture's kernel program in a namespace: the test's own datagrams
// (between the capture's address and its peer) against the kernel's
// counters of exactly those, and other traffic of the same interface
// (another address of this host, another host of the link) apart, by the
// direction it took. Also a change of peers under traffic loses nothing.
// Each over IPv4 and over IPv6 (addresses of 2001:db8::/64 on the same
// link, the link quiet of its own ICMPv6 chatter before the capture starts).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../protocol/TestPeers.h"
#include "Ipv6Link.h"
#include "NetnsPair.h"
#include "measure/CPacket.h"
#include "toolkit/IpAddress.h"

namespace {

using namespace std::chrono_literals;
using peers::Fd;
using testsupport::EnterNamespace;
using testsupport::NetnsPair;

constexpr uint16_t kPort = 20555;

// The addresses of one family's row: the test's two ends, another address
// of the driver's host and another host on the node's side.
struct FamilyRow {
    const char* name;
    bool ipv6;
    const char* driver;
    const char* node;
    const char* otherOwnAddress;
    const char* otherHost;
    int ipUdpBytes;
};

void PrintTo(const FamilyRow& row, std::ostream* out) {
    *out << row.name;
}

const FamilyRow kFamilies[] = {
    {"Ipv4", false, NetnsPair::kDriverAddress, NetnsPair::kNodeAddress, "198.18.0.12",
     "198.18.0.13", 28},
    {"Ipv6", true, measuretest::kIpv6Driver, measuretest::kIpv6Node, "2001:db8::12", "2001:db8::13",
     48},
};

// What the capture callback saw, by class; the test's own by direction.
struct Tally {
    std::atomic<uint64_t> testLeaving{0}, testArriving{0};
    std::atomic<uint64_t> otherLeaving{0}, otherArriving{0};
    uint64_t All() const { return testLeaving + testArriving + otherLeaving + otherArriving; }
};

Tally tally;
// The capture's address as datagrams carry it (4 or 16 bytes).
unsigned char captureAddress[16] = {};

void OnCaptureTally(const char* data, int length) {
    if (length <= 0)
        return;
    switch (CPacket::FrameScope()) {
        case CaptureScope::Test: {
            // Before any peers, another address's datagrams are the test's
            // too: those not to the capture's address left.
            const bool ipv6 = (static_cast<uint8_t>(data[0]) >> 4) == 6;
            const bool toCapture =
                std::memcmp(data + (ipv6 ? 24 : 16), captureAddress, ipv6 ? 16 : 4) == 0;
            (toCapture ? tally.testArriving : tally.testLeaving) += length;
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

sockaddr_storage EndpointOf(const char* address, socklen_t* length) {
    sockaddr_storage endpoint{};
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    EXPECT_TRUE(parsed && parsed->ToSockaddr(kPort, &endpoint, length)) << address;
    return endpoint;
}

Fd BoundSocket(const char* address) {
    socklen_t length = 0;
    const sockaddr_storage endpoint = EndpointOf(address, &length);
    Fd socketFd(socket(endpoint.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&endpoint), length), 0)
        << address << ": " << strerror(errno);
    return socketFd;
}

// A datagram flow of fixed size between two bound sockets.
// `ipBytes` counts the headers of the row's family.
struct Flow {
    const Fd* from;
    const char* to;
    int ipBytes;
    int count;
    uint64_t Bytes() const { return static_cast<uint64_t>(ipBytes) * count; }
};

int ipUdpBytes = 28;

void Send(const Flow& flow) {
    const std::vector<char> payload(static_cast<size_t>(flow.ipBytes - ipUdpBytes), 'x');
    socklen_t length = 0;
    const sockaddr_storage to = EndpointOf(flow.to, &length);
    ASSERT_EQ(sendto(flow.from->Get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), length),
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

class CaptureScopeTest : public NetnsPairTest, public ::testing::WithParamInterface<FamilyRow> {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (!pair)
            return;
        const FamilyRow& row = GetParam();
        tally.testLeaving = tally.testArriving = tally.otherLeaving = tally.otherArriving = 0;
        ipUdpBytes = row.ipUdpBytes;
        std::memcpy(captureAddress, IpAddress::Parse(row.driver)->Bytes().data(), 16);
        // One counter per direction of the test's own datagrams, at the
        // driver host's IP layer.
        const std::string family = row.ipv6 ? "ip6" : "ip";
        const std::string rules =
            "table " + family + " scope { chain out { type filter hook " + "output priority 0; " +
            family + " saddr " + row.driver + " " + family + " daddr " + row.node +
            " counter; }; chain in { type filter hook input priority 0; " + family + " saddr " +
            row.node + " " + family + " daddr " + row.driver + " counter; }; }";
        ASSERT_EQ(testsupport::RunCommand("echo \"" + rules + "\" | ip netns exec " +
                                          pair->DriverNs() + " nft -f -"),
                  0);
        if (row.ipv6) {
            ASSERT_NO_FATAL_FAILURE(measuretest::AddIpv6Addresses(*pair));
        } else {
            // The link's own IPv6 chatter would be other traffic.
            for (const auto& [ns, dev] : {std::pair{pair->NodeNs(), pair->NodeIf()},
                                          std::pair{pair->DriverNs(), pair->DriverIf()}}) {
                ASSERT_EQ(pair->Exec(ns, "sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=1"), 0);
            }
        }
        ASSERT_EQ(
            pair->Exec(pair->DriverNs(), "ip addr add " + std::string(row.otherOwnAddress) +
                                             Prefix(row) + " dev " + pair->DriverIf() + Nodad(row)),
            0);
        ASSERT_EQ(
            pair->Exec(pair->NodeNs(), "ip addr add " + std::string(row.otherHost) + Prefix(row) +
                                           " dev " + pair->NodeIf() + Nodad(row)),
            0);
        ASSERT_NO_FATAL_FAILURE(measuretest::PinNeighbours(*pair, {row.node, row.otherHost},
                                                           {row.driver, row.otherOwnAddress}));
        if (row.ipv6) {
            ASSERT_NO_FATAL_FAILURE(measuretest::WaitForQuietLink(*pair));
        }
        {
            EnterNamespace inDriver(pair->DriverNs());
            ASSERT_TRUE(inDriver.Ok());
            capture = std::make_unique<CPacket>(&OnCaptureTally);
            driverTest = BoundSocket(row.driver);
            driverOther = BoundSocket(row.otherOwnAddress);
        }
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        node = BoundSocket(row.node);
        otherHost = BoundSocket(row.otherHost);
    }

    static std::string Prefix(const FamilyRow& row) { return row.ipv6 ? "/64" : "/24"; }
    static std::string Nodad(const FamilyRow& row) { return row.ipv6 ? " nodad" : ""; }

    void TearDown() override {
        if (capture)
            capture->Stop();
    }

    bool StartCapture() {
        EnterNamespace inDriver(pair->DriverNs());
        return inDriver.Ok() && capture->Start(GetParam().driver, 0);
    }

    // The kernel's counts of the test's own datagrams: {leaving, arriving}.
    std::pair<uint64_t, uint64_t> KernelTestBytes() {
        std::string listing;
        EXPECT_EQ(
            pair->Exec(pair->DriverNs(),
                       std::string("nft list table ") + (GetParam().ipv6 ? "ip6" : "ip") + " scope",
                       &listing),
            0);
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

TEST_P(CaptureScopeTest, TestFiguresMatchKernelOtherTrafficApartByDirection) {
    const FamilyRow& row = GetParam();
    ASSERT_TRUE(capture->SetTestPeers({row.node}));
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    const std::vector<Flow> test = {{&driverTest, row.node, 1000, 1500},
                                    {&node, row.driver, 500, 800}};
    const std::vector<Flow> leaving = {{&driverOther, row.node, 1200, 2000},
                                       {&driverTest, row.otherHost, 400, 400}};
    const std::vector<Flow> arriving = {{&node, row.otherOwnAddress, 700, 600},
                                        {&otherHost, row.driver, 300, 400}};
    const testsupport::LinkCounters linkBefore = pair->Counters(false);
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
    // The link's own count of everything the capture saw, link headers
    // aside: the other traffic's sizes too.
    const testsupport::LinkCounters link = testsupport::Growth(linkBefore, pair->Counters(false));
    EXPECT_EQ(link.txBytes - link.txPackets * NetnsPair::kLinkHeaderBytes,
              tally.testLeaving + tally.otherLeaving);
    EXPECT_EQ(link.rxBytes - link.rxPackets * NetnsPair::kLinkHeaderBytes,
              tally.testArriving + tally.otherArriving);
}

// Peers changed while both flows run: each datagram lands in exactly one
// class, none is lost at the change, and the change takes hold.
TEST_P(CaptureScopeTest, ChangeUnderTrafficLosesNothing) {
    const FamilyRow& row = GetParam();
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    const std::vector<Flow> flows = {{&driverTest, row.node, 1000, 1500},
                                     {&driverOther, row.node, 800, 1500}};
    std::thread sender([&] { SendInterleaved(flows, 400us); });
    // Until the first call everything is the test's; then the peer's, then
    // nobody's, then the peer's again.
    for (const std::vector<std::string>& peers :
         {std::vector<std::string>{row.node}, std::vector<std::string>{},
          std::vector<std::string>{row.node}}) {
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

TEST_P(CaptureScopeTest, RefusesPeersThatAreNoAddresses) {
    const FamilyRow& row = GetParam();
    EXPECT_FALSE(capture->SetTestPeers({row.node, "node.example"}));
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    // Nothing was set: everything is still the test's.
    SendInterleaved({{&driverOther, row.node, 600, 50}});
    WaitForTally(600 * 50);
    EXPECT_EQ(tally.testLeaving, 600u * 50);
}

// A peer of the other family is none of the test's: its datagrams cannot
// run between it and the capture's address, and the test's own fall to
// other traffic as with no peer at all.
TEST_P(CaptureScopeTest, PeersOfTheOtherFamilyAreNoneOfTheTests) {
    const FamilyRow& row = GetParam();
    ASSERT_TRUE(capture->SetTestPeers({row.ipv6 ? "198.18.0.1" : "2001:db8::1"}));
    ASSERT_TRUE(StartCapture()) << capture->GetError();
    const Flow flow{&driverTest, row.node, 700, 100};
    SendInterleaved({flow});
    WaitForTally(flow.Bytes());
    EXPECT_EQ(tally.otherLeaving, flow.Bytes());
    EXPECT_EQ(tally.testLeaving + tally.testArriving + tally.otherArriving, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, CaptureScopeTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
