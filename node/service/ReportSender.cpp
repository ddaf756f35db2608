/*
 * Holds at most one report per slot and sends it as spaced copies from a single thread. Post
 * stores a report and wakes Run, which sleeps until the earliest copy is due, copies what is due
 * under queueLock and sends with only sendLock held, so a slow send does not block Post. Run and
 * Cancel both take sendLock before queueLock.
 */
#include "ReportSender.h"

#include <algorithm>
#include <utility>

ReportSender::ReportSender(Send send) : send(std::move(send)) {}

ReportSender::~ReportSender() {
    Stop();
}

void ReportSender::Start(std::chrono::milliseconds period) {
    Stop();
    {
        std::lock_guard hold(queueLock);
        spacing = std::chrono::duration_cast<Clock::duration>(period) / kCopiesPerPeriod;
        started = true;
    }
    thread = std::jthread([this](std::stop_token stopping) { Run(stopping); });
}

void ReportSender::Stop() {
    {
        // The lock is released before the join because Run needs it to finish; with started false,
        // no late Post refills the map.
        std::lock_guard hold(queueLock);
        started = false;
        pending.clear();
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

void ReportSender::Post(int slot, DeliveryReporter::Outgoing report) {
    {
        std::lock_guard hold(queueLock);
        if (!started)
            return;
        pending[slot] = Pending{std::move(report), kCopiesPerPeriod, Clock::now()};
        changed = true;
    }
    wake.notify_one();
}

void ReportSender::Cancel(int slot) {
    // Waits out a round that may already have copied the report; called from within send, this
    // would deadlock.
    std::lock_guard round(sendLock);
    std::lock_guard hold(queueLock);
    pending.erase(slot);
}

void ReportSender::CancelAll() {
    std::lock_guard round(sendLock);
    std::lock_guard hold(queueLock);
    pending.clear();
}

void ReportSender::Run(std::stop_token stopping) {
    while (!stopping.stop_requested()) {
        {
            std::unique_lock hold(queueLock);
            const auto due = EarliestDue();
            // Cuts a timed wait short when a new report is due sooner.
            const auto ready = [this] { return changed; };
            if (!due)
                wake.wait(hold, stopping, ready);
            else if (*due > Clock::now())
                wake.wait_until(hold, stopping, *due, ready);
            changed = false;
        }
        std::lock_guard round(sendLock);
        std::vector<DeliveryReporter::Outgoing> copies;
        {
            std::lock_guard hold(queueLock);
            copies = TakeDue(Clock::now());
        }
        for (const DeliveryReporter::Outgoing& copy : copies)
            send(copy);
    }
}

// At 250 ms spacing, a copy due at 0 and taken at 10 puts the next at 250; taken at 200, at 325.
std::vector<DeliveryReporter::Outgoing> ReportSender::TakeDue(Clock::time_point now) {
    std::vector<DeliveryReporter::Outgoing> copies;
    for (auto it = pending.begin(); it != pending.end();) {
        Pending& one = it->second;
        if (one.due > now) {
            ++it;
            continue;
        }
        copies.push_back(one.report);
        // A round that ran late does not send the copies it missed at once:
        // copies sent back to back are lost together.
        one.due = std::max(one.due + spacing, now + spacing / 2);
        if (--one.copiesLeft == 0)
            it = pending.erase(it);
        else
            ++it;
    }
    return copies;
}

// Empty when nothing is pending, so Run then waits without a time limit.
std::optional<ReportSender::Clock::time_point> ReportSender::EarliestDue() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [slot, one] : pending)
        if (!earliest || one.due < *earliest)
            earliest = one.due;
    return earliest;
}
