// Reads one TUN descriptor through io_uring: a single multishot read fills
// buffers handed to the kernel beforehand, and each finished read is taken
// from memory shared with the kernel. A busy device so costs no system call
// per packet: the kernel reads as packets arrive, and the buffers go back to
// it half a ring at a time.
//
// One reader at a time (the thread may change between calls). The kernel
// runs the read for the thread that armed it; when that thread ends, the
// kernel cancels the read and the next Take arms it again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"

namespace morvane::platform {

class TunReadRing {
 public:
  // Null when this kernel or process cannot read the device this way (no
  // io_uring, no multishot read, or refused); the caller reads the
  // descriptor itself then. `buffer_size` is the most one read takes. The
  // descriptor must stay open until the ring is destroyed.
  static std::unique_ptr<TunReadRing> TryCreate(int tun_fd, std::size_t buffer_size, std::uint16_t buffer_count);

  // Cancels the read and waits (at most a second) for it to end: the kernel
  // holds the TUN descriptor while the read is armed, and the interface must
  // be free to reattach, or gone, once its descriptor is closed.
  ~TunReadRing();
  TunReadRing(const TunReadRing&) = delete;
  TunReadRing& operator=(const TunReadRing&) = delete;

  // Readable while a finished read waits to be taken.
  int Descriptor() const noexcept { return ring_fd_; }

  // The next finished read: `data` gets its bytes (valid until the next
  // Take) and the result is its length; or -errno: -EAGAIN when none has
  // finished (the read is armed first if it had ended), or the error the
  // read met.
  ssize_t Take(MutableByteSpan& data) noexcept;

 private:
  struct Rings;
  TunReadRing(int ring_fd, int tun_fd, std::size_t buffer_size, std::uint16_t buffer_count);
  bool Map(const void* params);
  bool ProvideAll() noexcept;
  bool Arm() noexcept;
  void ReturnBuffers() noexcept;
  bool Push(const void* sqe) noexcept;
  bool Submit(unsigned wait_for, long timeout_ns) noexcept;
  void CancelAndWait() noexcept;

  const int ring_fd_;
  const int tun_fd_;
  const std::size_t buffer_size_;
  const std::uint16_t buffer_count_;
  std::unique_ptr<Rings> rings_;
  std::uint8_t* buffers_ = nullptr;  // buffer_count_ x buffer_size_
  // Buffers the reader is done with, not yet given back to the kernel.
  std::vector<std::uint16_t> returned_;
  // The buffer of the read Take handed out last, given back at the next Take.
  int held_ = -1;
  bool armed_ = false;
  unsigned unsubmitted_ = 0;
};

}  // namespace morvane::platform
