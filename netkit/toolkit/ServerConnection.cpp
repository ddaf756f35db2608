#include "ServerConnection.h"

#include "CServer.h"

ServerConnection::~ServerConnection() {
    Stop(false);
}

uint32_t ServerConnection::Run() {
    if (server != nullptr)
        server->ServeSlot(index, buffer, kBufferSize);
    return 0;
}
