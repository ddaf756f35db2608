#include "Socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "IpAddress.h"
#include "SocketAddress.h"

namespace {

// One row of the table. The pointers refer to string literals, so they stay valid for the whole
// run.
struct ErrorEntry {
    int code;
    const char* name;
    const char* description;
};

// The users see these texts in message boxes; names and wording are fixed.
constexpr ErrorEntry kErrorTable[] = {
    {6, "WSA_INVALID_HANDLE", "Specified event object handle is invalid"},
    {8, "WSA_NOT_ENOUGH_MEMORY", "Insufficient memory available"},
    {87, "WSA_INVALID_PARAMETER", "One or more parameters are invalid"},
    {995, "WSA_OPERATION_ABORTED", "Overlapped operation aborted"},
    {996, "WSA_IO_INCOMPLETE", "Overlapped I/O event object not in signaled state"},
    {997, "WSA_IO_PENDING", "Overlapped operations will complete later"},
    {10004, "WSAEINTR", "Interrupted function call"},
    {10013, "WSAEACCES", "Permission Denied: Access in use"},
    {10014, "WSAEFAULT", "Bad address"},
    {10022, "WSAEINVAL", "Invalid argument"},
    {10024, "WSAEMFILE", "Too many open files"},
    {10035, "WSAEWOULDBLOCK", "Resource temporarily unavailable"},
    {10036, "WSAEINPROGRESS", "Operation now in progress"},
    {10037, "WSAEALREADY", "Operation already in progress"},
    {10038, "WSAENOTSOCK", "Socket operation on nonsocket"},
    {10039, "WSAEDESTADDRREQ", "Destination address required"},
    {10040, "WSAEMSGSIZE", "Message too long"},
    {10041, "WSAEPROTOTYPE", "Protocol wrong type for socket"},
    {10042, "WSAENOPROTOOPT", "Bad protocol option"},
    {10043, "WSAEPROTONOSUPPORT", "Protocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT", "Socket type not supported"},
    {10045, "WSAEOPNOTSUPP", "Operation not supported"},
    {10046, "WSAEPFNOSUPPORT", "Protocol family not supported"},
    {10047, "WSAEAFNOSUPPORT", "Address family not supported by protocol family"},
    {10048, "WSAEADDRINUSE", "Address already in use"},
    {10049, "WSAEADDRNOTAVAIL", "Cannot assign requested address"},
    {10050, "WSAENETDOWN", "Network is down"},
    {10051, "WSAENETUNREACH", "Network is unreachable"},
    {10052, "WSAENETRESET", "Network dropped connection on reset"},
    {10053, "WSAECONNABORTED", "Software caused connection abort"},
    {10054, "WSAECONNRESET", "Connection reset by peer"},
    {10055, "WSAENOBUFS", "No buffer space available"},
    {10056, "WSAEISCONN", "Socket is already connected"},
    {10057, "WSAENOTCONN", "Socket is not connected"},
    {10058, "WSAESHUTDOWN", "Cannot send after socket shutdown"},
    {10060, "WSAETIMEDOUT", "Connection timed out"},
    {10061, "WSAECONNREFUSED", "Connection refused"},
    {10064, "WSAEHOSTDOWN", "Host is down"},
    {10065, "WSAEHOSTUNREACH", "No route to host"},
    {10067, "WSAEPROCLIM", "Too many processes"},
    {10091, "WSASYSNOTREADY", "Network subsystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED", "Winsock.dll version out of range"},
    {10093, "WSANOTINITIALISED", "Successful WSAStartup not yet performed"},
    {10101, "WSAEDISCON", "Graceful shutdown in progress"},
    {10107, "WSASYSCALLFAILURE", "System call failure"},
    {10109, "WSATYPE_NOT_FOUND", "Class type not found"},
    {11001, "WSAHOST_NOT_FOUND", "Host not found"},
    {11002, "WSATRY_AGAIN", "Nonauthoritative host not found"},
    {11003, "WSANO_RECOVERY", "This is a nonrecoverable error"},
    {11004, "WSANO_DATA", "Valid name, no data record of requested type"},
};
// Stops the build when a row is lost or added by accident; change the number together with the
// table.
static_assert(std::size(kErrorTable) == 50);

// INET_ADDRSTRLEN has room for the longest dotted address, 15 characters, and its terminator.
std::string DottedText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

}  // namespace

// Scans the table in order and joins name and description with a line break: 10061 gives
// "WSAECONNREFUSED", a new line, then "Connection refused". The 0 that ErrorCodeFromErrno returns
// for an unmapped errno is not in the table and so ends in the empty text.
std::string ErrorText(int code) {
    for (const ErrorEntry& entry : kErrorTable) {
        if (entry.code == code)
            return std::string(entry.name) + '\n' + entry.description;
    }
    return std::string();
}

// Several errno values may share one number, so the mapping cannot be reversed. Each number
// returned here, except 0, needs a row in kErrorTable, or its text comes out empty.
int ErrorCodeFromErrno(int err) {
    switch (err) {
        case ENOMEM:
            return 8;
        case ECANCELED:
            return 995;
        case EINTR:
            return 10004;
        case EACCES:
        case EPERM:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        case EAGAIN:
            return 10035;  // EWOULDBLOCK is the same value on Linux
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case EBADF:
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;  // ENOTSUP is the same value on Linux
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
            return 10054;
        case ENOBUFS:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        // A send fails with EPIPE once the sending direction is shut down; MSG_NOSIGNAL in Send
        // and SendTo makes that an error value and not a signal.
        case EPIPE:
        case ESHUTDOWN:
            return 10058;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case ENOSYS:
        case EIO:
            return 10107;
        default:
            return 0;  // no counterpart: the empty text
    }
}

// Takes the result of getaddrinfo, which reports through its own EAI codes and not through errno.
// Only for EAI_SYSTEM does errno hold the cause, so call this before anything else can change
// errno.
int ErrorCodeFromResolver(int gaiResult) {
    switch (gaiResult) {
        case 0:
            return 0;
        case EAI_NONAME:
            return 11001;
        case EAI_AGAIN:
            return 11002;
        case EAI_FAIL:
            return 11003;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return 11004;
        case EAI_MEMORY:
            return 8;
        case EAI_FAMILY:
            return 10047;
        case EAI_SOCKTYPE:
            return 10044;
        case EAI_SERVICE:
            return 10109;
        case EAI_BADFLAGS:
            return 10022;
        case EAI_SYSTEM:
            return ErrorCodeFromErrno(errno);
        // Unlike an unmapped errno, an unlisted resolver code still gets a text, that of a
        // nonrecoverable failure.
        default:
            return 11003;
    }
}

// Reads errno first, before building strings could change it. An errno without a table entry, such
// as ENOENT, gives the empty text and is also reset to 0, so a caller that needs the raw value
// must save it beforehand.
std::string WsaErrorText() {
    std::string text = ErrorText(ErrorCodeFromErrno(errno));
    if (text.empty())
        errno = 0;
    return text;
}

// Inside a destructor virtual calls stop at this class: an OnClose overridden in a subclass does
// not run from here. A subclass that relies on its override has to call Close() in its own
// destructor.
Socket::~Socket() {
    Close();
}

void Socket::OnOpen() {
    open = true;
}

// Leaves errorText alone, so the reason for a failure can still be read after the socket is
// closed.
void Socket::OnClose() {
    open = false;
    address.clear();
    port = 0;
}

bool Socket::Connect(std::string addressText, uint16_t portNumber) {
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    int result = -1;
    if (MakeSocketAddress(addressText, portNumber, FamilyOfSocket(handle), false, &target,
                          &targetLength)) {
        do {
            result = ::connect(handle, reinterpret_cast<const sockaddr*>(&target), targetLength);
        } while (result != 0 && errno == EINTR);
    }
    if (result != 0) {
        // A blocking connect only gives up "in progress" when a send timeout
        // cut it short: to the caller that is a connection that timed out.
        if (errno == EINPROGRESS)
            errno = ETIMEDOUT;
        RecordError();
        return false;
    }
    OnOpen();
    address = std::move(addressText);
    port = portNumber;
    return true;
}

// The empty address makes Bind choose every local interface.
bool Socket::Listen(uint16_t portNumber) {
    return Listen(std::string(), portNumber);
}

// The order matters to the kernel: SO_REUSEADDR acts only when set before bind, and the port must
// be bound before listen, or the kernel picks one itself.
bool Socket::Listen(std::string addressText, uint16_t portNumber) {
    // Stream sockets only: for datagram sockets SO_REUSEADDR would let a
    // second endpoint bind a port that is already taken.
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM) {
        // Lets a restarted server take its port again while connections of the previous run linger
        // in TIME_WAIT. The result is not checked, since Bind decides whether the port can be had.
        SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
    }
    if (!Bind(addressText, portNumber))
        return false;
    if (::listen(handle, backlog) != 0)
        RecordError();
    OnOpen();
    port = portNumber;
    return true;
}

bool Socket::Bind(const std::string& addressText, uint16_t portNumber) {
    const int family = FamilyOfSocket(handle);
    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (!MakeSocketAddress(addressText, portNumber, family, true, &local, &localLength)) {
        RecordError();
        return false;
    }
    // An IPv6 socket on every address takes IPv4 peers too, in the mapped
    // form, whatever net.ipv6.bindv6only says.
    if (family == AF_INET6 &&
        IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr))
        SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
        RecordError();
        return false;
    }
    return true;
}

// Returns true only when both steps succeed. A socket that was never connected usually fails the
// shutdown with ENOTCONN, so false does not mean that the descriptor is still held. When both
// steps fail, errorText holds the later failure, that of close.
bool Socket::Close() {
    if (handle == kNoHandle)
        return false;
    bool shutdownDone = ::shutdown(handle, SHUT_RDWR) == 0;
    if (!shutdownDone)
        RecordError();
    // close() releases the descriptor even when it reports an error; never retry.
    bool closeDone = ::close(handle) == 0;
    if (!closeDone)
        RecordError();
    // Forgotten whatever close() returned: the number may already belong to a descriptor another
    // thread has just opened, and a second Close() must not hit that one.
    handle = kNoHandle;
    if (closeDone)
        OnClose();
    return shutdownDone && closeDone;
}

// Unlike Close() this keeps the handle and ignores the result, so the number cannot be reused
// while other threads are still inside calls on it. SocketHolder relies on that between waking its
// users and closing.
void Socket::Shutdown() {
    if (handle != kNoHandle)
        ::shutdown(handle, SHUT_RDWR);
}

// A single send: it may take fewer bytes than asked, and the caller has to send the rest. A
// negative length counts as 0, since the cast to size_t would otherwise turn it into a huge one.
// An interrupted send is not retried here and returns -1 with EINTR.
int Socket::Send(const void* data, int length) {
    return static_cast<int>(
        ::send(handle, data, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL));
}

int Socket::SendUnlessWoken(const void* data, int length, int wakeFd, int timeoutMs) {
    const size_t bytes = static_cast<size_t>(std::max(length, 0));
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    const ssize_t sent = ::send(handle, data, bytes, kFlags);
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        return static_cast<int>(sent);
    pollfd waits[2] = {{handle, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(waits, 2, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (waits[1].revents & POLLIN) != 0) {
        errno = EAGAIN;
        return -1;
    }
    // Room, or an error or hang-up that this send reports.
    return static_cast<int>(::send(handle, data, bytes, kFlags));
}

// Does not touch errorText; the reason for a -1 is in errno.
int Socket::PendingSendBytes() const {
    int queued = 0;
    return ::ioctl(handle, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Clears the whole buffer on each call, so the cost grows with size and not with what arrives. The
// buffer must hold size bytes; there is no extra byte for a terminator when the data fills it.
int Socket::Receive(void* buffer, int size) {
    const size_t bytes = static_cast<size_t>(std::max(size, 0));
    std::memset(buffer, 0, bytes);
    ssize_t result;
    do {
        result = ::recv(handle, buffer, bytes, 0);
    } while (result < 0 && errno == EINTR);
    return static_cast<int>(result);
}

// Blocks for as long as the resolver takes. Failure and a name without an IPv4 address both give
// the empty text, and errorText is not set.
std::string Socket::HostToAddress(std::string name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return std::string();
    std::string result;
    // The first IPv4 entry wins; the resolver may list the same address several times, once per
    // socket type.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            result = DottedText(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

std::string Socket::AddressToHost(std::string) {
    return std::string();
}

std::string Socket::GetHostName() {
    // One byte more than gethostname may fill, and zeroed, so the name is terminated even if it is
    // cut off.
    char name[256] = {};
    if (::gethostname(name, 255) != 0)
        return std::string();
    return name;
}

std::string Socket::GetLocalAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::string();
    std::string others;
    std::string loopback;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if ((entry->ifa_flags & IFF_UP) == 0)
            continue;
        const std::string text =
            DottedText(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (text.empty())
            continue;
        ((entry->ifa_flags & IFF_LOOPBACK) ? loopback : others) += text + ' ';
    }
    ::freeifaddrs(list);
    // Loopback counts only when there is nothing else, so a machine without a network still gets
    // 127.0.0.1.
    return others.empty() ? loopback : others;
}

std::string Socket::GetLocalIpv6Addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::string();
    std::string texts;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6)
            continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const std::optional<IpAddress> address =
            IpAddress::FromSockaddr(entry->ifa_addr, sizeof(sockaddr_in6));
        if (!address || address->IsLinkLocal() || address->IsV4Mapped())
            continue;
        const std::string text = address->Text();
        if (texts.find(text + ' ') == std::string::npos)
            texts += text + ' ';
    }
    ::freeifaddrs(list);
    return texts;
}

std::string Socket::GetPeerAddress() {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return std::string();
    }
    return PeerText(peer, length);
}

int Socket::SendTo(const void* data, int length, const std::string& addressText,
                   uint16_t portNumber) {
    sockaddr_storage target{};
    socklen_t targetLength = 0;
    if (!MakeSocketAddress(addressText, portNumber, FamilyOfSocket(handle), false, &target,
                           &targetLength))
        return -1;
    return static_cast<int>(::sendto(handle, data, static_cast<size_t>(std::max(length, 0)),
                                     MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                                     targetLength));
}

int Socket::ReceiveFrom(void* buffer, int size, std::string& fromAddress, uint16_t& fromPort) {
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    ssize_t result;
    do {
        length = sizeof(from);
        result = ::recvfrom(handle, buffer, static_cast<size_t>(std::max(size, 0)), 0,
                            reinterpret_cast<sockaddr*>(&from), &length);
    } while (result < 0 && errno == EINTR);
    if (result > 0) {
        fromAddress = PeerText(from, length);
        fromPort = PeerPort(from);
    }
    return static_cast<int>(result);
}

// For options whose value is an int; SetSendTimeout makes its own call because SO_SNDTIMEO takes a
// timeval.
bool Socket::SetOption(int level, int name, int value) {
    if (::setsockopt(handle, level, name, &value, sizeof(value)) != 0) {
        RecordError();
        return false;
    }
    return true;
}

bool Socket::GetOption(int level, int name, int& value) {
    socklen_t length = sizeof(value);
    if (::getsockopt(handle, level, name, &value, &length) != 0) {
        RecordError();
        return false;
    }
    return true;
}

// For TCP sockets only. The options are set in turn up to the first failure, so after false the
// earlier ones stay in force.
bool Socket::WatchPeer() {
    // With 10 seconds idle and 20 of silence the interval is (20 - 10) / 5 = 2 seconds, so the
    // fifth unanswered probe runs out at 10 + 5 * 2 = 20. The division is integral: choose
    // constants that divide evenly, or the total falls short.
    constexpr int kProbes = 5;
    constexpr int kProbeIntervalSeconds = (kPeerSilenceSeconds - kPeerIdleSeconds) / kProbes;
    // The user timeout also ends a connection whose sent data stays
    // unacknowledged that long, where probes are not sent.
    return SetOption(SOL_SOCKET, SO_KEEPALIVE, 1) &&
           SetOption(IPPROTO_TCP, TCP_KEEPIDLE, kPeerIdleSeconds) &&
           SetOption(IPPROTO_TCP, TCP_KEEPINTVL, kProbeIntervalSeconds) &&
           SetOption(IPPROTO_TCP, TCP_KEEPCNT, kProbes) &&
           SetOption(IPPROTO_TCP, TCP_USER_TIMEOUT, kPeerSilenceSeconds * 1000);
}

// Splits the time into whole seconds and microseconds: 2500 becomes 2 s and 500000 us. A value of
// 0 means no limit to the kernel. The limit also cuts a blocking Connect short.
bool Socket::SetSendTimeout(int milliseconds) {
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    if (::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        RecordError();
        return false;
    }
    return true;
}

// Close() and the destructor release only handle, so the caller must take acceptedHandle over
// before the next Accept() overwrites it. SOCK_CLOEXEC keeps the new descriptor out of programs
// this process starts.
bool Socket::Accept() {
    int accepted;
    do {
        accepted = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    // Set on failure too, so that a handle from an earlier call is not taken for a new connection.
    acceptedHandle = accepted < 0 ? kNoHandle : accepted;
    if (accepted < 0) {
        RecordError();
        return false;
    }
    return true;
}

// Call directly after the failing call, while errno is still its own.
void Socket::RecordError() {
    errorText = WsaErrorText();
}
