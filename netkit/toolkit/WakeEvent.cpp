#include "WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

WakeEvent::WakeEvent() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd >= 0)
        close(fd);
}

void WakeEvent::Signal() {
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // Only fails when the counter is about to overflow: it is signalled.
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

void WakeEvent::Clear() {
    if (fd < 0)
        return;
    uint64_t count = 0;
    // Non-blocking: EAGAIN when it was not signalled.
    [[maybe_unused]] ssize_t taken = read(fd, &count, sizeof count);
}
