// Public. TCP server endpoint: listens on one local address or on every one
// of both families, accepts into numbered slots, one receive worker per
// connected slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IpNetwork.h"
#include "Ipv4Network.h"
#include "ServerConnection.h"
#include "Socket.h"
#include "WorkerThread.h"

class ReceiveBuffer;
struct sockaddr_storage;

// The callbacks are callables, so that they can carry their owner along.
// index: slot number; data: the worker's buffer of
// ServerConnection::kBufferSize bytes, received bytes first, the rest zero.
using ServerReceiveCallback = std::function<void(int index, const char* data, int length)>;
// index: slot number; connected: true when the slot has taken a connection
// (called on the accept thread before the slot's first receive), false when
// that connection has ended and the slot is free again, whoever closed it
// (called on the slot's worker, after its last receive callback).
using ServerConnectionCallback = std::function<void(int index, bool connected)>;
// address: the address of a connection that was refused, as
// GetClientAddress gives it (called on the accept thread, after that
// connection was closed).
using ServerRefusalCallback = std::function<void(const std::string& address)>;

class CServer : public WorkerThread {
  public:
    explicit CServer(ServerReceiveCallback callback = nullptr);
    ~CServer() override;

    // Set while the server is stopped; nullptr (the default) reports nothing.
    void SetConnectionCallback(ServerConnectionCallback callback);
    // Set while the server is stopped. A connection from outside `networks`
    // is closed as soon as it is accepted, before it takes a slot, and
    // reported to `callback` (may be nullptr); no networks (the default)
    // refuse nobody.
    void SetAllowedNetworks(std::vector<IpNetwork> networks, ServerRefusalCallback callback);
    void SetAllowedNetworks(const std::vector<Ipv4Network>& networks,
                            ServerRefusalCallback callback);
    // Listens at `port` on every address of both families: one IPv6 socket
    // that takes IPv4 peers as mapped addresses, or, where this host has no
    // IPv6, an IPv4 socket alone.
    bool Start(uint32_t slotCount, uint16_t port);
    // Listens at `port` on `address` alone, an IPv4 or IPv6 address (a
    // link-local one with its zone); the empty text is every address, as
    // above.
    bool Start(uint32_t slotCount, uint16_t port, const std::string& address);
    void Stop();
    bool IsStarted() const;
    bool IsListening() const;
    uint16_t GetPort() const;
    uint32_t GetMaxClients() const;
    void SetBacklog(uint16_t backlog);
    int CountClients() const;
    bool IsValidIndex(int index) const;
    bool IsConnected(int index) const;
    int Send(int index, const void* data, int length);
    // One send of what fits now; without room, waits for it as long as Send
    // would, or until wakeFd (see WakeEvent) becomes readable. A load
    // generator sends through it, so that its stop need not wait out a send
    // to a peer that does not read.
    int SendUnlessWoken(int index, const void* data, int length, int wakeFd);
    int SendText(int index, const char* text);
    void SendAll(const void* data, int length);
    void SendAllText(const char* text);
    int Receive(int index, void* buffer, int size);
    // Bytes written to slot `index` that its peer has not acknowledged yet;
    // -1 when the slot holds no connection.
    int PendingSendBytes(int index);
    bool CloseClient(int index);
    std::string GetError() const;
    std::string GetClientError(int index) const;
    // The peer's address: the dotted quad for an IPv4 peer, also one that
    // came to the IPv6 socket as a mapped address (so that it matches the
    // IPv4 datagrams that capture sees), RFC 5952's text for an IPv6 peer.
    std::string GetClientAddress(int index) const;

  protected:
    uint32_t Run() override;  // the accept loop

  private:
    friend class ServerConnection;
    // The receive loop of slot `index`, run by that slot's worker.
    void ServeSlot(int index, ReceiveBuffer& buffer);
    // Closes slot `index` once; false when it held no connection.
    bool FreeSlot(int index);
    // Keeps `accepted` when its peer may connect; otherwise closes it and
    // tells the refusal callback.
    bool Admit(std::unique_ptr<Socket>& accepted, const sockaddr_storage& peer,
               socklen_t peerLength);

    // Everything that exists from Start to Stop; see CServer.cpp.
    struct State;
    std::unique_ptr<State> state;
    ServerReceiveCallback callback;
    ServerConnectionCallback connectionCallback = nullptr;
    std::vector<IpNetwork> allowedNetworks;
    ServerRefusalCallback refusalCallback = nullptr;
};
