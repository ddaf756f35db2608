// Internal to toolkit. The receive worker of one CServer slot.
#pragma once

#include <cstdint>

#include "WorkerThread.h"

class CServer;

class ServerConnection : public WorkerThread {
  public:
    // Receive blocks of up to this many bytes (see ReceiveBuffer).
    static constexpr int kBufferSize = 128 * 1024;

    ServerConnection() = default;
    ~ServerConnection() override;

    CServer* server = nullptr;
    int index = 0;

  protected:
    uint32_t Run() override;
};
