// Capture on the links users measure besides veth and loopback: a VLAN
// interface, a tun device carrying raw IP as VPN tunnels do, and tagged or
// padded frames as a real Ethernet link delivers them. Each check compares
// what the capture and meter count with the kernel's own counters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../protocol/TestPeers.h"
#include "MeteredTransfer.h"
#include "NetnsCommands.h"
#include "NetnsPair.h"
#include "measure/CPacket.h"
#include "measure/HeaderDecoding.h"
#include "measure/TrafficMeter.h"

namespace {

using namespace std::chrono_literals;
using peers::Fd;
using testsupport::EnterNamespace;
using testsupport::LinkCounters;
using testsupport::NetnsPair;

// Two ends of a link, one in each of the pair's namespaces, with the node's
// end measured.
struct Link {
    std::string nodeDevice, driverDevice;
    std::string nodeAddress, driverAddress;
};

// How many bytes each direction's kernel counter adds to a datagram of this
// device. Found by sending datagrams of a known size each way, since
// devices differ in what they count: veth whole Ethernet frames, tun bare
// IP, and a VLAN device need not count both directions alike.
struct HeaderBytes {
    int64_t received = 0;
    int64_t sent = 0;
};

class LinkTypeTest : public NetnsPairTest {
  protected:
    void SendDatagrams(const std::string& fromNs, const std::string& from, const std::string& to,
                       int count) {
        Fd socketFd;
        {
            EnterNamespace inside(fromNs);
            ASSERT_TRUE(inside.Ok());
            socketFd = Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        }
        const sockaddr_in local = peers::MakeAddress(from, 0);
        ASSERT_EQ(bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
            << strerror(errno);
        const sockaddr_in target = peers::MakeAddress(to, kDiscardPort);
        const std::vector<char> payload(kCalibrationPayload, 'c');
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(sendto(socketFd.Get(), payload.data(), payload.size(), 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof target),
                      static_cast<ssize_t>(payload.size()))
                << strerror(errno);
            std::this_thread::sleep_for(2ms);
        }
    }

    // A socket that takes the calibration datagrams, so that no
    // unreachable-port answer adds to the counts.
    Fd Receiver(const std::string& ns, const std::string& address) {
        EnterNamespace inside(ns);
        EXPECT_TRUE(inside.Ok());
        Fd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in local = peers::MakeAddress(address, kDiscardPort);
        EXPECT_EQ(bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
            << address << ": " << strerror(errno);
        return socketFd;
    }

    HeaderBytes Calibrate(const Link& link) {
        const Fd nodeReceiver = Receiver(pair->NodeNs(), link.nodeAddress);
        const Fd driverReceiver = Receiver(pair->DriverNs(), link.driverAddress);
        // A first exchange settles neighbour discovery, which would
        // otherwise add its frames to the counts below.
        SendDatagrams(pair->DriverNs(), link.driverAddress, link.nodeAddress, 1);
        SendDatagrams(pair->NodeNs(), link.nodeAddress, link.driverAddress, 1);
        std::this_thread::sleep_for(300ms);
        constexpr int kCount = 20;
        const LinkCounters before = testsupport::InterfaceCounters(pair->NodeNs(), link.nodeDevice);
        SendDatagrams(pair->DriverNs(), link.driverAddress, link.nodeAddress, kCount);
        SendDatagrams(pair->NodeNs(), link.nodeAddress, link.driverAddress, kCount);
        std::this_thread::sleep_for(300ms);
        const LinkCounters delta = testsupport::Growth(
            before, testsupport::InterfaceCounters(pair->NodeNs(), link.nodeDevice));
        EXPECT_EQ(delta.rxPackets, uint64_t{kCount}) << "only the calibration crossed";
        EXPECT_EQ(delta.txPackets, uint64_t{kCount}) << "only the calibration crossed";
        const int64_t datagram = 20 + 8 + kCalibrationPayload;
        return {static_cast<int64_t>(delta.rxBytes) / kCount - datagram,
                static_cast<int64_t>(delta.txBytes) / kCount - datagram};
    }

    // A TCP transfer from the driver's end to the node's, counted by capture
    // and meter on the node's end and compared with the device's counters.
    void ExpectTransferMatchesKernel(const Link& link, size_t transferBytes) {
        const HeaderBytes header = Calibrate(link);
        if (HasFatalFailure())
            return;
        RecordProperty("received_header_bytes", std::to_string(header.received));
        RecordProperty("sent_header_bytes", std::to_string(header.sent));
        for (int64_t bytes : {header.received, header.sent})
            ASSERT_TRUE(bytes == 0 || bytes == 14 || bytes == 18) << "header bytes " << bytes;

        const measuretest::MeteredTransfer transfer{link.nodeAddress,
                                                    kTransferPort,
                                                    transferBytes,
                                                    [&] { return testsupport::InterfaceCounters(pair->NodeNs(), link.nodeDevice); },
                                                    header.received,
                                                    header.sent};
        measuretest::MeteredTotals totals;
        measuretest::RunMeteredTransfer(*pair, transfer, &totals);
        if (HasFatalFailure())
            return;
        EXPECT_GT(totals.kernelIn, double(transferBytes));
        EXPECT_NEAR(totals.download, totals.kernelIn, totals.kernelIn * 0.005);
        EXPECT_NEAR(totals.upload, totals.kernelOut, totals.kernelOut * 0.005);
        EXPECT_GT(totals.upload, 0);  // the acknowledgements
    }

    static constexpr uint16_t kDiscardPort = 47060;
    static constexpr uint16_t kTransferPort = 47061;
    static constexpr int kCalibrationPayload = 1000;
};

// The calibration the checks below rely on, where the answer is known:
// veth counts Ethernet frames, 14 header bytes each way.
TEST_F(LinkTypeTest, CalibrationFindsTheEthernetHeaderOfVeth) {
    for (const auto& [ns, device] :
         {std::pair{pair->NodeNs(), pair->NodeIf()}, std::pair{pair->DriverNs(), pair->DriverIf()}})
        pair->Exec(ns, "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=1");
    const Link veth{pair->NodeIf(), pair->DriverIf(), NetnsPair::kNodeAddress,
                    NetnsPair::kDriverAddress};
    const HeaderBytes header = Calibrate(veth);
    EXPECT_EQ(header.received, NetnsPair::kLinkHeaderBytes);
    EXPECT_EQ(header.sent, NetnsPair::kLinkHeaderBytes);
}

TEST_F(LinkTypeTest, VlanInterfaceMatchesKernelCounters) {
    const Link link{pair->NodeIf() + ".10", pair->DriverIf() + ".10", "198.19.10.1", "198.19.10.2"};
    std::string why;
    if (pair->Exec(pair->NodeNs(),
                   "ip link add link " + pair->NodeIf() + " name " + link.nodeDevice +
                       " type vlan id 10 2>&1",
                   &why) != 0) {
        GTEST_SKIP() << "this kernel makes no 802.1Q VLAN interfaces: " << why;
    }
    ASSERT_EQ(pair->Exec(pair->DriverNs(), "ip link add link " + pair->DriverIf() + " name " +
                                               link.driverDevice + " type vlan id 10"),
              0);
    // No IPv6 on the VLAN: its listener reports would cross it too.
    pair->Exec(pair->NodeNs(), "sysctl -qw net.ipv6.conf." + link.nodeDevice + ".disable_ipv6=1");
    pair->Exec(pair->DriverNs(),
               "sysctl -qw net.ipv6.conf." + link.driverDevice + ".disable_ipv6=1");
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip addr add " + link.nodeAddress + "/24 dev " +
                                             link.nodeDevice + " && ip link set " +
                                             link.nodeDevice + " up"),
              0);
    ASSERT_EQ(pair->Exec(pair->DriverNs(), "ip addr add " + link.driverAddress + "/24 dev " +
                                               link.driverDevice + " && ip link set " +
                                               link.driverDevice + " up"),
              0);
    ExpectTransferMatchesKernel(link, 100u * 1000 * 1000);
}

// Moves packets between two tun devices until stopped, as a tunnel's
// endpoints would: whatever one end's kernel sends comes out of the other.
class TunBridge {
  public:
    TunBridge(int a, int b) : a(a), b(b) {
        thread = std::thread([this] { Run(); });
    }
    ~TunBridge() {
        stop = true;
        thread.join();
    }
    TunBridge(const TunBridge&) = delete;
    TunBridge& operator=(const TunBridge&) = delete;

  private:
    void Run() {
        std::vector<char> packet(65536);
        pollfd waits[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        while (!stop) {
            if (poll(waits, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(waits[i].revents & POLLIN))
                    continue;
                const ssize_t got = read(waits[i].fd, packet.data(), packet.size());
                if (got > 0) {
                    [[maybe_unused]] const ssize_t put =
                        write(waits[1 - i].fd, packet.data(), static_cast<size_t>(got));
                }
            }
        }
    }

    int a, b;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A tun device made inside a namespace; it goes away with its descriptor.
Fd OpenTun(const std::string& ns, const std::string& name) {
    EnterNamespace inside(ns);
    if (!inside.Ok())
        return Fd();
    Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (tun.Get() < 0)
        return tun;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun.Get(), TUNSETIFF, &request) != 0)
        return Fd();
    return tun;
}

TEST_F(LinkTypeTest, TunDeviceMatchesKernelCounters) {
    const std::string suffix = std::to_string(getpid());
    const Link link{"nktn" + suffix, "nktd" + suffix, "198.19.20.1", "198.19.20.2"};
    Fd nodeTun = OpenTun(pair->NodeNs(), link.nodeDevice);
    Fd driverTun = OpenTun(pair->DriverNs(), link.driverDevice);
    ASSERT_GE(nodeTun.Get(), 0) << "tun device: " << strerror(errno);
    ASSERT_GE(driverTun.Get(), 0) << "tun device: " << strerror(errno);
    for (const auto& [ns, device, local, peer] :
         {std::tuple{pair->NodeNs(), link.nodeDevice, link.nodeAddress, link.driverAddress},
          std::tuple{pair->DriverNs(), link.driverDevice, link.driverAddress, link.nodeAddress}}) {
        // No IPv6 on the tunnel: its router solicitations would cross it too.
        pair->Exec(ns, "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=1");
        ASSERT_EQ(pair->Exec(ns, "ip addr add " + local + " peer " + peer + " dev " + device +
                                     " && ip link set " + device + " up"),
                  0);
    }
    TunBridge bridge(nodeTun.Get(), driverTun.Get());
    ExpectTransferMatchesKernel(link, 30u * 1000 * 1000);
}

// Datagrams from the driver's address to this port, as the capture gave them.
constexpr uint16_t kInjectedPort = 47070;
std::mutex injectedLock;
std::vector<int> injectedLengths;

void OnCaptureInjected(const char* data, int length) {
    if (length < 28)
        return;
    const IpHeaderInfo ip = DecodeIpHeader(data);
    const UdpHeaderInfo udp = DecodeUdpHeader(data + 20);
    if (ip.protocol != 17 || udp.destinationPort != kInjectedPort ||
        std::string(ip.sourceAddress) != NetnsPair::kDriverAddress)
        return;
    std::lock_guard<std::mutex> hold(injectedLock);
    injectedLengths.push_back(length);
}

std::vector<unsigned char> MacOf(const NetnsPair& pair, const std::string& ns,
                                 const std::string& dev) {
    std::string text;
    pair.Exec(ns, "cat /sys/class/net/" + dev + "/address", &text);
    std::vector<unsigned char> mac(6);
    unsigned parts[6] = {};
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3],
                    &parts[4], &parts[5]) == 6) {
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<unsigned char>(parts[i]);
    }
    return mac;
}

struct InjectedFrame {
    std::vector<uint16_t> tags;  // tag protocol ids, outermost first
    int datagramBytes;           // IPv4 datagram, 28 or more
    int frameBytes;              // at least the frame's own size; the rest is padding
};

std::vector<unsigned char> BuildFrame(const InjectedFrame& shape,
                                      const std::vector<unsigned char>& to,
                                      const std::vector<unsigned char>& from) {
    std::vector<unsigned char> frame(to);
    frame.insert(frame.end(), from.begin(), from.end());
    const auto put16 = [&](unsigned value) {
        frame.push_back(static_cast<unsigned char>(value >> 8));
        frame.push_back(static_cast<unsigned char>(value));
    };
    for (uint16_t tpid : shape.tags) {
        put16(tpid);
        put16(10);  // VLAN 10
    }
    put16(0x0800);
    std::vector<unsigned char> ip(static_cast<size_t>(shape.datagramBytes), 'z');
    ip[0] = 0x45;
    ip[1] = 0;
    ip[2] = static_cast<unsigned char>(shape.datagramBytes >> 8);
    ip[3] = static_cast<unsigned char>(shape.datagramBytes);
    ip[6] = ip[7] = 0;
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, NetnsPair::kDriverAddress, &ip[12]);
    inet_pton(AF_INET, NetnsPair::kNodeAddress, &ip[16]);
    ip[20] = 0xB0;  // source port 45056
    ip[21] = 0x00;
    ip[22] = static_cast<unsigned char>(kInjectedPort >> 8);
    ip[23] = static_cast<unsigned char>(kInjectedPort);
    ip[24] = static_cast<unsigned char>((shape.datagramBytes - 20) >> 8);
    ip[25] = static_cast<unsigned char>(shape.datagramBytes - 20);
    ip[26] = ip[27] = 0;  // no UDP checksum
    frame.insert(frame.end(), ip.begin(), ip.end());
    if (frame.size() < static_cast<size_t>(shape.frameBytes))
        frame.resize(static_cast<size_t>(shape.frameBytes), 0);
    return frame;
}

// Frames as an Ethernet link hands them over: tagged, doubly tagged, and
// padded to the 60-byte minimum. The kernel moves the outer tag out of the
// frame on receipt and the capture library puts it back.
TEST_F(LinkTypeTest, TaggedAndPaddedFramesCountTheirDatagramsOnly) {
    const std::vector<InjectedFrame> kinds = {
        {{0x8100}, 1028, 0},         // one 802.1Q tag
        {{0x88A8, 0x8100}, 528, 0},  // 802.1ad outer tag over 802.1Q
        {{}, 28, 60},                // UDP without payload, padded
        {{}, 40, 60},                // a TCP-sized datagram, padded
        {{0x8100}, 29, 64},          // tagged and padded
    };
    constexpr int kEach = 10;
    injectedLengths.clear();
    // The link's own IPv6 chatter (listener reports of a fresh link) would
    // add frames to the kernel's counts.
    ASSERT_EQ(pair->Exec(pair->NodeNs(),
                         "sysctl -qw net.ipv6.conf." + pair->NodeIf() + ".disable_ipv6=1"),
              0);
    ASSERT_EQ(pair->Exec(pair->DriverNs(),
                         "sysctl -qw net.ipv6.conf." + pair->DriverIf() + ".disable_ipv6=1"),
              0);
    const auto nodeMac = MacOf(*pair, pair->NodeNs(), pair->NodeIf());
    const auto driverMac = MacOf(*pair, pair->DriverNs(), pair->DriverIf());

    CPacket capture(OnCaptureInjected);
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        ASSERT_TRUE(capture.Start(NetnsPair::kNodeAddress, 0)) << capture.GetError();
    }
    Fd raw;
    sockaddr_ll device{};
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        raw = Fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        device.sll_ifindex = static_cast<int>(if_nametoindex(pair->DriverIf().c_str()));
    }
    ASSERT_GE(raw.Get(), 0) << strerror(errno);
    device.sll_family = AF_PACKET;
    device.sll_halen = 6;

    const LinkCounters before = pair->Counters(true);
    uint64_t frameBytes = 0, datagramBytes = 0;
    for (int round = 0; round < kEach; ++round) {
        for (const InjectedFrame& kind : kinds) {
            const auto frame = BuildFrame(kind, nodeMac, driverMac);
            ASSERT_EQ(sendto(raw.Get(), frame.data(), frame.size(), 0,
                             reinterpret_cast<const sockaddr*>(&device), sizeof device),
                      static_cast<ssize_t>(frame.size()))
                << strerror(errno);
            frameBytes += frame.size();
            datagramBytes += static_cast<uint64_t>(kind.datagramBytes);
        }
    }
    const size_t expected = kinds.size() * kEach;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> hold(injectedLock);
            if (injectedLengths.size() >= expected)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    const LinkCounters delta = testsupport::Growth(before, pair->Counters(true));
    capture.Stop();

    // The kernel counted the frames as sent, link headers and padding
    // included; the capture counts the datagrams inside them.
    EXPECT_EQ(delta.rxPackets, expected);
    EXPECT_EQ(delta.rxBytes, frameBytes);
    std::lock_guard<std::mutex> hold(injectedLock);
    ASSERT_EQ(injectedLengths.size(), expected);
    uint64_t counted = 0;
    for (size_t i = 0; i < injectedLengths.size(); ++i) {
        EXPECT_EQ(injectedLengths[i], kinds[i % kinds.size()].datagramBytes) << "frame " << i;
        counted += static_cast<uint64_t>(injectedLengths[i]);
    }
    EXPECT_EQ(counted, datagramBytes);
}

}  // namespace
