// Sends a run of datagrams to one destination with as few system calls as
// the kernel allows, without changing a byte on the wire:
//
//   UdpBatchSender sender(fd);
//   UdpBatchSender::Result result = sender.Send(datagrams, remote);
//   // result.sent of them left; result.error is 0 or the errno that stopped it
//
// How it works. Consecutive datagrams of one size, optionally ending with a
// shorter one, form a segmented message (UDP generic segmentation offload,
// UDP_SEGMENT): the kernel cuts it back into the same datagrams. A datagram
// larger than the one before starts a new message. All messages of a run go
// out with one sendmmsg call; the kernel may take only some of them, and the
// rest go out with the next call. Without segmentation (the kernel or the
// device refuses it, or it was turned off) every datagram is its own message
// of the same sendmmsg call.
//
// Errors stop the run: EAGAIN, EWOULDBLOCK or ENOBUFS (the socket buffer is
// full) are returned with the count already sent, so the caller can wait and
// send the rest; EINTR is retried here. A refusal of segmentation (EIO from a
// device without checksum offload, EINVAL, EOPNOTSUPP, ENOPROTOOPT) turns it
// off for good and the same messages are sent again without it.
//
// Threads: Send may run on several threads at once over one socket; the
// messages live on the caller's stack, and the only shared state is the
// segmentation switch. The system call is injectable for tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <asio/ip/udp.hpp>

#include "common/bytes.h"

namespace morvane::quic {

class UdpBatchSender {
 public:
  // The kernel's limit of segments per segmented message.
  static constexpr std::size_t kMaxSegments = 64;
  // Payload bytes of one segmented message: an IPv4 datagram's largest UDP
  // payload, less room for the headers of either family.
  static constexpr std::size_t kMaxSegmentedBytes = 65000;
  // Datagrams one sendmmsg call carries at most; a longer run takes more calls.
  static constexpr std::size_t kMaxDatagramsPerCall = 128;

  // Same contract as sendmmsg(2): messages sent, or -1 with errno set.
  using SendMessagesFunction = std::function<int(int fd, mmsghdr* messages, unsigned int count, int flags)>;

  struct Result {
    int error = 0;          // 0 when every datagram was sent
    std::size_t sent = 0;   // datagrams sent, from the first
    std::size_t calls = 0;  // system calls made
  };

  // `segmentation` asks for segmented messages where the kernel has them
  // (probed once here with getsockopt); `send` replaces sendmmsg in tests.
  explicit UdpBatchSender(int fd, bool segmentation = true, SendMessagesFunction send = {});

  // Sends `datagrams` in order to `remote`, each as one UDP datagram (an
  // empty one, or one above kMaxSegmentedBytes, travels alone).
  Result Send(std::span<const ByteSpan> datagrams, const asio::ip::udp::endpoint& remote) noexcept;

  bool SegmentationEnabled() const noexcept { return segmentation_.load(std::memory_order_relaxed); }

  // Whether the kernel accepts UDP_SEGMENT on `fd`.
  static bool KernelSupportsSegmentation(int fd) noexcept;

  // How many datagrams from the front of `datagrams` one message carries: a run
  // of one size, optionally ended by one shorter, non-empty datagram, within
  // the segment and byte limits. 1 when segmentation is off.
  static std::size_t MessageLength(std::span<const ByteSpan> datagrams, bool segmentation) noexcept;

 private:
  int SendMessages(mmsghdr* messages, unsigned int count) noexcept;

  const int fd_;
  std::atomic<bool> segmentation_;
  SendMessagesFunction send_;
};

}  // namespace morvane::quic
