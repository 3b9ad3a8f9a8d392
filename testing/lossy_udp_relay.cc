/*
 * Forwards datagrams between one client and one server on a background thread and applies randomly
 * drawn faults on the way. Run alternates between Release, which sends what has come due, and a
 * poll of the sockets, after which Drain reads batches and Accept decides what happens to each
 * datagram. The queues, generators and client address belong to that thread, while counters are
 * atomic and the rebind handover and stop reason are guarded by mutex_. Stop and Rebind interrupt
 * the poll through an eventfd. However the loop ends, Finish closes the sockets and publishes the
 * reason.
 */
#include "testing/lossy_udp_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"

namespace morvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// The two directions are indexes into directions_ and counts_.
constexpr int kClientToServer = 0;
constexpr int kServerToClient = 1;
constexpr std::size_t kBatch = 32;
// Larger than the biggest ordinary UDP payload (65507 bytes over IPv4), so a datagram is not cut
// short.
constexpr std::size_t kBufferSize = 65536;
// Datagrams read from one socket before the others get their turn.
constexpr int kReadsPerTurn = 4;

[[noreturn]] void ThrowErrno(const std::string& what) {
  // Read errno first, because building the message may overwrite it.
  int code = errno;
  throw SystemError(code, "LossyUdpRelay: " + what + ": " + std::strerror(code));
}

// Asks the kernel for the bound address, which is how the port chosen for a bind to port 0 becomes
// known. The end point offers its full capacity and is then shrunk to the size actually written.
asio::ip::udp::endpoint LocalOf(int fd) {
  asio::ip::udp::endpoint end_point;
  socklen_t size = static_cast<socklen_t>(end_point.capacity());
  if (::getsockname(fd, end_point.data(), &size) != 0) ThrowErrno("getsockname");
  end_point.resize(size);
  return end_point;
}

// A blocking UDP socket on the loopback address of `family`, on a free port.
int OpenLoopbackSocket(const asio::ip::udp& family, int buffer_size) {
  int fd = ::socket(family.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) ThrowErrno("socket");
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  asio::ip::udp::endpoint local(family == asio::ip::udp::v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                              : asio::ip::address(asio::ip::address_v6::loopback()),
                                0);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    // close may change errno, so the bind error is kept across it for ThrowErrno.
    int code = errno;
    ::close(fd);
    errno = code;
    ThrowErrno("bind");
  }
  return fd;
}

void CheckRate(double rate, const char* name) {
  // Written as a negated range test so that NaN is rejected too: its comparisons are false, and
  // the negation makes the check throw.
  if (!(rate >= 0 && rate <= 1)) {
    throw ArgumentOutOfRangeError("The rate must lie between 0 and 1.", name);
  }
}

}  // namespace

LossyUdpRelay::LossyUdpRelay(const Options& options) : options_(options), deadline_(Clock::now() + options.Lifetime) {
  CheckRate(options.LossRate, "LossRate");
  CheckRate(options.DuplicationRate, "DuplicationRate");
  CheckRate(options.ReorderRate, "ReorderRate");
  // Accept compares the source of each answer with this end point, and a wildcard address or port
  // 0 would not match a real source.
  if (options.Server.port() == 0 || options.Server.address().is_unspecified()) {
    throw ArgumentError("The server end point must have an address and a port.", "Server");
  }
  if (options.Delay.count() < 0) throw ArgumentOutOfRangeError("The delay must not be negative.", "Delay");
  if (options.ReorderDistance < 1) {
    throw ArgumentOutOfRangeError("At least one datagram must overtake a reordered one.", "ReorderDistance");
  }
  if (options.ReorderTimeout.count() <= 0) {
    throw ArgumentOutOfRangeError("The reorder time-out must be positive.", "ReorderTimeout");
  }
  if (options.Lifetime.count() <= 0) throw ArgumentOutOfRangeError("The lifetime must be positive.", "Lifetime");
  if (options.MaxDatagrams == 0) throw ArgumentOutOfRangeError("The datagram limit must be positive.", "MaxDatagrams");
  if (options.MaxQueued == 0) throw ArgumentOutOfRangeError("The queue limit must be positive.", "MaxQueued");

  for (int dir = 0; dir < 2; ++dir) {
    // Both halves of the seed and the direction go in, so each direction has its own sequence and
    // traffic one way does not shift the draws of the other.
    std::seed_seq seed{static_cast<std::uint32_t>(options.Seed), static_cast<std::uint32_t>(options.Seed >> 32),
                       static_cast<std::uint32_t>(dir)};
    directions_[dir].random.seed(seed);
  }
  // One slot per message of a batch: 32 * 65536 bytes, or 2 MiB.
  receive_buffers_.resize(kBatch * kBufferSize);

  try {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) ThrowErrno("eventfd");
    server_fd_ = OpenLoopbackSocket(options.Server.protocol(), options.SocketBufferSize);
    server_facing_ = LocalOf(server_fd_);
    client_fds_.push_back(OpenLoopbackSocket(options.Server.protocol(), options.SocketBufferSize));
    client_facing_ = LocalOf(client_fds_.back());
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptors opened so far are
    // closed here.
    for (int fd : client_fds_) ::close(fd);
    if (server_fd_ >= 0) ::close(server_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw;
  }
  // Started last, because Run uses the sockets and buffers set up above.
  thread_ = std::thread([this] { Run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
  Stop();
  // The wake descriptor must outlive the thread, which polls and reads it; Finish closes the other
  // sockets but leaves this one open.
  thread_.join();
  ::close(wake_fd_);
}

asio::ip::udp::endpoint LossyUdpRelay::ClientFacingEndPoint() const {
  std::lock_guard lock(mutex_);
  return client_facing_;
}

// Needs no lock: the value is set before the thread starts and does not change afterwards.
asio::ip::udp::endpoint LossyUdpRelay::ServerFacingEndPoint() const { return server_facing_; }

asio::ip::udp::endpoint LossyUdpRelay::Rebind() {
  // Held for the whole call because there is a single slot for a pending socket; a second caller
  // could otherwise overwrite a descriptor not yet adopted.
  std::lock_guard one_at_a_time(rebind_mutex_);
  // Opened before mutex_ is taken, so a failure leaves the relay unchanged and the relay thread is
  // not held up by the system calls.
  int fd = OpenLoopbackSocket(options_.Server.protocol(), options_.SocketBufferSize);
  std::unique_lock lock(mutex_);
  if (reason_ != StopReason::Running) {
    ::close(fd);
    throw InvalidOperationError("The relay has stopped.");
  }
  pending_rebind_fd_ = fd;
  // The first call gets ticket 1 and waits until rebinds_adopted_ reaches 1, the second waits for
  // 2, so an earlier adoption cannot satisfy a later call.
  std::uint64_t ticket = ++rebinds_requested_;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  // Waiting releases mutex_, which AdoptRebind and Finish need in order to make progress.
  changed_.wait(lock, [&] { return rebinds_adopted_ >= ticket || reason_ != StopReason::Running; });
  if (rebinds_adopted_ < ticket) {
    // The relay stopped first; the socket was closed by whoever took it.
    throw InvalidOperationError("The relay has stopped.");
  }
  return client_facing_;
}

void LossyUdpRelay::Stop() {
  // The flag is set before the wake-up, so the thread finds it set when it returns to the top of
  // its loop.
  stop_requested_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

bool LossyUdpRelay::WaitUntilStopped(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reason_ != StopReason::Running; });
}

LossyUdpRelay::StopReason LossyUdpRelay::Reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// Each counter is loaded on its own, so while the relay runs the numbers need not belong to one
// instant. Compare totals only after it has stopped.
LossyUdpRelay::Counts LossyUdpRelay::GetCounts() const {
  Counts result;
  DirectionCounts* out[2] = {&result.ClientToServer, &result.ServerToClient};
  for (int dir = 0; dir < 2; ++dir) {
    out[dir]->Received = counts_[dir].received.load();
    out[dir]->Lost = counts_[dir].lost.load();
    out[dir]->Duplicated = counts_[dir].duplicated.load();
    out[dir]->Reordered = counts_[dir].reordered.load();
    out[dir]->Overflowed = counts_[dir].overflowed.load();
    out[dir]->Sent = counts_[dir].sent.load();
  }
  result.Foreign = foreign_.load();
  result.ClientOnCurrentPort = client_on_current_.load();
  result.Rebinds = rebinds_.load();
  result.Discarded = discarded_.load();
  return result;
}

// The result stays below 1, so with a strict comparison a rate of 1 always hits and a rate of 0
// never does.
double LossyUdpRelay::Draw(int dir) {
  // 53 random bits as a fraction in [0, 1).
  return static_cast<double>(directions_[dir].random() >> 11) * 0x1.0p-53;
}

void LossyUdpRelay::Run() {
  StopReason reason = StopReason::Stopped;
  try {
    std::vector<pollfd> fds;
    while (true) {
      Clock::time_point now = Clock::now();
      // An explicit stop is tested first and so wins over a limit reached at the same time.
      if (stop_requested_.load()) break;
      if (now >= deadline_) {
        reason = StopReason::TimeLimit;
        break;
      }
      if (received_total_ >= options_.MaxDatagrams) {
        reason = StopReason::DatagramLimit;
        break;
      }
      Release(kClientToServer, now);
      Release(kServerToClient, now);

      // Computed after both Release calls, so it reflects only what is still waiting; the deadline
      // caps the sleep when nothing is.
      Clock::time_point wake = std::min(deadline_, NextEvent().value_or(deadline_));
      // An event may already have passed by now, and ppoll rejects a negative time-out, so the
      // wait is clamped to zero.
      auto wait = std::max<Clock::duration>(wake - Clock::now(), Clock::duration::zero());
      timespec timeout{};
      auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      // 1.5 seconds becomes tv_sec 1 and tv_nsec 500,000,000; the nanosecond part must stay below
      // one second.
      timeout.tv_sec = static_cast<time_t>(wait_ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(wait_ns % 1'000'000'000);

      // Rebuilt on each pass because a rebind adds a socket. Slot 0 is the wake descriptor, slot 1
      // the server side, and the client ports follow.
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({server_fd_, POLLIN, 0});
      for (int fd : client_fds_) fds.push_back({fd, POLLIN, 0});
      int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (ready < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("ppoll");
      }
      if (ready == 0) continue;
      if (fds[0].revents & POLLIN) {
        // Reading resets the eventfd counter; left unread, it would stay readable and the loop
        // would spin.
        std::uint64_t value;
        [[maybe_unused]] auto got = ::read(wake_fd_, &value, sizeof value);
        AdoptRebind();
      }
      if (fds[1].revents & POLLIN) Drain(server_fd_, true, false);
      // A socket adopted just above is not in fds yet and is polled from the next pass on. The
      // comparison with the newest socket already sees it, so datagrams on the old port no longer
      // count as current.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) Drain(fds[i].fd, false, fds[i].fd == client_fds_.back());
      }
    }
  } catch (...) {
    // An exception leaving the thread function would terminate the process, so it becomes a stop
    // reason instead.
    reason = StopReason::Failed;
  }
  Finish(reason);
}

void LossyUdpRelay::Drain(int fd, bool from_server, bool current_client_port) {
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  sockaddr_storage sources[kBatch];
  // At most 4 * 32 = 128 datagrams are taken per call; ppoll reports the socket again if more are
  // waiting.
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    // recvmmsg writes lengths back into the headers, so they are set up afresh for each batch.
    std::memset(messages, 0, sizeof messages);
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {receive_buffers_.data() + i * kBufferSize, kBufferSize};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    }
    // The socket itself is blocking; the flag makes this call take only what has already arrived.
    int count = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (count < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      ThrowErrno("recvmmsg");
    }
    for (int i = 0; i < count; ++i) {
      asio::ip::udp::endpoint from;
      std::memcpy(from.data(), &sources[i], messages[i].msg_hdr.msg_namelen);
      from.resize(messages[i].msg_hdr.msg_namelen);
      Accept(static_cast<const std::uint8_t*>(vectors[i].iov_base), messages[i].msg_len, from, from_server,
             current_client_port);
      // The rest of the batch is dropped uncounted, and Run stops when it next checks the limit.
      if (received_total_ >= options_.MaxDatagrams) return;
    }
    // A short batch means the socket was emptied, which saves a further call just to learn that.
    if (static_cast<std::size_t>(count) < kBatch) return;
  }
}

void LossyUdpRelay::Accept(const std::uint8_t* data, std::size_t size, const asio::ip::udp::endpoint& from,
                           bool from_server, bool current_client_port) {
  int dir = from_server ? kServerToClient : kClientToServer;
  if (from_server) {
    // Until the client is known there is nowhere to send an answer, so it is dropped as foreign.
    // This check also guarantees that SendOne finds client_ set.
    if (from != options_.Server || !client_.has_value()) {
      foreign_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } else {
    if (!client_.has_value()) client_ = from;
    if (from != *client_) {
      foreign_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (current_client_port) client_on_current_.fetch_add(1, std::memory_order_relaxed);
  }
  ++received_total_;
  AtomicCounts& counts = counts_[dir];
  counts.received.fetch_add(1, std::memory_order_relaxed);
  // A lost datagram uses one draw and a surviving one three. The latter two are drawn before the
  // queue limit is tested, because overflow depends on timing and must not shift the sequence for
  // later datagrams.
  if (Draw(dir) < options_.LossRate) {
    counts.lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool duplicate = Draw(dir) < options_.DuplicationRate;
  bool reorder = Draw(dir) < options_.ReorderRate;
  if (queued_total_ >= options_.MaxQueued) {
    counts.overflowed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Queued datagram;
  // Reuses the capacity of an already sent buffer to spare an allocation.
  if (!spare_.empty()) {
    datagram.data = std::move(spare_.back());
    spare_.pop_back();
  }
  datagram.data.assign(data, data + size);
  datagram.due = Clock::now() + options_.Delay;
  datagram.duplicate = duplicate;
  datagram.reorder = reorder;
  // With no delay a datagram may skip the queue, but only if the queue is empty, or it would
  // overtake those waiting there. A reordered one is queued even then, since Release is what moves
  // it to held.
  if (options_.Delay.count() == 0 && !reorder && directions_[dir].queued.empty()) {
    SendOut(dir, datagram);
    return;
  }
  directions_[dir].queued.push_back(std::move(datagram));
  // Covers held datagrams as well: moving one from queued to held leaves the total alone, and only
  // sending or discarding lowers it.
  ++queued_total_;
}

void LossyUdpRelay::Release(int dir, Clock::time_point now) {
  Direction& direction = directions_[dir];
  // The delay is the same for the whole queue, so the front is due first and the loop can end at
  // the first datagram that is not.
  while (!direction.queued.empty() && direction.queued.front().due <= now) {
    Queued datagram = std::move(direction.queued.front());
    direction.queued.pop_front();
    if (datagram.reorder) {
      counts_[dir].reordered.fetch_add(1, std::memory_order_relaxed);
      datagram.remaining = options_.ReorderDistance;
      // The time-out runs from the moment of holding, not from arrival, so it comes on top of the
      // delay.
      datagram.due = now + options_.ReorderTimeout;
      direction.held.push_back(std::move(datagram));
    } else {
      --queued_total_;
      SendOut(dir, datagram);
    }
  }
  while (!direction.held.empty() && direction.held.front().due <= now) {
    Queued datagram = std::move(direction.held.front());
    direction.held.pop_front();
    --queued_total_;
    // SendOne rather than SendOut, so a datagram that timed out does not count as overtaking the
    // others still held.
    SendOne(dir, datagram);
    Recycle(datagram);
  }
}

void LossyUdpRelay::SendOut(int dir, Queued& datagram) {
  SendOne(dir, datagram);
  Recycle(datagram);
  // Held datagrams that this one was the last to overtake follow it.
  Direction& direction = directions_[dir];
  for (auto it = direction.held.begin(); it != direction.held.end();) {
    // With a distance of 3, the next three datagrams take the counter from 3 to 0 and the held one
    // leaves right after the third. Held datagrams released here do not count down the rest.
    if (--it->remaining <= 0) {
      Queued held = std::move(*it);
      it = direction.held.erase(it);
      --queued_total_;
      SendOne(dir, held);
      Recycle(held);
    } else {
      ++it;
    }
  }
}

void LossyUdpRelay::SendOne(int dir, const Queued& datagram) {
  int fd;
  const asio::ip::udp::endpoint* to;
  if (dir == kClientToServer) {
    fd = server_fd_;
    to = &options_.Server;
  } else {
    // The newest port is looked up at sending time, so answers queued before a rebind also leave
    // from the new one.
    fd = client_fds_.back();
    to = &*client_;
  }
  int copies = datagram.duplicate ? 2 : 1;
  // A duplicated datagram adds 1 here and up to 2 to the sent count.
  if (datagram.duplicate) counts_[dir].duplicated.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < copies; ++i) {
    ssize_t sent;
    do {
      sent =
          ::sendto(fd, datagram.data.data(), datagram.data.size(), 0, to->data(), static_cast<socklen_t>(to->size()));
    } while (sent < 0 && errno == EINTR);
    // A datagram the kernel refuses is lost, as on a real network.
    if (sent >= 0) counts_[dir].sent.fetch_add(1, std::memory_order_relaxed);
  }
}

void LossyUdpRelay::Recycle(Queued& datagram) {
  // Keeps at most 1024 buffers, which bounds the memory held after a burst.
  if (spare_.size() < 1024 && datagram.data.capacity() > 0) spare_.push_back(std::move(datagram.data));
  datagram.data = {};
}

std::optional<Clock::time_point> LossyUdpRelay::NextEvent() const {
  std::optional<Clock::time_point> next;
  for (const Direction& direction : directions_) {
    if (!direction.queued.empty())
      next = std::min(next.value_or(direction.queued.front().due), direction.queued.front().due);
    // Held datagrams are in holding order with one time-out each, so the
    // first is the earliest.
    if (!direction.held.empty()) next = std::min(next.value_or(direction.held.front().due), direction.held.front().due);
  }
  return next;
}

void LossyUdpRelay::AdoptRebind() {
  std::lock_guard lock(mutex_);
  // Stop uses the same wake-up, so there may be nothing to adopt.
  if (pending_rebind_fd_ < 0) return;
  client_fds_.push_back(pending_rebind_fd_);
  pending_rebind_fd_ = -1;
  client_facing_ = LocalOf(client_fds_.back());
  client_on_current_.store(0);
  rebinds_.fetch_add(1);
  // Rebind calls are serialized, so the newest request is the one just served.
  rebinds_adopted_ = rebinds_requested_;
  changed_.notify_all();
}

void LossyUdpRelay::Finish(StopReason reason) {
  std::uint64_t left = 0;
  for (Direction& direction : directions_) {
    left += direction.queued.size() + direction.held.size();
    direction.queued.clear();
    direction.held.clear();
  }
  queued_total_ = 0;
  discarded_.fetch_add(left);
  for (int fd : client_fds_) ::close(fd);
  client_fds_.clear();
  ::close(server_fd_);
  server_fd_ = -1;
  // Taking the pending socket and setting the reason under one lock leaves no gap: a concurrent
  // Rebind has either handed over its socket, which is closed here, or sees the reason and closes
  // it itself. Since this comes last, whoever sees the relay stopped also finds its ports closed
  // and the discarded count final.
  std::lock_guard lock(mutex_);
  if (pending_rebind_fd_ >= 0) {
    ::close(pending_rebind_fd_);
    pending_rebind_fd_ = -1;
  }
  reason_ = reason;
  changed_.notify_all();
}

}  // namespace morvane::test
