// scripts/bench-generator.sh runs this on both ends of a veth pair: the node's
// load generator on one side, a plain sink that discards on the other.
//   generator_bench node-stream   <port> <seconds>
//   generator_bench node-datagram <localAddress> <port> <peerAddress> <seconds>
//   generator_bench sink-stream   <nodeAddress> <port>
//   generator_bench sink-datagram <localAddress> <port>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/LoadGenerator.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"

namespace {

sockaddr_in Address(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Runs the node's generator for `seconds` (it stops itself at its deadline).
void RunFor(LoadGenerator& generator, int seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 + 300));
    generator.Stop(false);
}

int NodeStream(uint16_t port, int seconds) {
    CServer server;
    CClientUDP unused;
    if (!server.Start(1, port)) {
        std::fprintf(stderr, "server: %s\n", server.GetError().c_str());
        return 1;
    }
    for (int i = 0; i < 1000 && server.CountClients() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    LoadGenerator generator(server, unused);
    generator.Start(static_cast<uint16_t>(seconds - 1), 0, StreamMode, "", 0);
    RunFor(generator, seconds);
    server.Stop();
    return 0;
}

int NodeDatagram(const char* local, uint16_t port, const char* peer, int seconds) {
    CServer unused;
    CClientUDP endpoint;
    if (!endpoint.Start(local, port)) {
        std::fprintf(stderr, "udp: %s\n", endpoint.GetError().c_str());
        return 1;
    }
    LoadGenerator generator(unused, endpoint);
    generator.Start(static_cast<uint16_t>(seconds - 1), 0, DatagramMode, peer, port);
    RunFor(generator, seconds);
    endpoint.Stop();
    return 0;
}

int SinkStream(const char* node, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Address(node, port);
    bool connected = false;
    for (int i = 0; i < 500 && !connected; ++i) {
        connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!connected)
        return 1;
    std::vector<char> buffer(1 << 20);
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
    }
    close(fd);
    return 0;
}

int SinkDatagram(const char* local, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a = Address(local, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return 1;
    std::vector<char> buffer(65536);
    while (recv(fd, buffer.data(), buffer.size(), 0) >= 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "node-stream" && argc == 4)
        return NodeStream(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    if (mode == "node-datagram" && argc == 6)
        return NodeDatagram(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), argv[4],
                            std::atoi(argv[5]));
    if (mode == "sink-stream" && argc == 4)
        return SinkStream(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    if (mode == "sink-datagram" && argc == 4)
        return SinkDatagram(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    std::fprintf(stderr, "usage: see the top of GeneratorBench.cpp\n");
    return 2;
}
