// Internal to toolkit. Receives up to a batch of datagrams in one call.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

// At full rate one recvfrom per datagram costs more than the datagrams'
// own copy; recvmmsg takes whatever is queued, up to kSlots, in one call,
// and blocks only while nothing is queued.
class DatagramBatch {
  public:
    static constexpr int kSlots = 16;

    // Each slot holds the first slotSize bytes of one datagram (longer ones
    // are cut there, as recvfrom with that size would cut them). `stamped`:
    // each slot has room for the kernel's stamp of the datagram's arrival,
    // which the socket must have been asked for (SO_TIMESTAMPNS).
    explicit DatagramBatch(int slotSize, bool stamped = false);

    // One recvmmsg on `handle` (retried when a signal interrupts it): the
    // number of datagrams received, or -1 with errno set.
    int Receive(int handle);

    const char* Data(int slot) const { return bytes.get() + static_cast<size_t>(slot) * slotSize; }
    int Length(int slot) const { return static_cast<int>(messages[slot].msg_len); }
    // The sender, of either family, and the length of its address.
    const sockaddr_storage& From(int slot) const { return senders[slot]; }
    socklen_t FromLength(int slot) const { return messages[slot].msg_hdr.msg_namelen; }
    // The kernel's stamp of the datagram's arrival (CLOCK_REALTIME ns); 0
    // when it came without one.
    int64_t ArrivalNs(int slot) const;

  private:
    // Room for one SCM_TIMESTAMPNS message.
    struct alignas(cmsghdr) Control {
        char bytes[CMSG_SPACE(sizeof(timespec))];
    };

    int slotSize;
    bool stamped;
    std::unique_ptr<char[]> bytes;
    std::vector<iovec> vectors;
    std::vector<sockaddr_storage> senders;
    std::vector<mmsghdr> messages;
    std::vector<Control> controls;
};
