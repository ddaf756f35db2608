#include "DatagramBatch.h"

#include <cerrno>

DatagramBatch::DatagramBatch(int slotSize)
    : slotSize(slotSize),
      bytes(std::make_unique<char[]>(static_cast<size_t>(slotSize) * kSlots)),
      vectors(kSlots),
      senders(kSlots),
      messages(kSlots) {
    for (int i = 0; i < kSlots; ++i) {
        vectors[i].iov_base = bytes.get() + static_cast<size_t>(i) * slotSize;
        vectors[i].iov_len = static_cast<size_t>(slotSize);
    }
}

int DatagramBatch::Receive(int handle) {
    for (int i = 0; i < kSlots; ++i) {
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int result;
    do {
        result = ::recvmmsg(handle, messages.data(), kSlots, MSG_WAITFORONE, nullptr);
    } while (result < 0 && errno == EINTR);
    return result;
}
