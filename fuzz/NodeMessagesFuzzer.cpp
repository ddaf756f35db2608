// The node's handling of what drivers do: any sequence of received blocks
// and of connections opening and closing, on any of the ten slots, handed
// to the node service as the server's workers hand them (a block in a
// zero-filled 2048-byte receive buffer). The node hosts on loopback inside
// a network namespace of this process alone, so its load reaches nothing
// outside.
//
// Datagrams at the node's port go through the endpoint's callback as it
// hands them over (in its 2048-byte buffer): the latency probe codec decodes
// only what it would encode, a probe of either version is answered in its
// own, and the node answers nobody who holds no connection (here no address
// does: the slots' connections are only told).
//
// Input: records of one byte (slot in the low four bits, kind in the two
// above: a block, a connection change, a datagram, else a block) and, for a
// block or a datagram, its length (0 stands for a full 2048-byte receive, as
// the test load of an upload test arrives) and its bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "NodeService.h"
#include "NodeServiceObserver.h"
#include "protocol/ControlMessageReader.h"
#include "protocol/LatencyProbe.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"

namespace {

using fuzzsupport::Require;

constexpr uint16_t kPort = 47090;
constexpr int kReceiveBytes = 2048;
constexpr int kSlots = static_cast<int>(NodeService::kSlotCount);
// Where the harness's datagrams come from: a socket of its own, which no
// answer may reach.
constexpr const char* kSenderAddress = "127.0.0.2";

class QuietObserver : public NodeServiceObserver {
  public:
    void HostingStarted(const std::string&, uint16_t, const std::string&) override {}
    void HostingFailed(const std::string& title, const std::string& text) override {
        std::fprintf(stderr, "node: %s: %s\n", title.c_str(), text.c_str());
    }
    void ClientCountChanged(int) override {}
    void RatesReset() override {}
    void RatesMeasured(int, int, int) override {}
    void DriverConnected(int, const std::string&) override {}
    void DriverLeft(int, const std::string&) override {}
    void HostingStopped() override {}
};

// A private network with only its loopback up, where hosting on 127.0.0.1
// exposes nothing. Without the right to make one the service is still
// driven, only without hosting.
bool EnterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    return std::system("ip link set lo up") == 0;
}

struct Node {
    QuietObserver observer;
    NodeService service{observer};
    int sender = -1;  // bound in the private network, nonblocking
    uint16_t senderPort = 1;

    Node() {
        if (!EnterPrivateNetwork()) {
            std::fprintf(stderr, "node: no private network (needs root): not hosting\n");
            return;
        }
        Require(service.Host("127.0.0.1", kPort), "the node hosts in its private network");
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kSenderAddress, &address.sin_addr);
        socklen_t size = sizeof(address);
        Require(::bind(sender, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                    ::getsockname(sender, reinterpret_cast<sockaddr*>(&address), &size) == 0,
                "the sender's socket binds");
        senderPort = ntohs(address.sin_port);
    }
    ~Node() {
        if (sender >= 0)
            ::close(sender);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
};

// What the harness knows the node must have done.
struct Expected {
    std::array<bool, kSlots> connected{};
    int loadSlot = -1;  // the slot whose message started the load, -1 for none
};

// What the node acts on in a block: its messages up to the first stop,
// which closes the slot.
std::vector<ControlMessage> ActedOn(const char* block, int length) {
    static const ControlMessageReader reader(ControlMessageReader::Sender::Driver);
    std::vector<ControlMessage> messages = reader.Read(block, length);
    const auto stop = std::find_if(messages.begin(), messages.end(),
                                   [](const ControlMessage& m) { return m.tag == kStopMessage; });
    if (stop != messages.end())
        messages.erase(stop + 1, messages.end());
    return messages;
}

// `given` of the `length` received bytes come from the input; the rest
// read as the zeros of the receive buffer.
void Connection(NodeService& service, Expected& expected, int slot);

void Deliver(NodeService& service, Expected& expected, int slot, const uint8_t* bytes, size_t given,
             int length) {
    // A server hands on blocks of connected slots only.
    if (!expected.connected[slot])
        Connection(service, expected, slot);
    char block[kReceiveBytes] = {};
    std::memcpy(block, bytes, given);
    const uint16_t secondsBefore = service.TestSeconds();
    service.OnDriverMessage(slot, block, length);

    const std::vector<ControlMessage> messages = ActedOn(block, length);
    uint16_t seconds = secondsBefore;
    for (const ControlMessage& message : messages) {
        if (message.tag == kLengthMessageTag)
            seconds = message.testSeconds;
    }
    Require(service.TestSeconds() == seconds, "only a length message sets the length");
    if (length <= kLengthMessageSize && static_cast<uint8_t>(block[0]) == kLengthMessageTag) {
        Require(service.TestSeconds() == ReadLengthMessage(block),
                "a length message alone sets the length, a short one with zeros");
    }
    for (const ControlMessage& message : messages) {
        switch (message.tag) {
            case kStopMessage:
            case UdpUpload:
                // A driver's own run ends; another's goes on.
                if (expected.loadSlot == slot)
                    expected.loadSlot = -1;
                break;
            case TcpDownload:
            case TcpUploadDownload:
            case UdpDownload:
            case UdpUploadDownload:
                expected.loadSlot = slot;
                break;
            default:
                break;
        }
    }
    if (!messages.empty() &&
        (messages.back().tag == kStopMessage || messages.back().tag == UdpUpload) &&
        expected.loadSlot == -1) {
        Require(!service.Generator().IsRunning(),
                "a stop or a UDP upload test ends the driver's own load");
    }
}

bool SameBytes(const LatencyDatagram& wire, const char* data) {
    return std::memcmp(wire.data(), data, wire.size()) == 0;
}

// A turnaround for the echo, from the datagram's own bytes (of its
// sequence and send time in a probe): any value the field may hold.
// `data` is a whole receive buffer.
uint32_t SomeTurnaround(const char* data) {
    uint32_t sequence = 0, sent = 0;
    std::memcpy(&sequence, data + 8, sizeof sequence);
    std::memcpy(&sent, data + 12, sizeof sent);
    return sequence ^ sent;
}

void CheckLatencyCodec(const char* data, int length) {
    const auto probe = DecodeLatencyProbe(data, length);
    const auto echo = DecodeLatencyEcho(data, length);
    Require(!(probe && echo), "no datagram is both a probe and an echo");
    const uint32_t turnaround = SomeTurnaround(data);
    if (probe) {
        Require(length == LatencyProbe::kSize && SameBytes(EncodeLatencyProbe(*probe), data),
                "a probe decodes only from its own encoding");
        Require(probe->turnaroundNs == 0, "a probe tells no turnaround");
        const auto answer = EchoOfProbe(data, length, turnaround);
        Require(answer.has_value(), "every probe is answered");
        const auto back = DecodeLatencyEcho(reinterpret_cast<const char*>(answer->data()),
                                            static_cast<int>(answer->size()));
        LatencyProbe expected = *probe;
        if (probe->version == LatencyProbe::kVersion2)
            expected.turnaroundNs = turnaround;
        Require(back == expected,
                "a probe's echo carries its sequence, time and version, at its size, and in "
                "version 2 the turnaround");
        if (probe->version == LatencyProbe::kVersion1) {
            Require(std::memcmp(answer->data() + 4, data + 4, LatencyProbe::kSize - 4) == 0,
                    "an echo of version 1 is its probe but for the magic");
        }
    } else {
        Require(!EchoOfProbe(data, length, turnaround), "only a probe is answered");
    }
    if (echo) {
        Require(length == LatencyProbe::kSize && SameBytes(EncodeLatencyEcho(*echo), data),
                "an echo decodes only from its own encoding");
        Require(echo->version == LatencyProbe::kVersion2 || echo->turnaroundNs == 0,
                "only an echo of version 2 tells a turnaround");
    }
}

void Datagram(Node& node, const uint8_t* bytes, size_t given, int length) {
    char datagram[kReceiveBytes] = {};
    std::memcpy(datagram, bytes, given);
    CheckLatencyCodec(datagram, length);
    // Stamped as the kernel stamps an arrival, a moment ago.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t arrivedAtNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    node.service.OnNodeDatagram(datagram, length, kSenderAddress, node.senderPort, arrivedAtNs);
    if (node.sender < 0)
        return;
    // A send on loopback has queued the datagram by the time it returns.
    char answer[kReceiveBytes];
    Require(::recv(node.sender, answer, sizeof(answer), 0) < 0,
            "an address that holds no connection gets no answer");
}

void Connection(NodeService& service, Expected& expected, int slot) {
    const bool opening = !expected.connected[slot];
    expected.connected[slot] = opening;
    service.OnDriverConnection(slot, opening);
    if (!opening && expected.loadSlot == slot) {
        Require(!service.Generator().IsRunning(),
                "the load ends with the connection of the driver that asked for it");
        expected.loadSlot = -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Node node;
    NodeService& service = node.service;
    Expected expected;
    size_t at = 0;
    while (at < size) {
        const int slot = (data[at] & 0x0F) % kSlots;
        const int kind = (data[at] >> 4) & 3;
        ++at;
        if (kind == 1) {
            Connection(service, expected, slot);
            continue;
        }
        if (at >= size)
            break;
        const int length = data[at] == 0 ? kReceiveBytes : data[at];
        ++at;
        const size_t given = std::min<size_t>(size - at, static_cast<size_t>(length));
        if (kind == 2)
            Datagram(node, data + at, given, length);
        else
            Deliver(service, expected, slot, data + at, given, length);
        at += given;
    }
    // Every input starts from a node without drivers or load.
    for (int slot = 0; slot < kSlots; ++slot) {
        if (expected.connected[slot])
            Connection(service, expected, slot);
    }
    const char stop = kStopMessage;
    service.OnDriverMessage(0, &stop, 1);
    Require(!service.Generator().IsRunning(), "a stop ends the load");
    return 0;
}
