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

#include "NetnsPair.h"
#include "measure/CPacket.h"
#include "measure/HeaderDecoding.h"
#include "measure/TrafficMeter.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EnterNamespace;
using testsupport::LinkCounters;
using testsupport::NetnsPair;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    int get() const { return fd; }

  private:
    int fd;
};

sockaddr_in Endpoint(const std::string& address, uint16_t port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
    return endpoint;
}

// Counters of any interface of a namespace.
LinkCounters CountersOf(const NetnsPair& pair, const std::string& ns, const std::string& dev) {
    std::string text;
    pair.Exec(
        ns,
        "cd /sys/class/net/" + dev + "/statistics && cat rx_bytes rx_packets tx_bytes tx_packets",
        &text);
    LinkCounters counters;
    std::istringstream in(text);
    in >> counters.rxBytes >> counters.rxPackets >> counters.txBytes >> counters.txPackets;
    return counters;
}

LinkCounters Delta(const LinkCounters& before, const LinkCounters& after) {
    return {after.rxBytes - before.rxBytes, after.rxPackets - before.rxPackets,
            after.txBytes - before.txBytes, after.txPackets - before.txPackets};
}

// The meter fed by the capture, its data reports summed.
TrafficMeter* countingMeter = nullptr;
std::mutex totalsLock;
double downloadTotal = 0, uploadTotal = 0;
std::atomic<int> dataReports{0};

void OnCaptureCount(const char* data, int length) {
    countingMeter->CountDatagram(data, length);
}

void OnMeterReport(int kind, float download, float upload) {
    if (kind != DataBytes)
        return;
    std::lock_guard<std::mutex> hold(totalsLock);
    downloadTotal += download;
    uploadTotal += upload;
    ++dataReports;
}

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
        const sockaddr_in local = Endpoint(from, 0);
        ASSERT_EQ(bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
            << strerror(errno);
        const sockaddr_in target = Endpoint(to, kDiscardPort);
        const std::vector<char> payload(kCalibrationPayload, 'c');
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(sendto(socketFd.get(), payload.data(), payload.size(), 0,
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
        const sockaddr_in local = Endpoint(address, kDiscardPort);
        EXPECT_EQ(bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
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
        const LinkCounters before = CountersOf(*pair, pair->NodeNs(), link.nodeDevice);
        SendDatagrams(pair->DriverNs(), link.driverAddress, link.nodeAddress, kCount);
        SendDatagrams(pair->NodeNs(), link.nodeAddress, link.driverAddress, kCount);
        std::this_thread::sleep_for(300ms);
        const LinkCounters delta =
            Delta(before, CountersOf(*pair, pair->NodeNs(), link.nodeDevice));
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

        downloadTotal = uploadTotal = 0;
        dataReports = 0;
        TrafficFilter filter;
        filter.AddAddressRule("*.*.*.*", 1);
        filter.AddPortRule(0, 1);
        filter.SetLocalAddress(link.nodeAddress);
        const std::vector<TrafficFilter> filters{filter};
        TrafficMeter meter(OnMeterReport);
        countingMeter = &meter;
        CPacket capture(OnCaptureCount);

        Fd listener, client;
        {
            EnterNamespace inNode(pair->NodeNs());
            ASSERT_TRUE(inNode.Ok());
            listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in local = Endpoint(link.nodeAddress, kTransferPort);
            ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local),
                      0)
                << strerror(errno);
            ASSERT_EQ(listen(listener.get(), 1), 0);
            ASSERT_TRUE(capture.Start(link.nodeAddress, 0)) << capture.GetError();
        }
        {
            EnterNamespace inDriver(pair->DriverNs());
            ASSERT_TRUE(inDriver.Ok());
            client = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }
        meter.Start(kPeriodMs, filters);
        const LinkCounters before = CountersOf(*pair, pair->NodeNs(), link.nodeDevice);

        std::atomic<size_t> received{0};
        std::thread receiver([&] {
            Fd connection(accept(listener.get(), nullptr, nullptr));
            const timeval limit{30, 0};
            setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::vector<char> buffer(1 << 20);
            ssize_t got;
            while ((got = recv(connection.get(), buffer.data(), buffer.size(), 0)) > 0)
                received += static_cast<size_t>(got);
        });
        const sockaddr_in node = Endpoint(link.nodeAddress, kTransferPort);
        const timeval limit{30, 0};
        setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const bool connected =
            connect(client.get(), reinterpret_cast<const sockaddr*>(&node), sizeof node) == 0;
        EXPECT_TRUE(connected) << strerror(errno);
        const std::vector<char> chunk(256 * 1024, 'y');
        size_t sent = 0;
        while (connected && sent < transferBytes) {
            const ssize_t put = send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (put <= 0)
                break;
            sent += static_cast<size_t>(put);
        }
        shutdown(client.get(), SHUT_RDWR);
        if (!connected)
            shutdown(listener.get(), SHUT_RDWR);
        receiver.join();
        ASSERT_GE(sent, transferBytes);
        ASSERT_EQ(received.load(), sent);

        std::this_thread::sleep_for(300ms);  // the closing segments cross too
        const LinkCounters delta =
            Delta(before, CountersOf(*pair, pair->NodeNs(), link.nodeDevice));
        capture.Stop();
        // Two more periods report whatever the capture handed over last.
        const int reportsAtStop = dataReports;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (dataReports < reportsAtStop + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        meter.Stop(true);

        const double kernelIn =
            double(delta.rxBytes) - double(header.received) * double(delta.rxPackets);
        const double kernelOut =
            double(delta.txBytes) - double(header.sent) * double(delta.txPackets);
        std::lock_guard<std::mutex> hold(totalsLock);
        RecordProperty("counted", std::to_string(downloadTotal + uploadTotal));
        RecordProperty("kernel", std::to_string(kernelIn + kernelOut));
        RecordProperty("drops", std::to_string(capture.GetDropCount()));
        EXPECT_GT(kernelIn, double(transferBytes));
        EXPECT_NEAR(downloadTotal, kernelIn, kernelIn * 0.005);
        EXPECT_NEAR(uploadTotal, kernelOut, kernelOut * 0.005);
        EXPECT_GT(uploadTotal, 0);  // the acknowledgements
    }

    static constexpr uint16_t kDiscardPort = 47060;
    static constexpr uint16_t kTransferPort = 47061;
    static constexpr int kCalibrationPayload = 1000;
    static constexpr unsigned kPeriodMs = 100;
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
    if (tun.get() < 0)
        return tun;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun.get(), TUNSETIFF, &request) != 0)
        return Fd();
    return tun;
}

TEST_F(LinkTypeTest, TunDeviceMatchesKernelCounters) {
    const std::string suffix = std::to_string(getpid());
    const Link link{"nktn" + suffix, "nktd" + suffix, "198.19.20.1", "198.19.20.2"};
    Fd nodeTun = OpenTun(pair->NodeNs(), link.nodeDevice);
    Fd driverTun = OpenTun(pair->DriverNs(), link.driverDevice);
    ASSERT_GE(nodeTun.get(), 0) << "tun device: " << strerror(errno);
    ASSERT_GE(driverTun.get(), 0) << "tun device: " << strerror(errno);
    for (const auto& [ns, device, local, peer] :
         {std::tuple{pair->NodeNs(), link.nodeDevice, link.nodeAddress, link.driverAddress},
          std::tuple{pair->DriverNs(), link.driverDevice, link.driverAddress, link.nodeAddress}}) {
        // No IPv6 on the tunnel: its router solicitations would cross it too.
        pair->Exec(ns, "sysctl -qw net.ipv6.conf." + device + ".disable_ipv6=1");
        ASSERT_EQ(pair->Exec(ns, "ip addr add " + local + " peer " + peer + " dev " + device +
                                     " && ip link set " + device + " up"),
                  0);
    }
    TunBridge bridge(nodeTun.get(), driverTun.get());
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
    ASSERT_GE(raw.get(), 0) << strerror(errno);
    device.sll_family = AF_PACKET;
    device.sll_halen = 6;

    const LinkCounters before = pair->Counters(true);
    uint64_t frameBytes = 0, datagramBytes = 0;
    for (int round = 0; round < kEach; ++round) {
        for (const InjectedFrame& kind : kinds) {
            const auto frame = BuildFrame(kind, nodeMac, driverMac);
            ASSERT_EQ(sendto(raw.get(), frame.data(), frame.size(), 0,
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
    const LinkCounters delta = Delta(before, pair->Counters(true));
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
