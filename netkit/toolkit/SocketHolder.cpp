/*
 * Lends the held socket out under a mutex and a user count, so that Release() can take it away,
 * wake blocked users and close it once the count is back at zero.
 */
#include "SocketHolder.h"

void SocketHolder::Reset(std::unique_ptr<Socket> replacement) {
    Release();
    std::lock_guard lock(mutex);
    socket = std::move(replacement);
}

bool SocketHolder::Release() {
    std::unique_ptr<Socket> released;
    {
        std::unique_lock lock(mutex);
        if (!socket)
            return false;
        released = std::move(socket);
        released->Shutdown();
        // Waiting gives up the mutex, which departing users need to lower the count.
        idle.wait(lock, [this] { return users == 0; });
    }
    released->Close();
    return true;
}

bool SocketHolder::Holds() const {
    std::lock_guard lock(mutex);
    return socket != nullptr;
}

bool SocketHolder::HoldsOpen() const {
    std::lock_guard lock(mutex);
    return socket != nullptr && socket->open;
}

std::string SocketHolder::ErrorText() const {
    std::lock_guard lock(mutex);
    return socket ? socket->errorText : std::string();
}
