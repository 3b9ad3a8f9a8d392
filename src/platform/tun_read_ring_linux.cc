#include "platform/tun_read_ring.h"

#include <linux/io_uring.h>
#include <linux/time_types.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane::platform {
namespace {

// Multishot read arrived with kernel 6.7; older headers lack the name, and
// an older kernel says so in its probe.
constexpr std::uint8_t kOpReadMultishot = 49;
constexpr std::uint16_t kBufferGroup = 1;

// What each completion answers.
constexpr std::uint64_t kReadTag = 1;
constexpr std::uint64_t kProvideTag = 2;
constexpr std::uint64_t kCancelTag = 3;

int Setup(unsigned entries, io_uring_params& params) noexcept {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
}

int Register(int fd, unsigned opcode, void* arg, unsigned count) noexcept {
  return static_cast<int>(::syscall(__NR_io_uring_register, fd, opcode, arg, count));
}

bool Supports(int fd, std::initializer_list<std::uint8_t> opcodes) noexcept {
  constexpr unsigned kOps = 256;
  alignas(io_uring_probe) std::uint8_t space[sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)] = {};
  auto* probe = reinterpret_cast<io_uring_probe*>(space);
  if (Register(fd, IORING_REGISTER_PROBE, probe, kOps) < 0) return false;
  return std::all_of(opcodes.begin(), opcodes.end(), [probe](std::uint8_t op) {
    return op <= probe->last_op && (probe->ops[op].flags & IO_URING_OP_SUPPORTED) != 0;
  });
}

template <typename T>
T LoadAcquire(T* at) noexcept {
  return std::atomic_ref<T>(*at).load(std::memory_order_acquire);
}

template <typename T>
void StoreRelease(T* at, T value) noexcept {
  std::atomic_ref<T>(*at).store(value, std::memory_order_release);
}

}  // namespace

// The rings shared with the kernel, as mapped.
struct TunReadRing::Rings {
  void* map = MAP_FAILED;
  std::size_t map_size = 0;
  io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
  std::size_t sqes_size = 0;
  unsigned* sq_head = nullptr;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned sq_entries = 0;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;

  ~Rings() {
    if (sqes != MAP_FAILED) ::munmap(sqes, sqes_size);
    if (map != MAP_FAILED) ::munmap(map, map_size);
  }
};

std::unique_ptr<TunReadRing> TunReadRing::TryCreate(int tun_fd, std::size_t buffer_size, std::uint16_t buffer_count) {
  if (tun_fd < 0 || buffer_size == 0 || buffer_count == 0) return nullptr;
  io_uring_params params{};
  // Room for every buffer to go back at once, the read and its cancel; and a
  // completion for each buffer and as many again for the rest. The read runs
  // when its thread next enters the kernel (a sleeping thread is woken for
  // it) rather than interrupting the thread for every packet: interrupted,
  // a busy pool thread loses more than the read system calls cost. A kernel
  // without that (before 5.19) gets no ring.
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
  params.cq_entries = 2u * buffer_count + 8u;
  const int fd = Setup(buffer_count + 4u, params);
  if (fd < 0) return nullptr;
  constexpr unsigned kNeeded = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG;
  if ((params.features & kNeeded) != kNeeded ||
      !Supports(fd, {kOpReadMultishot, IORING_OP_PROVIDE_BUFFERS, IORING_OP_ASYNC_CANCEL})) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TunReadRing> ring(new TunReadRing(fd, tun_fd, buffer_size, buffer_count));
  if (!ring->Map(&params) || !ring->ProvideAll()) return nullptr;
  return ring;
}

TunReadRing::TunReadRing(int ring_fd, int tun_fd, std::size_t buffer_size, std::uint16_t buffer_count)
    : ring_fd_(ring_fd), tun_fd_(tun_fd), buffer_size_(buffer_size), buffer_count_(buffer_count) {
  returned_.reserve(buffer_count);
}

TunReadRing::~TunReadRing() {
  if (rings_ != nullptr) CancelAndWait();
  rings_.reset();
  if (buffers_ != nullptr) ::munmap(buffers_, buffer_size_ * buffer_count_);
  ::close(ring_fd_);
}

bool TunReadRing::Map(const void* raw) {
  const auto& params = *static_cast<const io_uring_params*>(raw);
  auto rings = std::make_unique<Rings>();
  rings->map_size = std::max<std::size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                                          params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  rings->map =
      ::mmap(nullptr, rings->map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd_, IORING_OFF_SQ_RING);
  if (rings->map == MAP_FAILED) return false;
  rings->sqes_size = params.sq_entries * sizeof(io_uring_sqe);
  rings->sqes = static_cast<io_uring_sqe*>(
      ::mmap(nullptr, rings->sqes_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd_, IORING_OFF_SQES));
  if (rings->sqes == MAP_FAILED) return false;
  auto* base = static_cast<std::uint8_t*>(rings->map);
  const auto at = [base](std::uint32_t offset) { return reinterpret_cast<unsigned*>(base + offset); };
  rings->sq_head = at(params.sq_off.head);
  rings->sq_tail = at(params.sq_off.tail);
  rings->sq_mask = *at(params.sq_off.ring_mask);
  rings->sq_entries = *at(params.sq_off.ring_entries);
  // Slot i of the submission array always names entry i.
  unsigned* array = at(params.sq_off.array);
  for (unsigned i = 0; i < rings->sq_entries; ++i) array[i] = i;
  rings->cq_head = at(params.cq_off.head);
  rings->cq_tail = at(params.cq_off.tail);
  rings->cq_mask = *at(params.cq_off.ring_mask);
  rings->cqes = reinterpret_cast<io_uring_cqe*>(base + params.cq_off.cqes);
  void* buffers = ::mmap(nullptr, buffer_size_ * buffer_count_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (buffers == MAP_FAILED) return false;
  buffers_ = static_cast<std::uint8_t*>(buffers);
  rings_ = std::move(rings);
  return true;
}

bool TunReadRing::Push(const void* raw) noexcept {
  Rings& r = *rings_;
  const unsigned tail = *r.sq_tail;
  if (tail - LoadAcquire(r.sq_head) >= r.sq_entries &&
      (!Submit(0, 0) || tail - LoadAcquire(r.sq_head) >= r.sq_entries)) {
    return false;
  }
  std::memcpy(&r.sqes[tail & r.sq_mask], raw, sizeof(io_uring_sqe));
  StoreRelease(r.sq_tail, tail + 1);
  ++unsubmitted_;
  return true;
}

bool TunReadRing::Submit(unsigned wait_for, long timeout_ns) noexcept {
  unsigned flags = 0;
  io_uring_getevents_arg arg{};
  __kernel_timespec limit{};
  if (wait_for > 0) {
    flags |= IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG;
    limit.tv_sec = timeout_ns / 1'000'000'000;
    limit.tv_nsec = timeout_ns % 1'000'000'000;
    arg.ts = reinterpret_cast<std::uint64_t>(&limit);
  }
  for (;;) {
    const long n = wait_for > 0
                       ? ::syscall(__NR_io_uring_enter, ring_fd_, unsubmitted_, wait_for, flags, &arg, sizeof arg)
                       : ::syscall(__NR_io_uring_enter, ring_fd_, unsubmitted_, 0, 0, nullptr, 0);
    if (n >= 0) {
      unsubmitted_ -= std::min<unsigned>(unsubmitted_, static_cast<unsigned>(n));
      return true;
    }
    if (errno != EINTR) return errno == ETIME;
  }
}

bool TunReadRing::ProvideAll() noexcept {
  returned_.clear();
  for (std::uint16_t i = 0; i < buffer_count_; ++i) returned_.push_back(i);
  ReturnBuffers();
  // The first hand-over is waited for: a kernel that refuses it leaves the
  // ring useless, and the caller reads the descriptor itself.
  if (!Submit(1, 1'000'000'000)) return false;
  Rings& r = *rings_;
  const unsigned head = *r.cq_head;
  if (head == LoadAcquire(r.cq_tail)) return false;
  const io_uring_cqe cqe = r.cqes[head & r.cq_mask];
  StoreRelease(r.cq_head, head + 1);
  return cqe.user_data == kProvideTag && cqe.res >= 0;
}

void TunReadRing::ReturnBuffers() noexcept {
  if (returned_.empty()) return;
  // One hand-over per run of consecutive buffers.
  std::sort(returned_.begin(), returned_.end());
  std::size_t start = 0;
  while (start < returned_.size()) {
    std::size_t end = start + 1;
    while (end < returned_.size() && returned_[end] == returned_[end - 1] + 1) ++end;
    io_uring_sqe sqe{};
    sqe.opcode = IORING_OP_PROVIDE_BUFFERS;
    sqe.fd = static_cast<std::int32_t>(end - start);
    sqe.addr = reinterpret_cast<std::uint64_t>(buffers_ + returned_[start] * buffer_size_);
    sqe.len = static_cast<std::uint32_t>(buffer_size_);
    sqe.off = returned_[start];
    sqe.buf_group = kBufferGroup;
    sqe.user_data = kProvideTag;
    // The ring has room for every buffer's hand-over; a refusal keeps the rest.
    if (!Push(&sqe)) {
      returned_.erase(returned_.begin(), returned_.begin() + static_cast<std::ptrdiff_t>(start));
      return;
    }
    start = end;
  }
  returned_.clear();
}

bool TunReadRing::Arm() noexcept {
  io_uring_sqe sqe{};
  sqe.opcode = kOpReadMultishot;
  sqe.fd = tun_fd_;
  sqe.flags = IOSQE_BUFFER_SELECT;
  sqe.buf_group = kBufferGroup;
  sqe.user_data = kReadTag;
  if (!Push(&sqe)) return false;
  armed_ = true;
  return true;
}

ssize_t TunReadRing::Take(MutableByteSpan& data) noexcept {
  if (held_ >= 0) returned_.push_back(static_cast<std::uint16_t>(std::exchange(held_, -1)));
  Rings& r = *rings_;
  for (;;) {
    const unsigned head = *r.cq_head;
    if (head == LoadAcquire(r.cq_tail)) {
      // Buffers go back before the read is armed again: it ended because
      // they ran out, or they would run out soon.
      if (!armed_ || returned_.size() >= buffer_count_ / 2u) ReturnBuffers();
      if (!armed_ && !Arm()) return -EBUSY;
      if (unsubmitted_ > 0 && !Submit(0, 0)) return -errno;
      return -EAGAIN;
    }
    const io_uring_cqe cqe = r.cqes[head & r.cq_mask];
    StoreRelease(r.cq_head, head + 1);
    if (cqe.user_data != kReadTag) continue;  // a hand-over's or a cancel's answer
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) armed_ = false;
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
      const auto buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
      if (cqe.res > 0 && buffer < buffer_count_) {
        held_ = buffer;
        data = MutableByteSpan(buffers_ + buffer * buffer_size_, static_cast<std::size_t>(cqe.res));
        return cqe.res;
      }
      if (buffer < buffer_count_) returned_.push_back(buffer);
    }
    // Out of buffers, cancelled with the thread that armed it, or nothing
    // read: armed again once the finished reads are taken.
    if (cqe.res >= 0 || cqe.res == -ENOBUFS || cqe.res == -ECANCELED || cqe.res == -EAGAIN) continue;
    return cqe.res;
  }
}

void TunReadRing::CancelAndWait() noexcept {
  Rings& r = *rings_;
  if (armed_) {
    io_uring_sqe sqe{};
    sqe.opcode = IORING_OP_ASYNC_CANCEL;
    sqe.addr = kReadTag;
    sqe.user_data = kCancelTag;
    (void)Push(&sqe);
  }
  // The read ends with a completion that promises no more; until then the
  // kernel holds the descriptor.
  for (int round = 0; armed_ && round < 10; ++round) {
    if (!Submit(1, 100'000'000)) break;
    for (unsigned head = *r.cq_head; head != LoadAcquire(r.cq_tail); ++head) {
      const io_uring_cqe& cqe = r.cqes[head & r.cq_mask];
      if (cqe.user_data == kReadTag && (cqe.flags & IORING_CQE_F_MORE) == 0) armed_ = false;
      StoreRelease(r.cq_head, head + 1);
    }
  }
}

}  // namespace morvane::platform
