#include "LoadGenerator.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TestProtocol.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// One 1000-byte block per send call leaves a stream at a small fraction of
// what a veth pair carries: the per-call cost dominates. Blocks are written
// this many at a time (64 KB per call measured best on a veth pair); the
// wire sees the same 1000-byte blocks back to back.
constexpr int kStreamBlocksPerSend = 64;
// Datagrams stay 1000 bytes each; this many go down in one sendmmsg.
constexpr int kDatagramsPerBatch = 32;

}  // namespace

LoadGenerator::LoadGenerator(CClient& streamClient, CClientUDP& datagramEndpoint)
    : streamClient(&streamClient), datagramEndpoint(datagramEndpoint) {}

LoadGenerator::LoadGenerator(CServer& streamServer, CClientUDP& datagramEndpoint)
    : streamServer(&streamServer), datagramEndpoint(datagramEndpoint) {}

LoadGenerator::~LoadGenerator() {
    Stop(false);
}

void LoadGenerator::Start(uint8_t mode, const std::string& address, uint16_t port) {
    // The fields below are read by the running thread; it must be gone first.
    Stop(true);
    this->mode = mode;
    this->address = address;
    this->port = port;
    StartThread();
}

void LoadGenerator::Start(uint16_t testSeconds, int connection, uint8_t mode,
                          const std::string& address, uint16_t port) {
    Stop(true);
    seconds = static_cast<uint16_t>(testSeconds + 1);  // 65535 wraps to 0 on purpose
    this->connection = connection;
    this->mode = mode;
    this->address = address;
    this->port = port;
    StartThread();
}

void LoadGenerator::StartThread() {
    stopWake.Clear();
    WorkerThread::Start();
}

int LoadGenerator::SendOnce(const char* stream, int streamLength, const char* payload) {
    if (mode == DatagramMode) {
        datagramEndpoint.SendBatchTo(payload, kPayloadSize, kDatagramsPerBatch, address, port);
        return 0;
    }
    if (streamServer != nullptr)
        return streamServer->SendUnlessWoken(connection, stream, streamLength, stopWake.Fd());
    return streamClient->Send(stream, streamLength);
}

uint32_t LoadGenerator::Run() {
    // Pseudo-random load bytes (TestProtocol.h): no message begins with one,
    // so a message glued before or behind TCP load in one receive is still
    // read as one, and no piece of the load is ever read as a message.
    constexpr int kLoadByteValues = kLastLoadByte - kFirstLoadByte + 1;
    std::array<char, kPayloadSize> payload;
    for (char& byte : payload)
        byte = static_cast<char>(kFirstLoadByte + std::rand() % kLoadByteValues);

    std::vector<char> stream;
    if (mode != DatagramMode) {
        stream.resize(static_cast<size_t>(kStreamBlocksPerSend) * kPayloadSize);
        for (int block = 0; block < kStreamBlocksPerSend; ++block)
            std::memcpy(stream.data() + static_cast<size_t>(block) * kPayloadSize, payload.data(),
                        kPayloadSize);
    }
    const int streamLength = static_cast<int>(stream.size());
    // A send that took part of the stream leaves the next one to go on from
    // inside a block, so that the blocks stay back to back on the wire.
    int blockOffset = 0;
    auto sendNext = [&] {
        const int sent =
            SendOnce(stream.data() + blockOffset, streamLength - blockOffset, payload.data());
        if (sent > 0)
            blockOffset = (blockOffset + sent) % kPayloadSize;
    };

    if (streamServer == nullptr) {
        while (running.load(std::memory_order_acquire))
            sendNext();
        return 0;
    }

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    if (!running.load(std::memory_order_acquire))
        return 0;
    do {
        if (Clock::now() >= deadline)
            break;
        sendNext();
    } while (running.load(std::memory_order_acquire));
    return 0;
}
