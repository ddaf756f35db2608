// Public within the driver. The socket the latency probes go out on and
// their echoes come back to, with the kernel's stamps of both: when each
// probe entered this host's queue (SOF_TIMESTAMPING_TX_SCHED, taken before
// the qdisc) and when each datagram arrived (SOF_TIMESTAMPING_RX_SOFTWARE).
// The capture sees a probe leave only once this host's queue has let it go;
// ping's round trip, like the load's, starts before that queue.
//
// A socket of the probes' own, bound to the Client IP at a port the kernel
// picks: the test load on the datagram endpoint asks for no stamps, and its
// error queue stays empty. The node answers to the address and port a probe
// came from, so the echoes come back here. Each queue stamp carries the
// kernel's number of the send (SOF_TIMESTAMPING_OPT_ID, and OPT_TSONLY so
// that no copy of the datagram comes with it), which ties it to its probe.
//
// Not locked: one thread at a time (the probe loop, then the stop steps).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/LatencyProbe.h"
#include "toolkit/Socket.h"

class ProbeSocket {
  public:
    // A probe's entry into this host's queue: its sequence number and the
    // kernel's stamp (CLOCK_REALTIME ns).
    using QueuedHandler = std::function<void(uint32_t sequence, int64_t queuedAtNs)>;
    // A datagram read, with the kernel's stamp of its arrival (CLOCK_REALTIME
    // ns; 0 when it has none).
    using DatagramHandler =
        std::function<void(const char* data, int length, const std::string& fromAddress,
                           uint16_t fromPort, int64_t arrivedAtNs)>;

    ProbeSocket() = default;
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    // Opens a datagram socket bound to `localAddress`, of its family (IPv4
    // or IPv6; the stamps are the same for both), closing any opened
    // before. False when no socket could be bound; a kernel that refuses the
    // stamps still gives an open socket, without them (Stamped()).
    bool Open(const std::string& localAddress);
    void Close();
    bool IsOpen() const { return socket.handle != Socket::kNoHandle; }
    // The kernel stamps what this socket sends and receives.
    bool Stamped() const { return stamped; }

    // Sends `probe` without waiting; false when the kernel did not take it.
    bool Send(const LatencyDatagram& probe, const std::string& address, uint16_t port);
    // Reads, without waiting, every stamp and every datagram there is.
    void Drain(const QueuedHandler& onQueued, const DatagramHandler& onDatagram);

  private:
    // A probe sent, awaiting its queue stamp: the kernel's number of the
    // send, and the realtime span of the send call, within which the stamp
    // must lie (the qdisc is entered on the sending thread, inside the call).
    struct Sent {
        bool waiting = false;
        uint32_t key = 0;
        uint32_t sequence = 0;
        int64_t fromNs = 0;
        int64_t untilNs = 0;
    };
    // Room for the probes of a few seconds: the stamps are read at each
    // probe, so only a few are ever awaited.
    static constexpr size_t kAwaited = 64;

    void DrainStamps(const QueuedHandler& onQueued);
    void DrainDatagrams(const DatagramHandler& onDatagram);
    // The probe whose stamp `key` at `atNs` is; none when the numbering and
    // the time disagree and no send call spans that instant.
    const Sent* Match(uint32_t key, int64_t atNs) const;

    Socket socket;
    bool stamped = false;
    uint32_t nextKey = 0;
    std::array<Sent, kAwaited> sent{};
};
