#include "CServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>

#include "ReceiveBuffer.h"
#include "SocketAddress.h"
#include "SocketHolder.h"

namespace {
constexpr int kSendTimeoutMs = 200;
// Out of descriptors or kernel memory, accept fails at once for every
// waiting connection until something is freed; retrying at once would burn
// a core without bringing that moment closer.
constexpr auto kResourceBackOff = std::chrono::milliseconds(100);

bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

struct CServer::State {
    struct Slot {
        SocketHolder socket;
        // Set when the accept loop fills the slot, cleared once its socket
        // has been released; guarded by State::mutex.
        bool open = false;
    };

    explicit State(uint32_t slotCount) : slots(slotCount), connections(slotCount) {}

    // Written only by Start and Stop on the owner's thread while no other
    // thread of this server runs; the accept thread reads its handle only.
    std::unique_ptr<Socket> listenSocket;
    std::vector<Slot> slots;
    std::vector<ServerConnection> connections;

    mutable std::mutex mutex;
    std::condition_variable slotChanged;  // a slot freed, or listening ended
    bool listening = false;
};

CServer::CServer(ServerReceiveCallback callback) : callback(std::move(callback)) {}

CServer::~CServer() {
    Stop();
    WorkerThread::Stop(false);
}

void CServer::SetConnectionCallback(ServerConnectionCallback callback) {
    connectionCallback = std::move(callback);
}

void CServer::SetAllowedNetworks(std::vector<IpNetwork> networks, ServerRefusalCallback callback) {
    allowedNetworks = std::move(networks);
    refusalCallback = std::move(callback);
}

void CServer::SetAllowedNetworks(const std::vector<Ipv4Network>& networks,
                                 ServerRefusalCallback callback) {
    SetAllowedNetworks(IpNetworksOf(networks), std::move(callback));
}

bool CServer::Start(uint32_t slotCount, uint16_t port) {
    return Start(slotCount, port, std::string());
}

namespace {

std::unique_ptr<Socket> StreamSocket(int family) {
    return std::make_unique<Socket>(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// The listening socket for every address: one IPv6 socket for both
// families, so that one accept loop serves both and the kernel's backlog is
// shared; an IPv4 socket where the kernel has no IPv6 (booted with
// ipv6.disable=1: no such family) or takes no IPv6 address.
std::unique_ptr<Socket> ListenEverywhere(uint16_t port) {
    auto listener = StreamSocket(AF_INET6);
    if (listener->handle != Socket::kNoHandle) {
        if (listener->Listen(port))
            return listener;
        if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL)
            return listener;  // a real failure (the port is taken): its error
    }
    listener = StreamSocket(AF_INET);
    listener->Listen(port);
    return listener;
}

}  // namespace

bool CServer::Start(uint32_t slotCount, uint16_t port, const std::string& address) {
    Stop();
    state = std::make_unique<State>(slotCount);
    for (uint32_t i = 0; i < slotCount; ++i) {
        state->connections[i].server = this;
        state->connections[i].index = static_cast<int>(i);
    }
    if (address.empty()) {
        state->listenSocket = ListenEverywhere(port);
    } else {
        state->listenSocket = StreamSocket(FamilyOf(address));
        state->listenSocket->Listen(address, port);
    }
    state->listenSocket->maxConnections = slotCount;
    if (!state->listenSocket->open)
        return false;
    {
        std::lock_guard lock(state->mutex);
        state->listening = true;
    }
    WorkerThread::Start();
    return true;
}

void CServer::Stop() {
    if (!state)
        return;
    {
        std::lock_guard lock(state->mutex);
        state->listening = false;
    }
    state->slotChanged.notify_all();
    // Shutting the listening socket down completes a blocked accept at once,
    // also where no loopback connection could be made to wake it.
    state->listenSocket->Shutdown();
    WorkerThread::Stop(false);
    // No connection can arrive any more: close every slot and wait for its
    // worker, whose blocked receive the close ends.
    for (size_t i = 0; i < state->slots.size(); ++i) {
        FreeSlot(static_cast<int>(i));
        state->connections[i].Stop(false);
    }
    state.reset();
}

bool CServer::IsStarted() const {
    return state != nullptr;
}

bool CServer::IsListening() const {
    if (!state)
        return false;
    std::lock_guard lock(state->mutex);
    return state->listening;
}

uint16_t CServer::GetPort() const {
    return state ? state->listenSocket->port : 0;
}

uint32_t CServer::GetMaxClients() const {
    return state ? state->listenSocket->maxConnections : 0;
}

void CServer::SetBacklog(uint16_t backlog) {
    if (state)
        state->listenSocket->backlog = backlog;
}

int CServer::CountClients() const {
    if (!state)
        return 0;
    std::lock_guard lock(state->mutex);
    int count = 0;
    for (const State::Slot& slot : state->slots)
        count += slot.open ? 1 : 0;
    return count;
}

bool CServer::IsValidIndex(int index) const {
    return state && index >= 0 && static_cast<size_t>(index) < state->slots.size();
}

bool CServer::IsConnected(int index) const {
    return IsValidIndex(index) && state->slots[index].socket.Holds();
}

int CServer::Send(int index, const void* data, int length) {
    if (!IsValidIndex(index))
        return -1;
    return state->slots[index].socket.Use([&](Socket& s) { return s.Send(data, length); }, -1);
}

int CServer::SendUnlessWoken(int index, const void* data, int length, int wakeFd) {
    if (!IsValidIndex(index))
        return -1;
    return state->slots[index].socket.Use(
        [&](Socket& s) { return s.SendUnlessWoken(data, length, wakeFd, kSendTimeoutMs); }, -1);
}

int CServer::SendText(int index, const char* text) {
    return Send(index, text, static_cast<int>(std::strlen(text)));
}

void CServer::SendAll(const void* data, int length) {
    if (!state)
        return;
    for (size_t i = 0; i < state->slots.size(); ++i)
        Send(static_cast<int>(i), data, length);
}

void CServer::SendAllText(const char* text) {
    SendAll(text, static_cast<int>(std::strlen(text)));
}

int CServer::Receive(int index, void* buffer, int size) {
    if (!IsValidIndex(index))
        return -1;
    return state->slots[index].socket.Use([&](Socket& s) { return s.Receive(buffer, size); }, -1);
}

int CServer::PendingSendBytes(int index) {
    if (!IsValidIndex(index))
        return -1;
    return state->slots[index].socket.Use([](Socket& s) { return s.PendingSendBytes(); }, -1);
}

bool CServer::CloseClient(int index) {
    return IsValidIndex(index) && FreeSlot(index);
}

std::string CServer::GetError() const {
    return state ? state->listenSocket->errorText : std::string();
}

std::string CServer::GetClientError(int index) const {
    if (!IsValidIndex(index))
        return std::string();
    return state->slots[index].socket.ErrorText();
}

std::string CServer::GetClientAddress(int index) const {
    if (!IsValidIndex(index))
        return std::string();
    return state->slots[index].socket.Use([](Socket& s) { return s.GetPeerAddress(); },
                                          std::string());
}

bool CServer::FreeSlot(int index) {
    State::Slot& slot = state->slots[index];
    if (!slot.socket.Release())
        return false;
    {
        std::lock_guard lock(state->mutex);
        slot.open = false;
    }
    state->slotChanged.notify_all();
    return true;
}

bool CServer::Admit(std::unique_ptr<Socket>& accepted, const sockaddr_storage& peer,
                    socklen_t peerLength) {
    if (allowedNetworks.empty())
        return true;
    // A mapped peer is an IPv4 peer, held to the IPv4 networks.
    const std::optional<IpAddress> from =
        IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLength);
    if (from && IsAllowedBy(allowedNetworks, *from))
        return true;
    const std::string address = PeerText(peer, peerLength);
    // Closed before anyone reads from it: a stranger gets no byte and holds
    // no slot, not even for the time the report takes.
    accepted.reset();
    if (refusalCallback != nullptr)
        refusalCallback(address);
    return false;
}

void CServer::ServeSlot(int index, ReceiveBuffer& buffer) {
    State::Slot& slot = state->slots[index];
    for (;;) {
        const int received = slot.socket.Use([&](Socket& s) { return buffer.Receive(s); }, -1);
        if (received <= 0)
            break;
        if (callback != nullptr)
            callback(index, buffer.Data(), received);
    }
    FreeSlot(index);
    if (connectionCallback != nullptr)
        connectionCallback(index, false);
}

uint32_t CServer::Run() {
    const int listenHandle = state->listenSocket->handle;
    for (;;) {
        bool freeSlotSeen = false;
        bool resourcesShort = false;
        for (size_t i = 0; i < state->slots.size(); ++i) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->listening)
                    return 0;
                if (state->slots[i].open)
                    continue;
            }
            freeSlotSeen = true;
            // The slot is chosen now: a slot that frees while this accept
            // waits gets the connection after the next one.
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof(peer);
            int accepted;
            do {
                peerLength = sizeof(peer);
                accepted = ::accept4(listenHandle, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_CLOEXEC);
            } while (accepted < 0 && errno == EINTR);
            if (accepted < 0) {
                if (IsResourceShortage(errno)) {
                    resourcesShort = true;
                    break;
                }
                continue;  // try the next free slot
            }

            auto connection = std::make_unique<Socket>(accepted);
            if (!Admit(connection, peer, peerLength))
                break;  // the slot is still free: choose again
            connection->SetOption(IPPROTO_TCP, TCP_NODELAY, 1);
            connection->SetSendTimeout(kSendTimeoutMs);
            // A driver whose host vanished must not be loaded until its
            // test's own end.
            connection->WatchPeer();
            connection->OnOpen();
            ServerConnection& worker = state->connections[i];
            // The slot's previous worker has released its socket and is
            // ending; it must be gone before the new socket is installed.
            worker.Stop(true);
            state->slots[i].socket.Reset(std::move(connection));
            {
                std::lock_guard lock(state->mutex);
                state->slots[i].open = true;
            }
            worker.index = static_cast<int>(i);
            if (connectionCallback != nullptr)
                connectionCallback(static_cast<int>(i), true);
            worker.Start();
            break;
        }
        if (resourcesShort) {
            std::unique_lock lock(state->mutex);
            state->slotChanged.wait_for(lock, kResourceBackOff,
                                        [this] { return !state->listening; });
        } else if (!freeSlotSeen) {
            // Every slot is occupied: sleep until one frees or the server stops.
            std::unique_lock lock(state->mutex);
            state->slotChanged.wait(lock, [this] {
                if (!state->listening)
                    return true;
                for (const State::Slot& slot : state->slots) {
                    if (!slot.open)
                        return true;
                }
                return false;
            });
        }
    }
}
