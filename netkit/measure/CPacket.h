// Public. Capture endpoint: every IPv4 and IPv6 datagram of the interface
// that holds a local address, both directions, handed to a callback on its own thread,
// each told as the test's own or as other traffic (see SetTestPeers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CaptureScope.h"
#include "Ipv6Datagram.h"
#include "toolkit/WorkerThread.h"

class IpAddress;

// data: the datagram from the first byte of its IP header (version 4 or 6
// in its top nibble). length: the datagram's whole size on the wire (IP
// bytes, link header excluded), or a negative value for a failed receive.
// Only the first min(length, 120) bytes of an IPv4 datagram are readable,
// min(length, 356) of an IPv6 one (the capture keeps a short snapshot,
// CPacket::kSnapshotBytes and kIpv6SnapshotBytes, CPacket::ReadableBytes);
// bytes past what the wire carried read as zero.
struct pcap_pkthdr;

// A callable, so that it can carry its owner along.
using CaptureCallback = std::function<void(const char* data, int length)>;

class CPacket : public WorkerThread {
  public:
    // The longest IPv4 header (60 bytes) and TCP header (60): a SYN's MSS
    // option and a segment's header length behind IPv4 options.
    static constexpr int kSnapshotBytes = 120;
    // IPv6: the extension chain as far as Ipv6Datagram follows it, then the
    // longest TCP header.
    static constexpr int kIpv6SnapshotBytes = Ipv6Datagram::kMaxHeaderBytes + 60;
    // How many bytes of a datagram handed to the callback are readable.
    static int ReadableBytes(const char* data, int length) {
        const int room =
            (static_cast<uint8_t>(data[0]) >> 4) == 6 ? kIpv6SnapshotBytes : kSnapshotBytes;
        return length < room ? length : room;
    }

    explicit CPacket(CaptureCallback callback);
    ~CPacket() override;

    // `localAddress`: a dotted quad, or an IPv6 address (a link-local one
    // with its zone, fe80::1%eth0; an IPv4-mapped one stands for its IPv4
    // address). The capture opens the interface that holds it.
    bool Start(const std::string& localAddress, int port);
    void Stop();
    // Whether Start would take `localAddress` (as Start reads it) as this
    // host's: the kernel decides, as a datagram socket binds to it only
    // then (all of 127.0.0.0/8, say, but no other host of an attached
    // network; a link-local IPv6 address only with its zone).
    static bool IsLocalAddress(const std::string& localAddress);
    // The name of the interface that holds `localAddress` (or else the first
    // whose network contains it), as Start chooses; "" when none does or it
    // is no address.
    static std::string InterfaceOf(const std::string& localAddress);
    std::string GetError() const;
    // Datagrams that the kernel dropped since Start (pcap's counter).
    uint64_t GetDropCount() const;
    // Inside the callback, on the capture thread: when the kernel took the
    // frame (CLOCK_REALTIME nanoseconds). The capture hands frames over in
    // blocks, so this can lie well before the callback runs.
    static int64_t FrameTimeNs();
    // Inside the callback, on the capture thread: whether the datagram is
    // the test's own or other traffic, and which way that went. Other
    // traffic comes with its size alone: only its first bytes are readable.
    static CaptureScope FrameScope();

    // Any thread, any time (also before Start, and kept across restarts):
    // from now on the test's datagrams are exactly those between the
    // capture's local address and one of these addresses, both ways;
    // everything else is other traffic. Until the first call every datagram
    // is the test's; with none, none is. The kernel applies the change on
    // the capture thread, a moment later. Peers are dotted quads or IPv6
    // addresses (as Start reads them); one of the other family than the
    // capture's local address is none of the test's. False, changing
    // nothing, when an address is neither.
    bool SetTestPeers(const std::vector<std::string>& peers);
    // Any thread, any time (kept across restarts, like the peers): more
    // addresses of this host, of either family, that count as local beside
    // Start's, so that a host serving both families sees the test of each:
    // the test's datagrams then run between any local address and a peer of
    // its family. The capture still opens Start's interface only. False,
    // changing nothing, when an address is none.
    bool SetExtraLocalAddresses(const std::vector<std::string>& addresses);
    // Every address that the interface holds, both families in the order
    // the kernel lists them; a link-local IPv6 one with its zone.
    static std::vector<std::string> AddressesOfInterface(const std::string& interfaceName);

  protected:
    uint32_t Run() override;
    void Wake() override;

  private:
    CaptureCallback callback;
    struct State;
    // pcap's per-frame handler (capture thread): strips the link header and
    // hands the datagram's snapshot to the callback.
    static void OnFrame(unsigned char* user, const pcap_pkthdr* header, const unsigned char* frame);
    void RefreshDropCount();
    // Capture thread (or Start, before it runs): puts the latest peers
    // into the kernel's program.
    void ApplyTestPeers();

    std::unique_ptr<State> state;
};
