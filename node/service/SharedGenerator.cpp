#include "SharedGenerator.h"

SharedGenerator::SharedGenerator(CServer& server, CClientUDP& datagramEndpoint)
    : generator(server, datagramEndpoint) {}

void SharedGenerator::Open() {
    std::lock_guard guard(lock);
    closed = false;
    owner = -1;
}

void SharedGenerator::Close() {
    std::lock_guard guard(lock);
    closed = true;
    generator.Stop(true);
    owner = -1;
}

bool SharedGenerator::StartFor(int slot, uint16_t testSeconds, uint8_t mode,
                               const std::string& address, uint16_t port) {
    std::lock_guard guard(lock);
    if (closed)
        return false;
    generator.Start(testSeconds, slot, mode, address, port);
    owner = slot;
    return true;
}

void SharedGenerator::StopRunOf(int slot) {
    std::lock_guard guard(lock);
    if (owner != slot)
        return;
    generator.Stop(true);
    owner = -1;
}

bool SharedGenerator::RunsFor(int slot) const {
    return owner.load() == slot && generator.IsRunning();
}
