// Public. The control messages in what one TCP receive hands over. The
// stream carries the peer's test load too, and a receive may split it
// anywhere and glue a message before, between or behind its pieces.
//
// Load bytes (IsLoadByte) are passed over wherever they fall. A message is
// one byte, a stop or a test id, or on the node's side the length message:
// its tag and the two bytes after it, whatever their value, read from the
// same receive (missing ones read 0: the length's sender writes it whole).
//
// A receive with any other byte is a peer's load whose bytes cover every
// value: nothing of it is taken, since any byte of it may look like a
// message.
#pragma once

#include <cstdint>
#include <vector>

struct ControlMessage {
    uint8_t tag = 0;           // kStopMessage, a test id, or kLengthMessageTag
    uint16_t testSeconds = 0;  // of a length message
    bool operator==(const ControlMessage&) const = default;
};

class ControlMessageReader {
  public:
    enum class Sender {
        Driver,  // stops, test ids and length messages
        Node,    // stops and echoed test ids
    };

    explicit ControlMessageReader(Sender sender) : sender(sender) {}

    // The messages of one receive, in order.
    std::vector<ControlMessage> Read(const char* data, int length) const;

  private:
    Sender sender;
};
