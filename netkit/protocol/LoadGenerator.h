// Public. The thread that puts test load on the path: 1000-byte blocks into
// the TCP connection, or 1000-byte datagrams, as fast as the path takes them.
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/WakeEvent.h"
#include "toolkit/WorkerThread.h"

class CClient;
class CServer;
class CClientUDP;

enum LoadMode : uint8_t { DatagramMode = 0, StreamMode = 1 };

// Two configurations: the driver's sends through its CClient until stopped;
// the node's sends through one CServer slot and ends by itself at a deadline
// of test length + 1 s. A stop, and a Start that replaces a run, wake the
// node's send that waits for room in a slot whose peer does not read, so
// that they return at once.
class LoadGenerator : public WorkerThread {
  public:
    LoadGenerator(CClient& streamClient, CClientUDP& datagramEndpoint);
    LoadGenerator(CServer& streamServer, CClientUDP& datagramEndpoint);
    ~LoadGenerator() override;

    // Driver configuration.
    void Start(uint8_t mode, const std::string& address, uint16_t port);
    // Node configuration: seconds = testSeconds + 1 in 16-bit arithmetic.
    void Start(uint16_t testSeconds, int connection, uint8_t mode, const std::string& address,
               uint16_t port);

    uint16_t Seconds() const { return seconds; }

  protected:
    uint32_t Run() override;
    void Wake() override { stopWake.Signal(); }

  private:
    // Clears the last run's wake-up once its thread has gone.
    void StartThread();
    // Bytes of the stream taken, or -1 (datagrams: 0 once sent).
    int SendOnce(const char* stream, int streamLength, const char* payload);

    CClient* streamClient = nullptr;
    CServer* streamServer = nullptr;
    CClientUDP& datagramEndpoint;
    uint8_t mode = StreamMode;
    uint16_t seconds = 30;
    uint16_t port = 0;
    int connection = 0;
    std::string address;
    WakeEvent stopWake;
};
