/*
 * Reads UDP datagrams in batches with recvmmsg, or an injected function in its place, and hands
 * them out one at a time. Receive points each message slot at a pooled buffer, plus a slice of
 * spill_ when reads may be coalesced, and records how many slots were filled. Next walks those
 * slots with cursor_, moving a whole datagram out in its buffer and copying out the pieces of a
 * coalesced read; SegmentSize tells the two apart. Call Next until it returns false before the
 * next Receive, which discards the rest of the batch.
 */
#include "quic/udp_batch_receiver.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane::quic {
namespace {

// Asks the kernel for coalesced reads on `fd`; false where it refuses.
bool EnableCoalescing(int fd) noexcept {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

}  // namespace

// An injected function gets coalescing as asked, without touching the socket. Members initialise
// in declaration order, so injected_ must be declared before coalescing_.
UdpBatchReceiver::UdpBatchReceiver(int fd, std::size_t datagram_size, bool coalescing, ReceiveMessagesFunction receive)
    : fd_(fd),
      datagram_size_(datagram_size),
      injected_(static_cast<bool>(receive)),
      coalescing_(coalescing && (injected_ || EnableCoalescing(fd))),
      receive_(std::move(receive)),
      controls_(std::make_unique<std::array<Control, kMaxMessages>>()) {
  // Buffer and spill slice together hold kMaxCoalescedBytes per message.
  if (coalescing_ && datagram_size_ < kMaxCoalescedBytes) {
    spill_size_ = kMaxCoalescedBytes - datagram_size_;
    spill_ = std::make_unique<std::uint8_t[]>(kMaxMessages * spill_size_);
  }
}

UdpBatchReceiver::~UdpBatchReceiver() = default;

void UdpBatchReceiver::RestoreSocket() noexcept {
  // coalescing_ stays set; later reads without the control message simply count as single
  // datagrams.
  if (injected_ || !coalescing_) return;
  const int off = 0;
  ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &off, sizeof off);
}

std::optional<asio::ip::udp::endpoint> UdpBatchReceiver::ToEndPoint(const sockaddr_storage& address,
                                                                    socklen_t length) noexcept {
  asio::ip::udp::endpoint end_point;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
  // Guards the copy below against writing past the endpoint's own storage.
  if (length > end_point.capacity()) return std::nullopt;
  std::memcpy(end_point.data(), &address, length);
  // resize may throw, and an exception leaving a noexcept function would end the process.
  try {
    end_point.resize(length);
  } catch (...) {
    return std::nullopt;
  }
  return end_point;
}

UdpBatchReceiver::Result UdpBatchReceiver::Receive() {
  received_ = 0;
  cursor_ = Cursor{};
  for (std::size_t i = 0; i < kMaxMessages; ++i) {
    // Only slots whose buffer Next moved out need a new one; the others are reused.
    if (buffers_[i].IsDisposed()) buffers_[i] = PooledDatagram::Rent(datagram_size_);
    const MutableByteSpan memory = buffers_[i].WritableMemory();
    vectors_[i][0] = iovec{memory.data(), memory.size()};
    vectors_[i][1] = iovec{Spill(i), spill_size_};
    mmsghdr& message = messages_[i];
    // The kernel overwrites the name length, control length and flags on each read, so every
    // header is rebuilt.
    message = mmsghdr{};
    message.msg_hdr.msg_name = &sources_[i];
    message.msg_hdr.msg_namelen = sizeof sources_[i];
    message.msg_hdr.msg_iov = vectors_[i].data();
    message.msg_hdr.msg_iovlen = spill_size_ > 0 ? 2 : 1;
    if (coalescing_) {
      message.msg_hdr.msg_control = (*controls_)[i].bytes;
      message.msg_hdr.msg_controllen = sizeof(*controls_)[i].bytes;
    }
  }
  // MSG_TRUNC: a message's length is the datagram's real one, so a datagram
  // larger than the buffers shows as such.
  const int flags = MSG_DONTWAIT | MSG_TRUNC;
  int count = 0;
  if (receive_) {
    try {
      count = receive_(fd_, messages_.data(), static_cast<unsigned int>(kMaxMessages), flags);
    } catch (...) {
      // A throwing function is reported like a failed system call, through errno.
      errno = EIO;
      count = -1;
    }
  } else {
    count = ::recvmmsg(fd_, messages_.data(), static_cast<unsigned int>(kMaxMessages), flags, nullptr);
  }
  Result result;
  if (count < 0) {
    result.error = errno;
    return result;
  }
  // An injected function could return more than the arrays hold, and Next indexes them up to
  // received_.
  received_ = std::min(static_cast<std::size_t>(count), kMaxMessages);
  result.messages = received_;
  result.full = received_ == kMaxMessages;
  for (std::size_t i = 0; i < received_; ++i) {
    const std::size_t length = messages_[i].msg_len;
    const std::size_t segment = SegmentSize(i);
    // Rounds up, as the last piece may be short: 3000 bytes in segments of 1200 give 4199 / 1200 =
    // 3. Messages that Next will drop are counted too.
    result.datagrams += segment > 0 && segment < length ? (length + segment - 1) / segment : 1;
  }
  return result;
}

std::size_t UdpBatchReceiver::SegmentSize(std::size_t index) const noexcept {
  if (!coalescing_) return 0;
  // The CMSG macros want a non-const header; nothing is written through it.
  auto& message = const_cast<msghdr&>(messages_[index].msg_hdr);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO && header->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
      // A negative value would turn into a huge size, so it counts as not coalesced.
      return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
  }
  return 0;
}

void UdpBatchReceiver::CopyOut(std::size_t index, std::size_t offset, std::size_t length,
                               std::uint8_t* destination) const {
  const iovec& buffer = vectors_[index][0];
  const auto* head = static_cast<const std::uint8_t*>(buffer.iov_base);
  // The range may cross from buffer to spill: with a 1500-byte buffer, 1200 bytes at offset 1200
  // are 300 from the buffer and 900 from the spill's start; offset 2400 begins 900 bytes into the
  // spill.
  if (offset < buffer.iov_len) {
    const std::size_t from_head = std::min(length, buffer.iov_len - offset);
    std::memcpy(destination, head + offset, from_head);
    destination += from_head;
    length -= from_head;
    offset = 0;
  } else {
    offset -= buffer.iov_len;
  }
  if (length > 0) std::memcpy(destination, Spill(index) + offset, length);
}

bool UdpBatchReceiver::Next(PooledDatagram& datagram) {
  while (cursor_.message < received_) {
    const std::size_t index = cursor_.message;
    const msghdr& message = messages_[index].msg_hdr;
    const std::size_t length = messages_[index].msg_len;
    const std::size_t capacity = vectors_[index][0].iov_len;
    const auto next_message = [this] {
      const std::size_t next = cursor_.message + 1;
      cursor_ = Cursor{};
      cursor_.message = next;
    };
    // With MSG_TRUNC the length can exceed what was stored, so such a message is skipped before
    // anything reads by it.
    if ((message.msg_flags & MSG_TRUNC) != 0 || length > capacity + spill_size_) {
      next_message();
      continue;
    }
    // The address is converted once per message and reused for all its pieces.
    if (!cursor_.started) {
      cursor_.source = ToEndPoint(sources_[index], message.msg_namelen);
      cursor_.started = true;
    }
    const std::size_t segment = SegmentSize(index);
    // An empty datagram also lands here and is delivered with length 0.
    if (segment == 0 || segment >= length) {
      // One datagram: it travels on in the buffer it was read into.
      if (length > capacity) {
        // Its tail lies in the spill, so the buffer alone cannot carry it.
        next_message();
        continue;
      }
      datagram = std::move(buffers_[index]);
      datagram.SetLength(length);
      datagram.SetRemoteEndPoint(cursor_.source);
      // Comes after the endpoint is set, since it resets cursor_.source.
      next_message();
      return true;
    }
    if (segment > capacity) {
      next_message();
      continue;
    }
    // A coalesced read: each datagram is copied out, the buffer stays.
    const std::size_t piece = std::min(segment, length - cursor_.offset);
    PooledDatagram copy = PooledDatagram::Rent(std::max(datagram_size_, piece));
    CopyOut(index, cursor_.offset, piece, copy.WritableMemory().data());
    copy.SetLength(piece);
    copy.SetRemoteEndPoint(cursor_.source);
    // The next call resumes here: 3000 bytes in segments of 1200 leave at offsets 0, 1200 and
    // 2400, the last with 600 bytes.
    cursor_.offset += piece;
    if (cursor_.offset >= length) next_message();
    datagram = std::move(copy);
    return true;
  }
  return false;
}

}  // namespace morvane::quic
