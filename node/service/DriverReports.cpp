#include "DriverReports.h"

#include <utility>

std::optional<IpAddress> DriverReports::SourceOf(const std::string& address) {
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    if (!parsed)
        return std::nullopt;
    if (const std::optional<uint32_t> ipv4 = parsed->Ipv4())
        return IpAddress::V4(*ipv4);
    return IpAddress::V6(parsed->Bytes());
}

DriverReports::DriverReports(SourceWatch watch) : watch(std::move(watch)) {}

void DriverReports::OnLength(int slot, uint16_t seconds) {
    if (!IsSlot(slot))
        return;
    std::lock_guard hold(lock);
    lengths[slot] = seconds;
}

void DriverReports::OnTest(int slot, int test, uint16_t nodeSeconds, const std::string& address,
                           uint16_t port) {
    if (!IsSlot(slot))
        return;
    std::lock_guard hold(lock);
    if (!IsReportedTest(test)) {
        EndLocked(slot);
        return;
    }
    // Counting starts before the run, so that the first period's figure
    // holds every datagram that arrived after the test message.
    const std::optional<IpAddress> source = SourceOf(address);
    watch(slot, source);
    watched[slot] = source.has_value();
    reporters[slot].Begin(test, lengths[slot].value_or(nodeSeconds), address, port);
}

void DriverReports::End(int slot) {
    if (!IsSlot(slot))
        return;
    std::lock_guard hold(lock);
    EndLocked(slot);
}

void DriverReports::OnConnectionEnded(int slot) {
    if (!IsSlot(slot))
        return;
    std::lock_guard hold(lock);
    EndLocked(slot);
    lengths[slot].reset();
}

void DriverReports::EndAll() {
    std::lock_guard hold(lock);
    for (int slot = 0; slot < kSlots; ++slot) {
        EndLocked(slot);
        lengths[slot].reset();
    }
}

void DriverReports::EndLocked(int slot) {
    reporters[slot].End();
    if (watched[slot]) {
        watch(slot, std::nullopt);
        watched[slot] = false;
    }
}

void DriverReports::OnPeriod(const ArrivedFrom& arrivedFrom, const Deliver& deliver) {
    std::lock_guard hold(lock);
    for (int slot = 0; slot < kSlots; ++slot) {
        if (!reporters[slot].Active())
            continue;
        if (auto report = reporters[slot].OnPeriod(arrivedFrom(slot))) {
            deliver(slot, std::move(*report));
            continue;
        }
        EndLocked(slot);  // past its length
    }
}

bool DriverReports::Active(int slot) const {
    if (!IsSlot(slot))
        return false;
    std::lock_guard hold(lock);
    return reporters[slot].Active();
}
