#include "SeriesState.h"

bool SeriesState::BeginStopLocked() {
    if (!RunningLocked())
        return false;
    phase = Phase::Idle;
    ++generation;
    stopping = true;
    return true;
}

bool SeriesState::IsSeriesCurrent(uint64_t series) const {
    std::lock_guard lock(seriesLock);
    return IsCurrentLocked(series);
}

void SeriesState::WaitForStop() const {
    LockOnceStopped();
}

std::unique_lock<std::mutex> SeriesState::LockOnceStopped() const {
    std::unique_lock lock(seriesLock);
    stopDone.wait(lock, [this] { return !stopping; });
    return lock;
}

void SeriesState::EndStop() {
    std::lock_guard lock(seriesLock);
    stopping = false;
    stopDone.notify_all();
}
