// Public. The one wrapper of a POSIX socket descriptor, and its error texts.
#pragma once

#include <cstdint>
#include <string>

// Texts of the error table: "<symbolic name>\n<description>", or an empty
// text for a code outside the table. The codes are the table's own numbers
// (10061 for a refused connection, ...); ErrorCodeFromErrno maps errno and
// resolver results onto them.
std::string ErrorText(int code);
int ErrorCodeFromErrno(int err);
int ErrorCodeFromResolver(int gaiResult);
// The text of the calling thread's current errno.
std::string WsaErrorText();

class SocketBase {
  public:
    virtual ~SocketBase() = default;

    virtual void OnOpen() = 0;
    virtual void OnClose() = 0;
    virtual bool Connect(std::string address, uint16_t port) = 0;
    virtual bool Listen(uint16_t port) = 0;
    virtual bool Listen(std::string address, uint16_t port) = 0;
    virtual bool Close() = 0;
    virtual int Send(const void* data, int length) = 0;
    virtual int Receive(void* buffer, int size) = 0;
    virtual std::string HostToAddress(std::string name) = 0;
    virtual std::string AddressToHost(std::string address) = 0;
    virtual std::string GetHostName() = 0;
    virtual std::string GetLocalAddresses() = 0;
    virtual std::string GetPeerAddress() = 0;

    bool open = false;
    std::string address;
    uint16_t port = 0;
    uint16_t backlog = 10;
    uint32_t maxConnections = 0;
    std::string errorText;
};

// Owns one descriptor (kNoHandle when none) and closes it in Close() and the
// destructor. Not copyable. Not locked: the endpoints serialise the release
// of a socket with its concurrent users (see SocketHolder).
class Socket : public SocketBase {
  public:
    static constexpr int kNoHandle = -1;

    Socket() = default;
    explicit Socket(int handle) : handle(handle) {}
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void OnOpen() override;
    void OnClose() override;
    bool Connect(std::string address, uint16_t port) override;
    bool Listen(uint16_t port) override;
    bool Listen(std::string address, uint16_t port) override;
    // shutdown(SHUT_RDWR) (wakes any thread blocked on the descriptor), then
    // close. Records failures of either step; false when nothing was held.
    bool Close() override;
    int Send(const void* data, int length) override;  // never raises SIGPIPE
    // One send of what fits now, never raising SIGPIPE; without room, waits
    // for it up to timeoutMs but gives up at once when wakeFd becomes
    // readable: -1 (errno EAGAIN) when it timed out or was woken.
    int SendUnlessWoken(const void* data, int length, int wakeFd, int timeoutMs);
    int Receive(void* buffer, int size) override;  // zero-fills, then one recv
    std::string HostToAddress(std::string name) override;
    std::string AddressToHost(std::string address) override;
    std::string GetHostName() override;
    std::string GetLocalAddresses() override;
    std::string GetPeerAddress() override;

    // This host's IPv6 addresses on interfaces that are up, as RFC 5952
    // writes them, each followed by one space: the global and unique local
    // ones only (a link-local address needs its zone, loopback's ::1 serves
    // no other host). Apart from GetLocalAddresses, whose IPv4 list stays as
    // it is.
    std::string GetLocalIpv6Addresses();

    int SendTo(const void* data, int length, const std::string& address, uint16_t port);
    int ReceiveFrom(void* buffer, int size, std::string& fromAddress, uint16_t& fromPort);
    bool SetOption(int level, int name, int value);
    bool GetOption(int level, int name, int& value);
    // Binds to a local address (every address when empty) without
    // listening; a client that must leave from one interface binds first.
    // The addresses here and in Connect, Listen and SendTo are of the
    // socket's own family, an IPv4 one on an IPv6 socket taken in its mapped
    // form (see MakeSocketAddress); an IPv6 socket on every address takes
    // IPv4 peers too. The peers' texts are as PeerText gives them.
    bool Bind(const std::string& address, uint16_t port);
    // Bounds how long one send may wait for buffer space (SO_SNDTIMEO).
    bool SetSendTimeout(int milliseconds);
    // Bytes written and not yet acknowledged by the peer (SIOCOUTQ); -1 on
    // failure.
    int PendingSendBytes() const;
    // A host that is switched off or cut off never closes its connections.
    // Has the kernel probe the connection after kPeerIdleSeconds without a
    // segment from the peer, and give the connection up (a blocked receive
    // then fails with ETIMEDOUT) once the peer has acknowledged nothing,
    // neither probes nor data, for kPeerSilenceSeconds.
    bool WatchPeer();
    static constexpr int kPeerIdleSeconds = 10;
    static constexpr int kPeerSilenceSeconds = 20;
    // Accepts one connection into acceptedHandle.
    bool Accept();
    // Wakes threads blocked on the descriptor without releasing it.
    void Shutdown();

    int handle = kNoHandle;
    int acceptedHandle = kNoHandle;

  private:
    void RecordError();
};
