#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
// Written by the constructor before the handlers are installed, read by the
// handler: an atomic int is safe to read there.
std::atomic<int> signalPipe{-1};
}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    readEnd = ends[0];
    writeEnd = ends[1];
    signalPipe = writeEnd;

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGHUP, &action, &previousHup);

    notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &StopSignals::Drain);
}

StopSignals::~StopSignals() {
    if (readEnd < 0)
        return;
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGHUP, &previousHup, nullptr);
    signalPipe = -1;
    notifier.reset();
    ::close(readEnd);
    ::close(writeEnd);
}

void StopSignals::OnSignal(int signalNumber) {
    // Only async-signal-safe work here: one byte into the pipe. A full pipe
    // already holds enough wake-ups.
    const int savedErrno = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void StopSignals::Drain() {
    unsigned char received[64];
    ssize_t count;
    while ((count = ::read(readEnd, received, sizeof(received))) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit StopRequested(received[i]);
    }
}
