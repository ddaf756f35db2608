// Public within the driver. The thread that paces the latency probes: it
// calls a tick at once and then every interval, on a fixed schedule, until
// the tick returns false or Stop is called. A tick that runs late does not
// bring on the ones it missed: probes sent back to back would share a queue
// slot's fate and add load in a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

class ProbeLoop {
  public:
    using Clock = std::chrono::steady_clock;
    // Returns false to end the loop.
    using Tick = std::function<bool()>;

    ProbeLoop() = default;
    ~ProbeLoop();
    ProbeLoop(const ProbeLoop&) = delete;
    ProbeLoop& operator=(const ProbeLoop&) = delete;

    // Ends a loop still running, then starts this one.
    void Start(Clock::duration interval, Tick tick);
    // Ends the loop and joins its thread; a tick under way finishes first.
    // Never from inside a tick. Start and Stop may come from two threads at
    // once (a series that the node ends as it starts).
    void Stop();

  private:
    static void Run(std::stop_token stopping, Clock::duration interval, const Tick& tick);
    void StopLocked();

    std::mutex lock;
    std::jthread thread;
};
