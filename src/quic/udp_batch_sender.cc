/*
 * Turns a list of datagrams into sendmmsg calls, in a loop that rebuilds its messages from the
 * first unsent datagram on every round. A round reads the segmentation switch once, groups
 * datagrams through MessageLength, and advances by the datagram counts of the messages the kernel
 * took. Nothing else carries over, so a partial send, an interrupted call and a refused
 * segmentation all continue by going round again.
 */
#include "quic/udp_batch_sender.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane::quic {
namespace {

// Errors with which a kernel or a device refuses segmented messages.
bool RefusesSegmentation(int error) noexcept {
  return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

UdpBatchSender::UdpBatchSender(int fd, bool segmentation, SendMessagesFunction send)
    : fd_(fd), segmentation_(segmentation && KernelSupportsSegmentation(fd)), send_(std::move(send)) {}

bool UdpBatchSender::KernelSupportsSegmentation(int fd) noexcept {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &value, &length) == 0;
}

std::size_t UdpBatchSender::MessageLength(std::span<const ByteSpan> datagrams, bool segmentation) noexcept {
  if (datagrams.empty()) return 0;
  const std::size_t segment = datagrams[0].size();
  // The upper bound also keeps the segment size within the 16 bits that Send writes into the
  // control message.
  if (!segmentation || segment == 0 || segment > kMaxSegmentedBytes) return 1;
  std::size_t total = segment;
  std::size_t count = 1;
  while (count < datagrams.size() && count < kMaxSegments) {
    const std::size_t size = datagrams[count].size();
    // A larger datagram cannot be cut from this message; an empty one would
    // vanish in it.
    if (size == 0 || size > segment || total + size > kMaxSegmentedBytes) break;
    total += size;
    ++count;
    // Sizes 1200, 1200, 500, 1200 give 3: the 500 ends the message and the last 1200 starts
    // another.
    if (size < segment) break;  // a shorter one is the message's last
  }
  return count;
}

int UdpBatchSender::SendMessages(mmsghdr* messages, unsigned int count) noexcept {
  if (send_) {
    try {
      return send_(fd_, messages, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    } catch (...) {
      // Send is noexcept, so an exception from the injected function becomes an ordinary failed
      // call.
      errno = EIO;
      return -1;
    }
  }
  return ::sendmmsg(fd_, messages, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

UdpBatchSender::Result UdpBatchSender::Send(std::span<const ByteSpan> datagrams,
                                            const asio::ip::udp::endpoint& remote) noexcept {
  // What one call carries: one message per run, one iovec per datagram.
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<mmsghdr, kMaxDatagramsPerCall> messages;
  std::array<iovec, kMaxDatagramsPerCall> vectors;
  std::array<Control, kMaxDatagramsPerCall> controls;
  std::array<std::size_t, kMaxDatagramsPerCall> lengths;

  Result result;
  std::size_t position = 0;
  while (position < datagrams.size()) {
    const bool segmentation = SegmentationEnabled();
    const std::size_t batch = std::min(datagrams.size() - position, kMaxDatagramsPerCall);
    std::size_t covered = 0;
    unsigned int count = 0;
    while (covered < batch) {
      // The batch end can split a run: 130 datagrams of 100 bytes go as messages of 64 and 64,
      // then 2 in the next call.
      const std::span<const ByteSpan> rest = datagrams.subspan(position + covered, batch - covered);
      const std::size_t length = MessageLength(rest, segmentation);
      for (std::size_t i = 0; i < length; ++i) {
        vectors[covered + i] = iovec{const_cast<std::uint8_t*>(rest[i].data()), rest[i].size()};
      }
      mmsghdr& message = messages[count];
      message = mmsghdr{};
      message.msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(remote.data()));
      message.msg_hdr.msg_namelen = static_cast<socklen_t>(remote.size());
      // Vectors are indexed like the batch's datagrams, so each message points at its own
      // contiguous slice.
      message.msg_hdr.msg_iov = &vectors[covered];
      message.msg_hdr.msg_iovlen = length;
      if (length > 1) {
        Control& control = controls[count];
        std::memset(control.bytes, 0, sizeof control.bytes);
        message.msg_hdr.msg_control = control.bytes;
        message.msg_hdr.msg_controllen = sizeof control.bytes;
        cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
        header->cmsg_level = IPPROTO_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(rest[0].size());
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
      }
      lengths[count] = length;
      ++count;
      covered += length;
    }

    const int sent = SendMessages(messages.data(), count);
    ++result.calls;
    if (sent <= 0) {
      // A return of 0 sets no errno, so a stale value must not be read.
      const int error = sent == 0 ? EAGAIN : errno;
      if (error == EINTR) continue;
      // sendmmsg returns an error only when the first message fails, so lengths[0] describes the
      // refused one. Once the switch is off every length is 1, so the same error then ends the run
      // instead of looping.
      if (lengths[0] > 1 && RefusesSegmentation(error)) {
        segmentation_.store(false, std::memory_order_relaxed);
        continue;
      }
      result.error = error;
      result.sent = position;
      return result;
    }
    // The kernel may take fewer messages than offered; the rest go next.
    for (int i = 0; i < sent; ++i) position += lengths[static_cast<std::size_t>(i)];
  }
  result.sent = position;
  return result;
}

}  // namespace morvane::quic
