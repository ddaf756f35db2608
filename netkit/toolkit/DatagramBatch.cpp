#include "DatagramBatch.h"

#include <cerrno>
#include <cstring>

DatagramBatch::DatagramBatch(int slotSize, bool stamped)
    : slotSize(slotSize),
      stamped(stamped),
      bytes(std::make_unique<char[]>(static_cast<size_t>(slotSize) * kSlots)),
      vectors(kSlots),
      senders(kSlots),
      messages(kSlots),
      controls(stamped ? kSlots : 0) {
    for (int i = 0; i < kSlots; ++i) {
        vectors[i].iov_base = bytes.get() + static_cast<size_t>(i) * slotSize;
        vectors[i].iov_len = static_cast<size_t>(slotSize);
    }
}

int DatagramBatch::Receive(int handle) {
    for (int i = 0; i < kSlots; ++i) {
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (stamped) {
            messages[i].msg_hdr.msg_control = controls[i].bytes;
            messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
    }
    int result;
    do {
        result = ::recvmmsg(handle, messages.data(), kSlots, MSG_WAITFORONE, nullptr);
    } while (result < 0 && errno == EINTR);
    return result;
}

int64_t DatagramBatch::ArrivalNs(int slot) const {
    if (!stamped)
        return 0;
    // CMSG_NXTHDR takes a non-const header; nothing is written through it.
    auto& message = const_cast<msghdr&>(messages[slot].msg_hdr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    return 0;
}
