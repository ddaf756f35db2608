#include "CPacket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "LinkHeader.h"
#include "ScopeFilter.h"
#include "toolkit/IpAddress.h"
#include "toolkit/Socket.h"

namespace {

// The kernel keeps at most this much of each frame: the largest link header
// we strip (Ethernet with two VLAN tags is 22 bytes, Linux cooked v2 is 20)
// plus the snapshot handed on, with room to spare.
constexpr int kSnapLength = CPacket::kSnapshotBytes + 64;
// The same for IPv6 datagrams, which the kernel's program cuts apart: "the
// length of the cut is the class" holds for each family by itself.
constexpr int kIpv6SnapLength = CPacket::kIpv6SnapshotBytes + 64;
// Large enough to ride out a scheduling gap of the capture thread at
// gigabit packet rates with the short snapshot above.
constexpr int kKernelBufferBytes = 64 * 1024 * 1024;
// How long the kernel may hold a partly filled block back. Long delays
// would move bytes into the meter's next period; immediate mode would cost
// one wake-up per packet.
constexpr int kBlockTimeoutMs = 10;
// How often the capture thread refreshes the drop counter while idle.
constexpr int kStatsIntervalMs = 100;

constexpr int kCodeInvalid = 10022;
constexpr int kCodeAccess = 10013;
constexpr int kCodeNotSupported = 10045;
constexpr int kCodeAddressNotAvailable = 10049;
constexpr int kCodeNetworkDown = 10050;

struct PcapCloser {
    void operator()(pcap_t* handle) const { pcap_close(handle); }
};

class UniqueFd {
  public:
    UniqueFd() = default;
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    void Reset(int newFd = -1) {
        if (fd >= 0)
            close(fd);
        fd = newFd;
    }
    int Get() const { return fd; }

  private:
    int fd = -1;
};

struct IfAddrsList {
    ifaddrs* head = nullptr;
    IfAddrsList() {
        if (getifaddrs(&head) != 0)
            head = nullptr;
    }
    ~IfAddrsList() {
        if (head)
            freeifaddrs(head);
    }
    IfAddrsList(const IfAddrsList&) = delete;
    IfAddrsList& operator=(const IfAddrsList&) = delete;
};

// The address as Start reads it: a mapped IPv6 address as its IPv4 one.
std::optional<IpAddress> LocalAddressOf(const std::string& text) {
    const std::optional<IpAddress> address = IpAddress::Parse(text);
    if (!address)
        return std::nullopt;
    return address->Unmapped();
}

// Whether this host owns the address, decided by the kernel itself: a
// datagram socket binds to it only then. That takes in every address of a
// local route (all of 127.0.0.0/8, not only 127.0.0.1) and leaves out other
// hosts of an attached network, which an interface's netmask alone would
// let in. A link-local IPv6 address binds only with its zone.
bool OwnsAddress(const IpAddress& address) {
    sockaddr_storage endpoint{};
    socklen_t length = 0;
    if (!address.ToSockaddr(0, &endpoint, &length))
        return false;
    UniqueFd probe;
    probe.Reset(socket(endpoint.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.Get() < 0)
        return false;
    return bind(probe.Get(), reinterpret_cast<const sockaddr*>(&endpoint), length) == 0;
}

// The address bytes of an interface entry of the family (4 or 16), or null.
const uint8_t* EntryBytes(const sockaddr* entry, int family) {
    if (entry == nullptr || entry->sa_family != family)
        return nullptr;
    if (family == AF_INET)
        return reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(entry)->sin_addr);
    return reinterpret_cast<const sockaddr_in6*>(entry)->sin6_addr.s6_addr;
}

// The interface that holds the address, or else the first one whose network
// contains it (127.0.0.2 selects lo, which holds 127.0.0.1/8). A link-local
// IPv6 address is held only by the interface its zone names.
std::string InterfaceHolding(const IpAddress& address) {
    const int family = address.IsV4() ? AF_INET : AF_INET6;
    const size_t size = address.IsV4() ? 4 : 16;
    const uint8_t* wanted = address.Bytes().data();
    uint32_t zoneIndex = 0;
    if (address.IsLinkLocal()) {
        sockaddr_storage endpoint{};
        socklen_t length = 0;
        if (!address.ToSockaddr(0, &endpoint, &length))
            return {};
        zoneIndex = reinterpret_cast<const sockaddr_in6*>(&endpoint)->sin6_scope_id;
    }
    IfAddrsList list;
    std::string inNetwork;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        const uint8_t* own = EntryBytes(entry->ifa_addr, family);
        if (own == nullptr)
            continue;
        if (zoneIndex != 0 && if_nametoindex(entry->ifa_name) != zoneIndex)
            continue;
        if (std::memcmp(own, wanted, size) == 0)
            return entry->ifa_name;
        const uint8_t* mask = EntryBytes(entry->ifa_netmask, family);
        if (mask == nullptr || !inNetwork.empty())
            continue;
        bool anyMask = false;
        bool same = true;
        for (size_t index = 0; index < size; ++index) {
            anyMask |= mask[index] != 0;
            same &= (own[index] & mask[index]) == (wanted[index] & mask[index]);
        }
        if (anyMask && same)
            inNetwork = entry->ifa_name;
    }
    return inNetwork;
}

// Without a socket filter the kernel copies each frame whole into the ring,
// whatever the snapshot length: with segmentation offload that is up to
// 64 KB per captured TCP super-packet, and copying them cost more CPU than
// the sender's own send path. A filter that accepts everything and returns
// the snapshot length makes the kernel copy only that much: that of its
// family for each IP datagram (nothing of other frames, which carry no
// datagram to count).
bool CutInKernel(pcap_t* handle) {
    ScopeFilter everything;
    if (!everything.BuildCut(handle, kSnapLength, kIpv6SnapLength))
        return false;
    bpf_program program = everything.Program();
    return pcap_setfilter(handle, &program) == 0;
}

// The stamp and class of the frame whose datagram the capture thread is
// handing over.
thread_local int64_t frameTimeNs = 0;
thread_local CaptureScope frameScope = CaptureScope::Test;

bool AllAddresses(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        if (!IpAddress::Parse(address))
            return false;
    }
    return true;
}

}  // namespace

int64_t CPacket::FrameTimeNs() {
    return frameTimeNs;
}

CaptureScope CPacket::FrameScope() {
    return frameScope;
}

struct CPacket::State {
    std::unique_ptr<pcap_t, PcapCloser> handle;
    UniqueFd wakeFd;
    int linkType = 0;
    // Nanoseconds per unit of the stamps' fraction part.
    int64_t stampUnitNs = 1000;
    // True from a Start until the next Stop: the endpoint holds its capture
    // (or, after a failed Start, the failure's text).
    bool held = false;
    std::string errorText;
    std::atomic<uint64_t> drops{0};
    std::chrono::steady_clock::time_point lastStats;
    std::string localAddress;
    // The test's peers as last asked for (none asked: every datagram is the
    // test's), and whether the kernel's program lags behind them.
    std::mutex peersLock;
    std::optional<std::vector<std::string>> testPeers;
    std::vector<std::string> extraLocals;
    std::atomic<bool> peersChanged{false};
    // Held while wakeFd is replaced, and by wake-ups from other threads
    // than Start's and Stop's, which would otherwise write to a closed
    // descriptor's number.
    std::mutex wakeLock;
    void ResetWakeFd(int fd = -1) {
        std::lock_guard hold(wakeLock);
        wakeFd.Reset(fd);
    }
    // The callback's buffer: the snapshot, zero past what was captured.
    alignas(8) char snapshot[kIpv6SnapshotBytes] = {};
};

CPacket::CPacket(CaptureCallback callback)
    : callback(std::move(callback)), state(std::make_unique<State>()) {}

CPacket::~CPacket() {
    Stop();
}

bool CPacket::Start(const std::string& localAddress, int /*port: capture takes every port*/) {
    Stop();
    state->held = true;
    auto fail = [this](int code) {
        state->errorText = ErrorText(code);
        state->handle.reset();
        state->ResetWakeFd();
        return false;
    };

    // An empty address would mean every interface at once; the capture
    // measures exactly one, chosen by the address it holds.
    if (localAddress.empty())
        return fail(kCodeInvalid);
    const std::optional<IpAddress> address = LocalAddressOf(localAddress);
    if (!address)
        return fail(kCodeAddressNotAvailable);
    if (!OwnsAddress(*address))
        return fail(kCodeAddressNotAvailable);
    const std::string interfaceName = InterfaceHolding(*address);
    if (interfaceName.empty())
        return fail(kCodeAddressNotAvailable);

    char message[PCAP_ERRBUF_SIZE] = {};
    state->handle.reset(pcap_create(interfaceName.c_str(), message));
    if (!state->handle)
        return fail(kCodeAddressNotAvailable);
    pcap_t* handle = state->handle.get();
    pcap_set_snaplen(handle, kIpv6SnapLength);
    pcap_set_promisc(handle, 0);
    pcap_set_timeout(handle, kBlockTimeoutMs);
    pcap_set_buffer_size(handle, kKernelBufferBytes);
    // Where nanoseconds are not offered, the stamps stay in microseconds.
    pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO);
    const int activated = pcap_activate(handle);
    if (activated < 0) {
        switch (activated) {
            case PCAP_ERROR_PERM_DENIED:
                return fail(kCodeAccess);
            case PCAP_ERROR_NO_SUCH_DEVICE:
                return fail(kCodeAddressNotAvailable);
            case PCAP_ERROR_IFACE_NOT_UP:
                return fail(kCodeNetworkDown);
            default:
                return fail(kCodeInvalid);
        }
    }
    state->linkType = pcap_datalink(handle);
    state->stampUnitNs = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO ? 1 : 1000;
    if (!IsSupportedLinkType(state->linkType))
        return fail(kCodeNotSupported);
    if (!CutInKernel(handle))
        return fail(kCodeInvalid);
    state->localAddress = address->Text();
    // A new handle starts with the program that keeps everything.
    state->peersChanged.store(true, std::memory_order_release);
    ApplyTestPeers();
    if (pcap_setnonblock(handle, 1, message) != 0)
        return fail(kCodeInvalid);
    if (pcap_get_selectable_fd(handle) < 0)
        return fail(kCodeNotSupported);
    state->ResetWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (state->wakeFd.Get() < 0)
        return fail(ErrorCodeFromErrno(errno));

    state->drops.store(0, std::memory_order_relaxed);
    state->lastStats = std::chrono::steady_clock::now();
    state->errorText.clear();
    if (!WorkerThread::Start())
        return fail(ErrorCodeFromErrno(EAGAIN));
    return true;
}

void CPacket::Stop() {
    if (!state->held)
        return;
    WorkerThread::Stop(true);
    // The capture thread has ended: the handle is ours alone again.
    if (state->handle)
        RefreshDropCount();
    state->handle.reset();
    state->ResetWakeFd();
    state->errorText.clear();
    state->held = false;
}

bool CPacket::IsLocalAddress(const std::string& localAddress) {
    const std::optional<IpAddress> address = LocalAddressOf(localAddress);
    return address && OwnsAddress(*address);
}

std::string CPacket::InterfaceOf(const std::string& localAddress) {
    const std::optional<IpAddress> address = LocalAddressOf(localAddress);
    return address ? InterfaceHolding(*address) : std::string();
}

std::string CPacket::GetError() const {
    return state->held ? state->errorText : std::string();
}

uint64_t CPacket::GetDropCount() const {
    return state->drops.load(std::memory_order_relaxed);
}

bool CPacket::SetTestPeers(const std::vector<std::string>& peers) {
    if (!AllAddresses(peers))
        return false;
    {
        std::lock_guard hold(state->peersLock);
        state->testPeers = peers;
    }
    state->peersChanged.store(true, std::memory_order_release);
    // A capture thread that runs takes them at its next wake-up; Start
    // takes them otherwise.
    Wake();
    return true;
}

bool CPacket::SetExtraLocalAddresses(const std::vector<std::string>& addresses) {
    if (!AllAddresses(addresses))
        return false;
    {
        std::lock_guard hold(state->peersLock);
        state->extraLocals = addresses;
    }
    state->peersChanged.store(true, std::memory_order_release);
    Wake();
    return true;
}

std::vector<std::string> CPacket::AddressesOfInterface(const std::string& interfaceName) {
    std::vector<std::string> addresses;
    IfAddrsList list;
    for (ifaddrs* entry = list.head; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || interfaceName != entry->ifa_name)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const uint8_t* bytes = EntryBytes(entry->ifa_addr, family);
        std::array<uint8_t, 16> raw{};
        std::memcpy(raw.data(), bytes, family == AF_INET ? 4 : 16);
        std::string text;
        if (family == AF_INET) {
            uint32_t value = 0;
            std::memcpy(&value, bytes, 4);
            text = IpAddress::V4(ntohl(value)).Text();
        } else {
            text = IpAddress::V6(raw).Text();
            if (IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(bytes)))
                text += "%" + interfaceName;
        }
        addresses.push_back(text);
    }
    return addresses;
}

// Libpcap's own filter stays the one that keeps everything: after a change
// it runs its filter in userland over the blocks already in the ring, and
// the new program could not run there (the direction is kernel-only data),
// so libpcap would drop the other traffic in them. Attached directly, the
// new program applies from the next frame on, and each frame already in the
// ring keeps the class its cut gave it when it arrived.
void CPacket::ApplyTestPeers() {
    if (!state->peersChanged.exchange(false, std::memory_order_acq_rel))
        return;
    std::optional<std::vector<std::string>> peers;
    std::vector<std::string> locals{state->localAddress};
    {
        std::lock_guard hold(state->peersLock);
        peers = state->testPeers;
        locals.insert(locals.end(), state->extraLocals.begin(), state->extraLocals.end());
    }
    if (!peers)
        return;
    ScopeFilter filter;
    pcap_t* handle = state->handle.get();
    if (!filter.Build(handle, locals, *peers, kSnapLength, kIpv6SnapLength) ||
        !filter.AdaptToKernel(state->linkType) || !filter.Attach(pcap_fileno(handle))) {
        // The previous program stays; the capture still counts.
        std::fprintf(stderr, "capture: the test's peers are not applied: %s\n",
                     filter.Error().c_str());
    }
}

void CPacket::Wake() {
    std::lock_guard hold(state->wakeLock);
    if (state->wakeFd.Get() < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(state->wakeFd.Get(), &one, sizeof one);
}

void CPacket::RefreshDropCount() {
    pcap_stat stats{};
    if (pcap_stats(state->handle.get(), &stats) == 0) {
        state->drops.store(uint64_t{stats.ps_drop} + stats.ps_ifdrop, std::memory_order_relaxed);
    }
    state->lastStats = std::chrono::steady_clock::now();
}

void CPacket::OnFrame(unsigned char* user, const pcap_pkthdr* header, const unsigned char* frame) {
    auto* self = reinterpret_cast<CPacket*>(user);
    State& state = *self->state;
    if (!self->running.load(std::memory_order_acquire)) {
        // Stopping: deliver nothing more from the block in hand.
        pcap_breakloop(state.handle.get());
        return;
    }
    LinkDatagram datagram;
    uint32_t room = kSnapshotBytes;
    if (FindIpv4Datagram(state.linkType, frame, header->caplen, header->len, &datagram)) {
        if (!ScopeFilter::ScopeOf(datagram.captured, datagram.length, &frameScope))
            return;
    } else if (FindIpv6Datagram(state.linkType, frame, header->caplen, header->len, &datagram)) {
        if (!ScopeFilter::ScopeOfIpv6(datagram.captured, datagram.length, &frameScope))
            return;
        room = kIpv6SnapshotBytes;
    } else {
        return;
    }
    const uint32_t captured = datagram.captured;
    const uint32_t length = datagram.length;
    uint32_t copied = captured < length ? captured : length;
    if (copied > room)
        copied = room;
    std::memcpy(state.snapshot, datagram.data, copied);
    std::memset(state.snapshot + copied, 0, room - copied);
    frameTimeNs = static_cast<int64_t>(header->ts.tv_sec) * 1000000000 +
                  static_cast<int64_t>(header->ts.tv_usec) * state.stampUnitNs;
    self->callback(state.snapshot, static_cast<int>(length));
}

uint32_t CPacket::Run() {
    pcap_t* handle = state->handle.get();
    pollfd waits[2] = {{pcap_get_selectable_fd(handle), POLLIN, 0},
                       {state->wakeFd.Get(), POLLIN, 0}};
    while (running.load(std::memory_order_acquire)) {
        // Here and never while pcap_dispatch runs: the handle is this
        // thread's.
        ApplyTestPeers();
        const int ready = poll(waits, 2, kStatsIntervalMs);
        if (!running.load(std::memory_order_acquire))
            break;
        if (ready > 0 && (waits[1].revents & POLLIN)) {
            uint64_t wakes;
            [[maybe_unused]] ssize_t taken = read(waits[1].fd, &wakes, sizeof wakes);
        }
        if (ready < 0 && errno != EINTR) {
            // Nothing sensible to wait on: report the failed receive and
            // pause instead of spinning, still wakeable by Stop.
            callback(state->snapshot, -1);
            poll(&waits[1], 1, kStatsIntervalMs);
            continue;
        }
        // With TPACKET_V3 a block becomes readable when it is full or its
        // timeout retires it; take everything that is ready.
        if (pcap_dispatch(handle, -1, &CPacket::OnFrame, reinterpret_cast<unsigned char*>(this)) ==
                PCAP_ERROR &&
            running.load(std::memory_order_acquire)) {
            callback(state->snapshot, -1);
            poll(&waits[1], 1, kStatsIntervalMs);
        }
        if (std::chrono::steady_clock::now() - state->lastStats >=
            std::chrono::milliseconds(kStatsIntervalMs)) {
            RefreshDropCount();
        }
    }
    return 0;
}
