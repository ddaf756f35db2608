// Internal to toolkit. The receive worker of one CServer slot.
#pragma once

#include <cstdint>

#include "WorkerThread.h"

class CServer;

class ServerConnection : public WorkerThread {
  public:
    static constexpr int kBufferSize = 2048;

    ServerConnection() = default;
    ~ServerConnection() override;

    CServer* server = nullptr;
    int index = 0;

  protected:
    uint32_t Run() override;

  private:
    char buffer[kBufferSize] = {};
};
