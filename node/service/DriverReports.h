// Internal to the service. The delivery reports of every connected driver:
// one DeliveryReporter per server slot, each begun by its own driver's test
// message and ended only by that driver's messages, its connection's end, the
// end of hosting and its own test length. A driver's figure is what arrived
// from its address alone, so that two drivers in UDP upload tests at the same
// time each hear of their own load.
//
// Connection workers call the message reactions, the meter thread OnPeriod;
// all of them at once is safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/DeliveryReporter.h"
#include "toolkit/IpAddress.h"

class DriverReports {
  public:
    static constexpr int kSlots = 10;

    // Tells the meter whose arrivals to count for `slot`: a source address
    // of either family as datagrams carry it (SourceOf), none to stop
    // counting.
    using SourceWatch =
        std::function<void(int slot, const std::optional<IpAddress>& sourceAddress)>;
    // The bytes that arrived from `slot`'s driver in the period just closed.
    using ArrivedFrom = std::function<uint64_t(int slot)>;
    // Takes one slot's report to send; called under the lock that the
    // message reactions take, so that none is handed over once its slot's
    // reports have ended.
    using Deliver = std::function<void(int slot, DeliveryReporter::Outgoing report)>;

    explicit DriverReports(SourceWatch watch);

    // The slot's LengthMessage: the length its own reports end by.
    void OnLength(int slot, uint16_t seconds);
    // The slot's TestMessage. Tests 4 and 6 begin its reports anew, to
    // address:port, numbered from 1; any other test ends them. A driver that
    // sent no LengthMessage runs by nodeSeconds, the node's shared length.
    void OnTest(int slot, int test, uint16_t nodeSeconds, const std::string& address,
                uint16_t port);
    // The slot's StopMessage, or anything else that ends its reports.
    void End(int slot);
    // The slot's connection ended: the next driver there starts afresh.
    void OnConnectionEnded(int slot);
    // Hosting begins or ends: no driver's reports go on.
    void EndAll();

    // Meter thread: a period closed. Delivers one report for each slot whose
    // reports run; a slot past its length ends here and sends nothing.
    void OnPeriod(const ArrivedFrom& arrivedFrom, const Deliver& deliver);

    bool Active(int slot) const;

    // A peer's address text (IPv4 or IPv6) as its datagrams carry it: an
    // IPv4-mapped address as IPv4, no zone; none for a text that is no
    // address (a slot whose peer has gone).
    static std::optional<IpAddress> SourceOf(const std::string& address);

  private:
    static bool IsSlot(int slot) { return slot >= 0 && slot < kSlots; }
    void EndLocked(int slot);

    SourceWatch watch;
    mutable std::mutex lock;
    std::array<DeliveryReporter, kSlots> reporters;
    std::array<std::optional<uint16_t>, kSlots> lengths;
    // Slots whose source the meter watches, so that each is told to stop once.
    std::array<bool, kSlots> watched{};
};
