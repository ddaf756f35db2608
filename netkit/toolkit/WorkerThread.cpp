/*
 * Starts, stops and restarts one thread around Run(); a stop from the worker itself only clears
 * the flag and leaves the join to a later call.
 */
#include "WorkerThread.h"

#include <chrono>

WorkerThread::~WorkerThread() {
    Stop(false);
}

bool WorkerThread::Start() {
    Stop(true);
    // A worker that stopped itself still holds its own, finishing thread.
    if (thread.joinable())
        thread.detach();
    try {
        // Set before the thread exists: set afterwards, it could overwrite a stop that Run()
        // issued at once, and a polling Run() could see false and quit.
        running.store(true, std::memory_order_release);
        std::lock_guard gate(startGate);
        thread = std::thread([this] {
            { std::lock_guard passed(startGate); }
            Run();
        });
    } catch (const std::system_error&) {
        running.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void WorkerThread::Stop(bool force) {
    running.store(false, std::memory_order_release);
    if (!thread.joinable())
        return;
    if (IsCurrentThread())
        return;  // joined by the next Start() or the destructor
    if (force)
        Wake();
    Join();
}

void WorkerThread::Join() {
    if (thread.joinable() && !IsCurrentThread())
        thread.join();
}

void WorkerThread::Sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
