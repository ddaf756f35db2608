#include "ProbeLoop.h"

#include <utility>

ProbeLoop::~ProbeLoop() {
    Stop();
}

void ProbeLoop::Start(Clock::duration interval, Tick tick) {
    std::lock_guard hold(lock);
    StopLocked();
    thread = std::jthread([interval, tick = std::move(tick)](std::stop_token stopping) {
        Run(stopping, interval, tick);
    });
}

void ProbeLoop::Stop() {
    std::lock_guard hold(lock);
    StopLocked();
}

void ProbeLoop::StopLocked() {
    if (!thread.joinable())
        return;
    thread.request_stop();
    thread.join();
}

void ProbeLoop::Run(std::stop_token stopping, Clock::duration interval, const Tick& tick) {
    std::mutex unused;
    std::condition_variable_any wake;
    auto due = Clock::now();
    while (!stopping.stop_requested()) {
        if (!tick())
            return;
        const auto now = Clock::now();
        due += interval;
        if (due < now)
            due = now + interval;  // late: the missed ticks are skipped
        std::unique_lock hold(unused);
        wake.wait_until(hold, stopping, due, [] { return false; });
    }
}
