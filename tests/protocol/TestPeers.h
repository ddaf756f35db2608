// Internal to the tests. Plain POSIX sockets that play the other end of the
// node's and the generator's traffic on loopback or inside a test namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace peers {

// Sole owner of a file descriptor, closed when the object goes. It can be moved but not copied, so
// that no descriptor is closed twice; -1 stands for none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this check, moving an object onto itself would close its descriptor and leave it
        // empty.
        if (this != &other) {
            Reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // Lends the descriptor for a system call; the object still closes it.
    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    void Reset() {
        // Descriptor 0 is a valid one, so only negative values are skipped. Setting -1 afterwards
        // makes a repeated call harmless.
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

  private:
    int fd = -1;
};

// Takes the port in host order. The address must be in dotted IPv4 form, as inet_pton does not
// resolve names.
inline sockaddr_in MakeAddress(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Tells which port the kernel chose after a bind to port 0.
inline uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

inline bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // Also true at the end of a stream or on a socket error, which the read that follows then
    // reports. False covers both a timeout and a failed poll.
    return ::poll(&p, 1, timeoutMs) > 0;
}

// A port on which both a TCP listener and a UDP socket can be bound.
inline uint16_t FreePort(const std::string& address = "127.0.0.1") {
    // The kernel picks a free TCP port, then the same number is tried for UDP; if it is taken
    // there, another round starts. Both sockets close on return, which lets the caller bind the
    // port itself.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = MakeAddress(address, 0);
        if (::bind(tcp.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            continue;
        const uint16_t port = LocalPort(tcp.Get());
        Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in u = MakeAddress(address, port);
        if (::bind(udp.Get(), reinterpret_cast<sockaddr*>(&u), sizeof(u)) == 0)
            return port;
    }
    // Port 0 means that no attempt found a common port.
    return 0;
}

// Receiving end for datagrams. The constructor cannot return a failure, so callers check Bound()
// before relying on the port.
class UdpSink {
  public:
    explicit UdpSink(const std::string& address = "127.0.0.1", uint16_t port = 0)
        : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a = MakeAddress(address, port);
        bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        // Asks for 4 MiB (4 * 1048576 bytes) so that a burst can wait until the test reads it; the
        // kernel may grant less.
        int size = 4 << 20;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // Makes the kernel attach its receive time to each datagram as a control message, which
        // ArrivalTime looks for.
        int on = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    }
    bool Bound() const { return bound; }
    uint16_t Port() const { return LocalPort(fd.Get()); }

    // One datagram, or -1 when none came within the time. `arrival`, when
    // given, gets the kernel's receive time: on a loaded machine the reader
    // may run long after the datagram came, and a timing check needs when
    // it came.
    int Receive(std::vector<char>& datagram, int timeoutMs,
                std::chrono::system_clock::time_point* arrival = nullptr) {
        // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut. After a
        // timeout the vector keeps this size, so callers must look at the return value before the
        // contents.
        datagram.resize(65536);
        if (!Readable(fd.Get(), timeoutMs))
            return -1;
        iovec data{datagram.data(), datagram.size()};
        // The CMSG macros read cmsghdr structures in this buffer, so it needs their alignment.
        // CMSG_SPACE adds room for the header and padding around the time stamp.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd.Get(), &message, 0);
        // An empty datagram gives 0 and an empty vector, distinct from the -1 of a failure.
        datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (arrival)
            *arrival = ArrivalTime(message);
        return static_cast<int>(n);
    }
    // Reads until nothing came for quietMs; returns the datagrams read.
    int Drain(int quietMs) {
        std::vector<char> datagram;
        int count = 0;
        // An empty datagram returns 0 and is counted as well. Each arrival starts the quiet period
        // anew, so a steady sender keeps this going.
        while (Receive(datagram, quietMs) >= 0)
            ++count;
        return count;
    }

  private:
    static std::chrono::system_clock::time_point ArrivalTime(msghdr& message) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                // Copied out because the control data need not be aligned for a timespec.
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                return std::chrono::system_clock::time_point(
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(stamp.tv_sec) +
                        std::chrono::nanoseconds(stamp.tv_nsec)));
            }
        }
        // With no stamp attached, the time of reading is the nearest substitute.
        return std::chrono::system_clock::now();
    }

    Fd fd;
    bool bound = false;
};

// One end of a TCP connection, either opened by Connect or wrapped around a socket that a listener
// accepted.
class TcpConnection {
  public:
    TcpConnection() = default;
    explicit TcpConnection(Fd fd) : fd(std::move(fd)) {}

    // Connects from localAddress (any when empty) to address:port; with a
    // receive buffer of that many bytes when `receiveBuffer` is not 0.
    bool Connect(const std::string& address, uint16_t port, const std::string& localAddress = "",
                 int receiveBuffer = 0) {
        // Assigning closes any socket held from an earlier call.
        fd = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        // Set before connecting, because the window scale is agreed in the handshake and depends
        // on the buffer size.
        if (receiveBuffer != 0 && ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                                               sizeof(receiveBuffer)) != 0)
            return false;
        if (!localAddress.empty()) {
            // Port 0 fixes only the source address and leaves the source port to the kernel.
            sockaddr_in local = MakeAddress(localAddress, 0);
            if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                return false;
        }
        // Sends small writes at once instead of holding them back to be merged with later ones.
        int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a = MakeAddress(address, port);
        return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    // Says only that a socket is held, which is also so after a failed connect; the result of
    // Connect tells whether it is connected.
    bool Valid() const { return fd.Valid(); }
    std::string LocalAddress() const {
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &length);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        return text;
    }

    bool Send(const std::vector<uint8_t>& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. A partial write also counts as failure.
        return ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Up to `size` bytes: the count, 0 at the end of the stream, -1 on
    // timeout or error.
    int Receive(std::vector<uint8_t>& bytes, int timeoutMs, size_t size = 65536) {
        bytes.resize(size);
        if (!Readable(fd.Get(), timeoutMs)) {
            // Empties the buffer on timeout, so its zero filler cannot be taken for received data.
            bytes.clear();
            return -1;
        }
        const ssize_t n = ::recv(fd.Get(), bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return static_cast<int>(n);
    }
    // Everything that arrives until the stream ends or nothing comes for
    // quietMs; `closed` tells which.
    std::vector<uint8_t> ReadUntilQuiet(int quietMs, bool* closed = nullptr) {
        std::vector<uint8_t> all, chunk;
        if (closed)
            *closed = false;
        for (;;) {
            const int n = Receive(chunk, quietMs);
            // Only an orderly end sets the flag. An error such as a reset returns -1 and looks
            // like silence to the caller.
            if (n == 0 && closed)
                *closed = true;
            if (n <= 0)
                return all;
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
    }

  private:
    Fd fd;
};

class TcpListener {
  public:
    explicit TcpListener(const std::string& address = "127.0.0.1", uint16_t port = 0)
        : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Allows binding a fixed port again while old connections on it are still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = MakeAddress(address, port);
        listening = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    ::listen(fd.Get(), 10) == 0;
    }
    bool Listening() const { return listening; }
    uint16_t Port() const { return LocalPort(fd.Get()); }
    // After a timeout the returned connection holds no socket, so callers check Valid() before
    // using it.
    TcpConnection Accept(int timeoutMs) {
        if (!Readable(fd.Get(), timeoutMs))
            return TcpConnection();
        return TcpConnection(Fd(::accept(fd.Get(), nullptr, nullptr)));
    }

  private:
    Fd fd;
    bool listening = false;
};

// Uses the steady clock, so a change of the system time does not disturb the measurement.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace peers
