#include "ServerConnection.h"

#include "CServer.h"
#include "ReceiveBuffer.h"

ServerConnection::~ServerConnection() {
    Stop(false);
}

uint32_t ServerConnection::Run() {
    if (server == nullptr)
        return 0;
    // Made per connection, on its worker: an idle slot holds no buffer.
    ReceiveBuffer buffer(kBufferSize);
    server->ServeSlot(index, buffer);
    return 0;
}
