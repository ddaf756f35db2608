// What the kernel's arrival stamps cost the node's datagram receive, which
// takes the drivers' UDP upload load at full rate besides their probes: one
// recvmmsg of a full batch (16 datagrams of 1000 bytes, queued on loopback
// before the timed part), without stamps and with SO_TIMESTAMPNS and each
// datagram's stamp read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "toolkit/DatagramBatch.h"

namespace {

class Loopback {
  public:
    explicit Loopback(bool stamped) {
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ok = ::bind(receiver, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
             ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
             ::connect(sender, reinterpret_cast<sockaddr*>(&address), size) == 0;
        const int on = 1;
        if (stamped)
            ok = ok && ::setsockopt(receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    }
    ~Loopback() {
        ::close(receiver);
        ::close(sender);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    bool ok = false;
    int receiver = -1;
    int sender = -1;
};

void BM_ReceiveBatch(benchmark::State& state) {
    const bool stamped = state.range(0) != 0;
    Loopback loopback(stamped);
    if (!loopback.ok) {
        state.SkipWithError("no loopback socket pair");
        return;
    }
    DatagramBatch batch(2048, stamped);
    const std::vector<char> payload(1000, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < DatagramBatch::kSlots; ++i)
            ::send(loopback.sender, payload.data(), payload.size(), 0);
        state.ResumeTiming();
        const int count = batch.Receive(loopback.receiver);
        int64_t seen = 0;
        for (int i = 0; i < count; ++i)
            seen += stamped ? batch.ArrivalNs(i) : batch.Length(i);
        benchmark::DoNotOptimize(seen);
        if (count != DatagramBatch::kSlots) {
            state.SkipWithError("a datagram of the batch was not queued");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * DatagramBatch::kSlots);
}
BENCHMARK(BM_ReceiveBatch)->ArgName("stamped")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
