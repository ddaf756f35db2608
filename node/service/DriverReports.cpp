#include "DriverReports.h"

#include <arpa/inet.h>

#include <utility>

namespace {

// Network byte order, as the meter reads it from the IPv4 header; 0 for an
// address that is not dotted IPv4 (a slot whose peer has gone).
uint32_t SourceAddressOf(const std::string& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return 0;
    return parsed.s_addr;
}

}  // namespace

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
    const uint32_t source = SourceAddressOf(address);
    watch(slot, source);
    watched[slot] = source != 0;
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
        watch(slot, 0);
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
