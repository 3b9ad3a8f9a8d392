#include "platform/linux_tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/errors.h"
#include "platform/unique_fd.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::platform {
namespace {

// UDP segmentation offload (kernel 6.2 and later); older headers lack the
// names, older kernels refuse the flags.
#ifndef TUN_F_USO4
constexpr unsigned int TUN_F_USO4 = 0x20;
#endif
#ifndef TUN_F_USO6
constexpr unsigned int TUN_F_USO6 = 0x40;
#endif

}  // namespace

std::shared_ptr<LinuxTunDevice> LinuxTunDevice::Open(const Options& options) {
  std::string name = options.name.empty() ? "tun%d" : options.name;
  if (name.size() >= IFNAMSIZ) throw SystemError(EINVAL, "TUN interface name longer than 15 bytes: " + name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, "Cannot open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    int error = errno;
    ::close(fd);
    ThrowErrno(error, "Cannot attach to TUN interface " + name);
  }
  if (::ioctl(fd, TUNSETPERSIST, options.persistent ? 1 : 0) < 0) {
    int error = errno;
    ::close(fd);
    ThrowErrno(error, "Cannot set the persistence of the TUN interface");
  }
  // Without the offloads (a kernel that refuses them) the header still
  // comes, always saying "nothing to do", so the device works either way.
  // UDP segmentation is asked for first; a kernel without it refuses the
  // whole set, and gets the TCP offloads alone.
  bool udp_offload = false;
  if (options.offload) {
    constexpr unsigned int kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    udp_offload = ::ioctl(fd, TUNSETOFFLOAD, kTcp | TUN_F_USO4 | TUN_F_USO6) == 0;
    if (!udp_offload) (void)::ioctl(fd, TUNSETOFFLOAD, kTcp);
  }
  std::string given(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  return std::shared_ptr<LinuxTunDevice>(new LinuxTunDevice(fd, std::move(given), options.offload, udp_offload));
}

LinuxTunDevice::LinuxTunDevice(int fd, std::string name, bool offload, bool udp_offload)
    : fd_(fd), name_(std::move(name)), offload_(offload), offloaded_(udp_offload) {
  if (offload_) {
    frame_.resize(VirtioNetHeader::kSize + kMaxPacketSize);
    joining_.emplace(udp_offload);
  }
}

LinuxTunDevice::~LinuxTunDevice() { Close(); }

ssize_t LinuxTunDevice::TryReceive(MutableByteSpan buffer) noexcept {
  if (fd_ < 0) return -EBADF;
  if (offload_) return ReceiveOffloaded(buffer);
  // A packet longer than the buffer runs over into the second piece, so its
  // full length is known instead of being cut silently.
  if (buffer.size() >= kMaxPacketSize) {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  if (overflow_.size() < kMaxPacketSize) overflow_.resize(kMaxPacketSize);
  iovec pieces[2] = {{buffer.data(), buffer.size()}, {overflow_.data(), overflow_.size()}};
  for (;;) {
    ssize_t n = ::readv(fd_, pieces, 2);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

ssize_t LinuxTunDevice::ReceiveOffloaded(MutableByteSpan buffer) noexcept {
  for (;;) {
    if (offloaded_.Pending()) return static_cast<ssize_t>(offloaded_.Next(buffer));
    const ssize_t n = ::read(fd_, frame_.data(), frame_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A frame the reader cannot cut is one the kernel should not have sent
    // (a type not asked for): it is dropped like a damaged packet.
    (void)offloaded_.Load(MutableByteSpan(frame_.data(), static_cast<std::size_t>(n)));
  }
}

int LinuxTunDevice::TrySend(ByteSpan packet) noexcept {
  if (fd_ < 0) return EBADF;
  // With offload every write starts with a header; all zeros asks nothing
  // of the kernel (the packet is whole and its checksums are checked).
  static const std::uint8_t kPlainHeader[VirtioNetHeader::kSize] = {};
  iovec pieces[2] = {{const_cast<std::uint8_t*>(kPlainHeader), sizeof kPlainHeader},
                     {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    const ssize_t n = offload_ ? ::writev(fd_, pieces, 2) : ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool LinuxTunDevice::TryWriteLater(ByteSpan packet) noexcept {
  if (!offload_) return false;
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) return false;
  std::lock_guard lock(joining_lock_);
  if (joining_->TryAppend(packet)) return true;
  // It starts a run of its own, or goes alone (the caller writes it).
  if (joining_->Empty()) return false;
  (void)WriteJoinedLocked();
  return joining_->TryAppend(packet);
}

bool LinuxTunDevice::FlushWrites() noexcept {
  if (!offload_) return true;
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) return false;
  std::lock_guard lock(joining_lock_);
  return joining_->Empty() || WriteJoinedLocked();
}

bool LinuxTunDevice::WriteJoinedLocked() noexcept {
  const ByteSpan frame = joining_->TakeFrame();
  for (;;) {
    if (::write(fd_, frame.data(), frame.size()) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void LinuxTunDevice::Close() noexcept {
  if (read_wait_) read_wait_->Release();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

asio::awaitable<int> LinuxTunDevice::ReadAsync(MutableByteSpan buffer, runtime::CancellationToken token) {
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) throw ObjectDisposedError("LinuxTunDevice");
  // Made only when the queue is empty, so a busy reader allocates nothing.
  std::optional<runtime::CancellationSource> linked;
  // Right after a TryRead that found nothing, another read would find
  // nothing either: the wait comes first. It still ends at once for a packet
  // queued since, as arming the wait looks at the descriptor afresh.
  bool wait_first = std::exchange(drained_, false);
  for (;;) {
    token.ThrowIfCancellationRequested();
    if (!std::exchange(wait_first, false)) {
      ssize_t n = TryReceive(buffer);
      if (n > static_cast<ssize_t>(buffer.size())) {
        throw InvalidDataError("TUN packet of " + std::to_string(n) + " bytes exceeds the receive buffer.");
      }
      if (n >= 0) co_return static_cast<int>(n);
      if (n != -EAGAIN && n != -EWOULDBLOCK) ThrowErrno(static_cast<int>(-n), "Cannot read from TUN interface");
    }
    if (!linked) linked.emplace(runtime::CancellationSource::CreateLinked(token, disposing_.Token()));
    if (!read_wait_) read_wait_.emplace(fd_);
    co_await read_wait_->WaitAsync(std::nullopt, linked->Token());
  }
}

int LinuxTunDevice::TryRead(MutableByteSpan buffer) noexcept {
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) return 0;
  const ssize_t n = TryReceive(buffer);
  drained_ = n == -EAGAIN || n == -EWOULDBLOCK;
  return n > 0 ? static_cast<int>(n) : 0;
}

asio::awaitable<void> LinuxTunDevice::WriteAsync(ByteSpan packet, runtime::CancellationToken token) {
  if (packet.empty() || packet.size() > kMaxPacketSize) {
    throw ArgumentOutOfRangeError("Packet length must be 1 to 65535 bytes.", "packet");
  }
  runtime::InFlightGate::Pass pass = gate_.TryEnter();
  if (!pass) throw ObjectDisposedError("LinuxTunDevice");
  if (offload_) (void)FlushWrites();
  for (;;) {
    token.ThrowIfCancellationRequested();
    int error = TrySend(packet);
    if (error == 0) co_return;
    // The kernel takes a TUN write at once or drops it; a full queue is rare
    // and short-lived.
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
      ThrowErrno(error, "Cannot write to TUN interface");
    }
    co_await runtime::Delay(std::chrono::milliseconds(1), token);
  }
}

asio::awaitable<void> LinuxTunDevice::DisposeAsync() {
  if (disposed_.exchange(true)) co_return;
  auto self = shared_from_this();
  runtime::DisposeQuietly([&] { disposing_.Cancel(); });
  co_await gate_.CloseAsync();
  Close();
}

}  // namespace morvane::platform
