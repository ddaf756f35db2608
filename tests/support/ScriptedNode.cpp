#include "ScriptedNode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "protocol/TestProtocol.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short waits keep every thread responsive to a stop without waking it.
constexpr int kPollMs = 50;
// An echo is read as a message only when a receive returns it alone.
constexpr auto kEchoAlone = 100ms;

bool Ready(int fd, short events) {
    pollfd what{fd, events, 0};
    return ::poll(&what, 1, kPollMs) == 1;
}

}  // namespace

ScriptedNode::ScriptedNode(const std::string& ns, const std::string& address, uint16_t port)
    : port(port) {
    {
        EnterNamespace inside(ns);
        if (!inside.Ok())
            return;
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const sockaddr_in local = peers::MakeAddress(address, port);
        const auto* where = reinterpret_cast<const sockaddr*>(&local);
        if (::bind(listener, where, sizeof(local)) != 0 || ::listen(listener, 4) != 0 ||
            ::bind(datagrams, where, sizeof(local)) != 0)
            return;
    }
    ok = true;
    server = std::thread([this] { Serve(); });
}

ScriptedNode::~ScriptedNode() {
    stopping = true;
    if (server.joinable())
        server.join();
    if (listener >= 0)
        ::close(listener);
    if (datagrams >= 0)
        ::close(datagrams);
}

std::vector<int> ScriptedNode::Messages() const {
    std::lock_guard hold(lock);
    return messages;
}

void ScriptedNode::Serve() {
    while (!stopping) {
        if (!Ready(listener, POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        const int connection =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        Converse(connection);
        StopLoad();
        ::close(connection);
    }
}

void ScriptedNode::Converse(int connection) {
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    ::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &size);
    const std::string peerAddress = ::inet_ntoa(peer.sin_addr);
    char block[2048];
    while (!stopping) {
        if (!Ready(connection, POLLIN))
            continue;
        const ssize_t length = ::recv(connection, block, sizeof(block), 0);
        if (length <= 0)
            return;
        if (!Act(connection, block, static_cast<int>(length), peerAddress))
            return;
    }
}

bool ScriptedNode::Act(int connection, const char* block, int length, const std::string& peer) {
    if (length > kLengthMessageSize)
        return true;  // the driver's TCP test load
    const auto message = static_cast<int8_t>(block[0]);
    if ((message < 0 || message > kLastTestId) && message != kLengthMessageTag)
        return true;
    {
        std::lock_guard hold(lock);
        messages.push_back(message);
    }
    if (message == kLengthMessageTag) {
        char whole[3] = {block[0], length > 1 ? block[1] : char(0),
                         length > 2 ? block[2] : char(0)};
        testSeconds = ReadLengthMessage(whole);
        return true;
    }
    StopLoad();
    if (message == kStopMessage)
        return false;
    ::send(connection, block, 1, MSG_NOSIGNAL);
    if (NodeSends(message))
        StartLoad(message, connection, peer);
    return true;
}

void ScriptedNode::StartLoad(int test, int connection, const std::string& peer) {
    const bool stream = IsStreamTest(test);
    if (stream)
        std::this_thread::sleep_for(kEchoAlone);
    loadStopping = false;
    load = std::thread([this, stream, connection, peer] { SendLoad(stream, connection, peer); });
}

void ScriptedNode::StopLoad() {
    loadStopping = true;
    if (load.joinable())
        load.join();
}

void ScriptedNode::SendLoad(bool stream, int connection, const std::string& peer) {
    const std::vector<char> block(kPayloadSize, 0x42);
    const sockaddr_in to = peers::MakeAddress(peer, port);
    const auto deadline = Clock::now() + std::chrono::seconds(testSeconds + 1);
    while (!loadStopping && !stopping && Clock::now() < deadline) {
        if (stream) {
            if (Ready(connection, POLLOUT))
                ::send(connection, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            ::sendto(datagrams, block.data(), block.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
}

}  // namespace testsupport
