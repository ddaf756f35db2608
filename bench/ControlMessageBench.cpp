// What reading the messages out of TCP load costs a receive thread: a
// driver's 128 KB receive of the node's download load, a node's 2048-byte
// receive of a driver's upload load, each with and without a message at
// its end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "protocol/ControlMessageReader.h"
#include "protocol/TestProtocol.h"

namespace {

std::vector<char> LoadBlock(size_t size, bool stopAtTheEnd) {
    std::mt19937 random(1);
    std::uniform_int_distribution<int> byte(kFirstLoadByte, kLastLoadByte);
    std::vector<char> block(size);
    for (char& value : block)
        value = static_cast<char>(byte(random));
    if (stopAtTheEnd)
        block.back() = static_cast<char>(kStopMessage);
    return block;
}

void ReadReceive(benchmark::State& state, ControlMessageReader::Sender sender) {
    const std::vector<char> block =
        LoadBlock(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    const ControlMessageReader reader(sender);
    for (auto _ : state) {
        auto messages = reader.Read(block.data(), static_cast<int>(block.size()));
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void DriverReadsNodeLoad(benchmark::State& state) {
    ReadReceive(state, ControlMessageReader::Sender::Node);
}
void NodeReadsDriverLoad(benchmark::State& state) {
    ReadReceive(state, ControlMessageReader::Sender::Driver);
}

BENCHMARK(DriverReadsNodeLoad)->Args({128 * 1024, 0})->Args({128 * 1024, 1});
BENCHMARK(NodeReadsDriverLoad)->Args({2048, 0})->Args({2048, 1});

}  // namespace

BENCHMARK_MAIN();
