// Internal to toolkit. The buffer of one stream receive loop.
#pragma once

#include <memory>

class Socket;

// Large, so that a fast stream is read in few calls: at 2048 bytes a call
// the per-call cost of recv caps a stream far below what a fast link
// carries. Callbacks are promised zeros after the received bytes; clearing
// the whole buffer before every receive would cost as much as the receive,
// so only what the previous receive wrote beyond the new one is cleared.
class ReceiveBuffer {
  public:
    explicit ReceiveBuffer(int size);

    // One recv into the buffer (retried when a signal interrupts it). Its
    // result: the byte count, 0 at the end of the stream, -1 on an error.
    // Afterwards every byte past the received ones reads zero.
    int Receive(Socket& socket);

    const char* Data() const { return bytes.get(); }
    int Size() const { return size; }

  private:
    int size;
    std::unique_ptr<char[]> bytes;  // all zero when made
    int written = 0;                // bytes [written, size) are zero
};
