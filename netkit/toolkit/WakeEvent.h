// Public. An eventfd that one thread signals to end another's poll: a
// worker blocked waiting for a socket adds Fd() to its poll set and returns
// once it is readable.
#pragma once

// Level-triggered: once signalled, Fd() stays readable (every later poll
// returns at once) until Clear(). Owns its descriptor; closed with it.
class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // False when the descriptor could not be made; Fd() is then -1, which
    // poll skips, so a waiter only waits out its timeout.
    bool Valid() const { return fd >= 0; }
    int Fd() const { return fd; }

    // Safe from any thread, also while another one polls.
    void Signal();
    // Takes the signal back; only while nobody polls on it for a wake-up.
    void Clear();

  private:
    int fd = -1;
};
