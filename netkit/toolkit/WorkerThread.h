// Public. Base of every background activity: one std::thread running Run().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

// A subclass supplies Run(). Start() creates a fresh thread; a stop clears
// `running` and joins. There is no forced termination on this platform: a
// "forced" stop also joins, so an owner first wakes whatever Run() blocks on
// (it closes the socket, or Run() polls `running`). A stop issued on the
// worker's own thread (from Run() or a callback it makes) only clears
// `running` and returns; the next Start() or the destructor joins.
//
// Subclasses must stop their thread in their own destructor, before their
// members go away; the base destructor's join is the last line of defence.
class WorkerThread {
  public:
    WorkerThread() = default;
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Ends a thread still held (forced stop), then starts a new one.
    bool Start();
    // force=false waits for Run() to return; force=true wakes the worker
    // through Wake() first. Both join unless called on the worker itself.
    void Stop(bool force);

    bool IsRunning() const { return running.load(std::memory_order_acquire); }
    bool HoldsThread() const { return thread.joinable(); }
    bool IsCurrentThread() const { return thread.get_id() == std::this_thread::get_id(); }

    static void Sleep(unsigned milliseconds);

  protected:
    virtual uint32_t Run() { return 0; }
    // Called by a forced stop after `running` was cleared, so that a Run()
    // blocked in a wait can notice at once. Default: nothing to wake.
    virtual void Wake() {}

    std::atomic<bool> running{false};

  private:
    void Join();

    std::thread thread;
    // Held by Start() while it stores the new thread; the new thread passes
    // it before Run(), so that a Run() that stops itself at once already
    // sees `thread` assigned.
    std::mutex startGate;
};
