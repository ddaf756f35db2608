// Public within the driver's engine. The control messages on the stream
// client's connection: the length and test messages sent, the node's echoes
// and StopMessage recognised (also one glued to the end of its load), and
// when a test message may be sent again. Messages are read on the stream
// client's receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "protocol/ControlMessageReader.h"
#include "toolkit/CClient.h"

class ControlChannel {
  public:
    // The node reads each receive as one message. Sent back to back right
    // after the connection is made, the length and the first test message
    // reach the node's new receive thread as one block, which it drops, and
    // the series would wait for an echo that never comes. A pause keeps them
    // apart.
    static constexpr unsigned kFirstMessagePauseMs = 200;

    struct Handlers {
        // One stop or echo of the node's; false once the series stops.
        std::function<bool(int tag)> onControlMessage;
        // The connection ended; `stopLast`: the node's StopMessage came last.
        std::function<void(bool stopLast)> onConnectionEnded;
    };

    ControlChannel(CClient& streamClient, Handlers handlers)
        : streamClient(streamClient), handlers(std::move(handlers)) {}
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // The stream client's receive thread.
    void OnNodeMessage(const char* data, int length);
    void OnNodeConnectionEnded(StreamEnd how);

    // Start's thread, before the stream client connects.
    void BeginSeries() { blockEndedWithStop = false; }
    // Start's thread: the test length, the connection's first message.
    void SendLength(uint16_t seconds);
    void SendTest(int test);
    void SendStop();
    // True when the node has sent nothing for `milliseconds`.
    bool QuietFor(int64_t milliseconds) const;

    // Under the generator lock (SeriesState): a new series has asked for no
    // test yet.
    void ForgetAsked() { askedTest = 0; }
    // Under the generator lock, at a test's end: asks for `next`, again at
    // each report while its echo has not come, but only once the last
    // test's load sent before the message has been taken in.
    void AskFor(int next);

  private:
    CClient& streamClient;
    const Handlers handlers;
    // Under the generator lock: the test whose message a test's end sent last.
    int askedTest = 0;
    // When the stream client last received a block (steady clock, ms).
    std::atomic<int64_t> lastStreamBlockMs{0};
    // The node's last block was of several bytes and ended in a
    // StopMessage; kept by the stream client's receive thread.
    std::atomic<bool> blockEndedWithStop{false};
    const ControlMessageReader nodeMessages{ControlMessageReader::Sender::Node};
};
