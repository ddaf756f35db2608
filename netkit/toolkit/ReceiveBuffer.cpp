#include "ReceiveBuffer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Socket.h"

ReceiveBuffer::ReceiveBuffer(int size) : size(size), bytes(std::make_unique<char[]>(size)) {}

int ReceiveBuffer::Receive(Socket& socket) {
    ssize_t result;
    do {
        result = ::recv(socket.handle, bytes.get(), static_cast<size_t>(size), 0);
    } while (result < 0 && errno == EINTR);
    const int received = result > 0 ? static_cast<int>(result) : 0;
    if (written > received)
        std::memset(bytes.get() + received, 0, static_cast<size_t>(written - received));
    written = received;
    return static_cast<int>(result);
}
