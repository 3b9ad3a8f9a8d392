// Reads many UDP datagrams with one system call, taking the kernel's
// coalesced reads (UDP generic receive offload, UDP_GRO) apart again:
//
//   UdpBatchReceiver receiver(fd, 1472);
//   UdpBatchReceiver::Result result = receiver.Receive();  // one recvmmsg call
//   PooledDatagram datagram;
//   while (receiver.Next(datagram)) Route(std::move(datagram));
//
// How it works. Each of the kMaxMessages messages of a call reads into a
// pooled datagram of `datagram_size` bytes followed, while coalescing is on,
// by a spill area of the receiver's own, so that one message holds a
// coalesced read of up to kMaxCoalescedBytes. A message whose UDP_GRO
// control message names a segment size shorter than the message holds that
// many datagrams of the segment size, the last one possibly shorter: each is
// copied into a pooled datagram of its own, and the buffer stays for the
// next call. A message without one (or whose segment size covers it whole)
// is one datagram, handed on in the buffer it was read into. Every datagram
// of a message has the message's source address. A datagram longer than the
// pooled buffer (at least `datagram_size`) is no packet of this transport
// and is dropped, as is a message the kernel truncated.
//
// Coalescing is asked of the kernel once, in the constructor; where the
// kernel refuses it the receiver reads one datagram per message, as before.
// Buffers are rented from the shared pools: the steady state allocates
// nothing.
//
// Threads: one reader at a time; the receiver is not safe for concurrent
// use. The system call is injectable for tests.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/ip/udp.hpp>

#include "quic/memory/pooled_datagram.h"

namespace morvane::quic {

class UdpBatchReceiver {
 public:
  // Messages one recvmmsg call reads at most.
  static constexpr std::size_t kMaxMessages = 32;
  // The largest read the kernel coalesces: one UDP datagram's worth.
  static constexpr std::size_t kMaxCoalescedBytes = 65535;

  // Same contract as recvmmsg(2) without a time-out: messages received, or
  // -1 with errno set.
  using ReceiveMessagesFunction = std::function<int(int fd, mmsghdr* messages, unsigned int count, int flags)>;

  struct Result {
    int error = 0;              // 0, or the errno value of a failed call
    std::size_t messages = 0;   // messages the call read
    std::size_t datagrams = 0;  // datagrams in them, coalesced ones counted one by one
    bool full = false;          // every message was used: more may be waiting
  };

  // `coalescing` asks for coalesced reads (UDP_GRO is set on `fd` here, and
  // left off where the kernel refuses it). `receive` replaces recvmmsg in
  // tests; it then stands for the kernel, and `coalescing` is taken as given.
  UdpBatchReceiver(int fd, std::size_t datagram_size, bool coalescing = true, ReceiveMessagesFunction receive = {});
  ~UdpBatchReceiver();
  UdpBatchReceiver(const UdpBatchReceiver&) = delete;
  UdpBatchReceiver& operator=(const UdpBatchReceiver&) = delete;

  // One non-blocking call. The datagrams of an earlier call not yet taken
  // with Next are dropped.
  Result Receive();

  // The next datagram of the last Receive, in the order received; false
  // when none is left.
  bool Next(PooledDatagram& datagram);

  bool CoalescingEnabled() const noexcept { return coalescing_; }

  // Turns UDP_GRO off again on a socket the owner keeps reading after this
  // receiver is gone (a read may then still bring one coalesced buffer the
  // kernel queued before). Does nothing when it was never on or the system
  // call is injected.
  void RestoreSocket() noexcept;

  // The address in `address`, when it is an IP end point.
  static std::optional<asio::ip::udp::endpoint> ToEndPoint(const sockaddr_storage& address, socklen_t length) noexcept;

 private:
  struct Control {
    alignas(cmsghdr) unsigned char bytes[128];
  };
  // Where the current message's datagrams stand.
  struct Cursor {
    std::size_t message = 0;
    std::size_t offset = 0;  // of the next datagram in the message
    bool started = false;    // the message's source was read
    std::optional<asio::ip::udp::endpoint> source;
  };

  // The segment size of message `index`: its UDP_GRO control message, or 0.
  std::size_t SegmentSize(std::size_t index) const noexcept;
  // Copies `length` bytes at `offset` of message `index` (buffer, then
  // spill area) into `destination`.
  void CopyOut(std::size_t index, std::size_t offset, std::size_t length, std::uint8_t* destination) const;
  std::uint8_t* Spill(std::size_t index) const noexcept { return spill_.get() + index * spill_size_; }

  const int fd_;
  const std::size_t datagram_size_;
  const bool injected_;
  bool coalescing_;
  std::size_t spill_size_ = 0;
  std::unique_ptr<std::uint8_t[]> spill_;
  ReceiveMessagesFunction receive_;

  std::array<PooledDatagram, kMaxMessages> buffers_;
  std::array<sockaddr_storage, kMaxMessages> sources_{};
  std::array<std::array<iovec, 2>, kMaxMessages> vectors_{};
  std::array<mmsghdr, kMaxMessages> messages_{};
  std::unique_ptr<std::array<Control, kMaxMessages>> controls_;
  std::size_t received_ = 0;
  Cursor cursor_;
};

}  // namespace morvane::quic
