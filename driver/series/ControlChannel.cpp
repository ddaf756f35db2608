#include "ControlChannel.h"

#include <chrono>

#include "protocol/TestProtocol.h"

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ControlChannel::OnNodeMessage(const char* data, int length) {
    lastStreamBlockMs = NowMs();
    blockEndedWithStop.store(length > 1 && static_cast<uint8_t>(data[length - 1]) == kStopMessage,
                             std::memory_order_relaxed);
    for (const ControlMessage& message : nodeMessages.Read(data, length)) {
        if (!handlers.onControlMessage(message.tag))
            return;
    }
}

void ControlChannel::OnNodeConnectionEnded(StreamEnd how) {
    // A node that stops sends its StopMessage last and then closes. A driver
    // slower to read than the node's pause after its TCP load takes that
    // byte glued to the end of the load. Behind load bytes (IsLoadByte) it
    // is read as a message; behind load of a node whose load bytes cover
    // every value the block is not read at all, and the end right behind it
    // is what shows it was one. Load bytes are never 0, so a node killed in
    // the middle of its load does not read as stopped. A peer that fell
    // silent sent nothing last.
    const bool stopLast =
        how != StreamEnd::Silent && blockEndedWithStop.load(std::memory_order_relaxed);
    handlers.onConnectionEnded(stopLast);
}

void ControlChannel::SendLength(uint16_t seconds) {
    lastStreamBlockMs = NowMs();
    const auto lengthMessage = MakeLengthMessage(seconds);
    streamClient.Send(lengthMessage.data(), static_cast<int>(lengthMessage.size()));
}

void ControlChannel::SendTest(int test) {
    const auto message = static_cast<uint8_t>(test);
    streamClient.Send(&message, 1);
}

void ControlChannel::SendStop() {
    const uint8_t stop = kStopMessage;
    streamClient.Send(&stop, 1);
}

bool ControlChannel::QuietFor(int64_t milliseconds) const {
    return NowMs() - lastStreamBlockMs.load() >= milliseconds;
}

void ControlChannel::AskFor(int next) {
    // Until the load has been taken in, the message waits behind it (itself
    // perhaps for a delayed acknowledgement), and a copy would reach the
    // node after it has started the test, which would start it again.
    constexpr int kOneMessage = 1;
    if (next != 0 && (askedTest != next || streamClient.PendingSendBytes() <= kOneMessage)) {
        SendTest(next);
        askedTest = next;
    }
}
