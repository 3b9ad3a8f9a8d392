// A TUN interface of the calling thread's network namespace, opened on
// /dev/net/tun with IFF_TUN | IFF_NO_PI: no packet-information header, one
// read returns exactly one IP packet and one write sends exactly one (with
// offload, the device keeps that promise over larger kernel reads).
//
// Two layers over one non-blocking descriptor:
//   - non-blocking primitives (TryReceive, TrySend, Descriptor, Close), on
//     which the virtual adapter library's stand-in builds its packet session;
//     their caller makes sure nothing uses the device when it calls Close;
//   - a packet device of its own (ReadAsync, WriteAsync, DisposeAsync) with
//     the same contract as the tunnel's packet device: one reader at a time,
//     writers concurrent with it and with each other, and a disposal that is
//     idempotent and closes the descriptor only after every read and write in
//     progress has ended (a read waiting for a packet is cancelled by it).
//
// A persistent interface outlives the descriptor: closing detaches from it,
// and opening the same name again attaches to it. Owned by shared_ptr.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "platform/read_wait_object.h"
#include "platform/tun_offload.h"
#include "runtime/cancellation.h"
#include "runtime/in_flight_gate.h"

namespace morvane::platform {

class LinuxTunDevice : public std::enable_shared_from_this<LinuxTunDevice> {
 public:
  // The largest IP packet.
  static constexpr std::size_t kMaxPacketSize = 65535;

  struct Options {
    // The interface name (at most 15 bytes), or a pattern with "%d" for the
    // kernel to number ("tun%d" when empty).
    std::string name;
    // Keep the interface when the descriptor is closed (set either way, also
    // on an interface that exists already).
    bool persistent = false;
    // Take checksum and TCP segmentation offload from the kernel: a read
    // then carries up to 64 KiB of one TCP flow, which the device cuts into
    // packets itself (platform/tun_offload.h); where the kernel has UDP
    // segmentation offload, the same for UDP, and bursts of one UDP flow's
    // datagrams are written joined. What the device hands out and takes is
    // unchanged, one IP packet at a time; bulk TCP costs one system call per
    // ~40 packets instead of one each.
    bool offload = false;
  };

  // Creates the interface, or attaches to the TUN interface of that name.
  // SystemError with the errno when /dev/net/tun cannot be opened or the
  // kernel refuses the name (EBUSY/EINVAL when a non-TUN interface holds it).
  static std::shared_ptr<LinuxTunDevice> Open(const Options& options);

  ~LinuxTunDevice();
  LinuxTunDevice(const LinuxTunDevice&) = delete;
  LinuxTunDevice& operator=(const LinuxTunDevice&) = delete;

  // The name the kernel gave the interface when it was opened.
  const std::string& Name() const noexcept { return name_; }
  int Descriptor() const noexcept { return fd_; }

  // --- Non-blocking primitives ---
  // Takes one packet: its full length (more than buffer.size() when it did
  // not fit: the packet is lost, and the buffer holds at most its first
  // bytes), or -errno (-EAGAIN when no packet is queued). One caller at a
  // time.
  ssize_t TryReceive(MutableByteSpan buffer) noexcept;
  // Sends one packet: 0, or the errno.
  int TrySend(ByteSpan packet) noexcept;
  // Closes the descriptor at once. Idempotent.
  void Close() noexcept;

  // --- Packet device ---
  // Waits for a packet and copies it to the start of `buffer`. InvalidDataError
  // when it is longer than the buffer (the packet is consumed);
  // ObjectDisposedError after disposal; OperationCanceledError when `token`
  // fires or disposal ends the wait.
  asio::awaitable<int> ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token);
  // The packet device's read without waiting: the next packet's full length
  // (more than buffer.size() when it did not fit, as TryReceive), or 0 when
  // none is queued, the read failed or the device is disposed. A ReadAsync
  // right after one that found none queued waits before it reads.
  int TryRead(MutableByteSpan buffer) noexcept;
  // ArgumentOutOfRangeError for an empty packet or one over 65535 bytes.
  // With offload, whatever TryWriteLater holds goes first.
  asio::awaitable<void> WriteAsync(ByteSpan packet, runtime::CancellationToken token);
  // With offload: holds the packet to join it with the segments of its TCP
  // flow that follow (platform/tun_offload.h); false when it cannot be held
  // (no offload, not a segment that joins, disposed). Held packets go by
  // FlushWrites or the next WriteAsync.
  bool TryWriteLater(ByteSpan packet) noexcept;
  // Writes what is held: false when the kernel refused it (it is dropped).
  bool FlushWrites() noexcept;
  asio::awaitable<void> DisposeAsync();

  // Reads and writes in progress (for tests).
  std::size_t OperationsInProgress() const noexcept { return gate_.InFlight(); }

 private:
  LinuxTunDevice(int fd, std::string name, bool offload, bool udp_offload);
  ssize_t ReceiveOffloaded(MutableByteSpan buffer) noexcept;
  bool WriteJoinedLocked() noexcept;

  int fd_;
  std::string name_;
  // With offload: what the last read returned, and the packets left in it.
  bool offload_;
  std::vector<std::uint8_t> frame_;
  TunOffloadReader offloaded_;
  // Writers may run concurrently; the segments held are theirs in common.
  std::mutex joining_lock_;
  std::optional<TunOffloadWriter> joining_;
  // For packets longer than the reader's buffer (one reader at a time).
  std::vector<std::uint8_t> overflow_;
  // The reader's last TryRead found nothing queued.
  bool drained_ = false;
  std::atomic<bool> disposed_{false};
  runtime::InFlightGate gate_;
  runtime::CancellationSource disposing_;
  std::optional<ReadWaitObject> read_wait_;
};

}  // namespace morvane::platform
