// Internal to the service. The node's one load generator, shared by the
// connected drivers: a run belongs to the driver whose test message started
// it, and only that driver's messages and connection end it, or another
// driver's run taking the generator over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/LoadGenerator.h"

class CServer;
class CClientUDP;

class SharedGenerator {
  public:
    SharedGenerator(CServer& server, CClientUDP& datagramEndpoint);

    // Hosting begins: runs may start.
    void Open();
    // Hosting ends: the run ends (its thread joined) and none starts until
    // Open().
    void Close();

    // Starts `slot`'s run of testSeconds (+1 s), ending whatever run went on;
    // false, and nothing runs, once closed.
    bool StartFor(int slot, uint16_t testSeconds, uint8_t mode, const std::string& address,
                  uint16_t port);
    // Ends the run when it is `slot`'s; another driver's goes on.
    void StopRunOf(int slot);
    // True while `slot`'s run goes on; never waits for a start or a stop.
    bool RunsFor(int slot) const;

    const LoadGenerator& Generator() const { return generator; }

  private:
    // Orders the starts and stops of the generator's thread. A stop wakes
    // that thread out of a send waiting for room (a driver that does not
    // read) and joins it; nothing else waits under it.
    mutable std::mutex lock;
    LoadGenerator generator;
    // Written under the lock: the slot whose run goes on or went last, -1
    // for none.
    std::atomic<int> owner{-1};
    bool closed = true;
};
