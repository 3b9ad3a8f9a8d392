/*
 * Joins three flows through one completion per peer: callers wait on it, a run coroutine sends
 * probe bursts until it is set, and the receive loop sets it when an authenticated packet arrives.
 * The attempt table, guarded by the mutex, is how the receive loop finds the attempt a packet
 * belongs to. An attempt leaves the table once it has ended, after which packets from that peer
 * are ignored until someone punches again. Shutdown cancels the attempts first and the coroutines
 * second.
 */
#include "p2p/punching/p2p_hole_puncher.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "quic/configuration/option_checks.h"
#include "quic/memory/pooled_array.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p {
namespace {

using quic::option_checks::ThrowMissing;
using quic::option_checks::ThrowOutOfRange;

constexpr const char* kObjectName = "P2PHolePuncher";
constexpr const char* kFamilyMismatch = "对端地址族与共享 UDP 套接字不一致。";
constexpr const char* kBadTokenLength = "配对令牌必须包含 32 字节。";
constexpr const char* kDifferentToken = "该对端的现有打洞尝试正在使用不同令牌。";
constexpr int kMaximumPort = 65535;
// Peers whose replay window is remembered; past that, the oldest go.
constexpr std::size_t kMaximumReplayWindows = 4096;
// How long disposal waits for the loops, which end at once when told to.
constexpr auto kDisposeWait = std::chrono::seconds(5);

// Sequence numbers start at the wall clock in microseconds, so a node's
// later punchers continue above its earlier ones.
std::uint64_t FirstSequence(const Clock& clock) {
  const auto since_epoch = clock.UtcNow().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // A clock set before the epoch gives 0 here, where a cast of the negative count would wrap to a
  // huge sequence number.
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

}  // namespace

// What the callers, the run and the receive loop share for one peer. The candidate and start time
// never change after construction, so they are read without the mutex; the completion and the
// started flag do their own synchronising.
struct P2PHolePuncher::Attempt {
  // How an attempt ended. Cancellation is kept as a flag, not an exception
  // object, so each caller raises its own on its own thread.
  struct End {
    // Empty, with no cancellation and no failure, means the attempt ended without finding a path.
    std::optional<P2PPunchResult> result;
    bool canceled = false;
    std::exception_ptr failure;
  };

  Attempt(P2PPunchCandidate c, std::int64_t start) : candidate(std::move(c)), started_at(start) {}

  // Cancel, Fail and Finish compete for the same completion: the first sets the end and later ones
  // leave it as it is, so they can be called without checking first.
  bool Cancel() { return completion.TrySetResult(End{std::nullopt, true, nullptr}); }
  bool Fail(std::exception_ptr error) { return completion.TrySetResult(End{std::nullopt, false, std::move(error)}); }
  bool Finish(std::optional<P2PPunchResult> result) {
    return completion.TrySetResult(End{std::move(result), false, nullptr});
  }

  // What a caller gets from an attempt that ended.
  static std::optional<P2PPunchResult> Outcome(const End& end) {
    if (end.canceled) throw OperationCanceledError();
    if (end.failure != nullptr) std::rethrow_exception(end.failure);
    return end.result;
  }

  const P2PPunchCandidate candidate;
  runtime::OneShot<End> completion;
  const std::int64_t started_at;
  std::atomic<bool> started{false};
};

// --- Candidate ports ---

P2PHolePuncher::CandidatePortRange::Iterator::Iterator(int base, int fanout, int step) noexcept
    : base_(base), fanout_(fanout), step_(step) {
  Settle();
}

P2PHolePuncher::CandidatePortRange::Iterator& P2PHolePuncher::CandidatePortRange::Iterator::operator++() noexcept {
  ++step_;
  Settle();
  return *this;
}

// Moves forward from the current step to the first one whose port is in 1 to 65535. With base
// 65534 and fanout 2, steps 0 to 4 give 65534, 65535, 65533, 65536 (skipped) and 65532.
void P2PHolePuncher::CandidatePortRange::Iterator::Settle() noexcept {
  for (; step_ <= 2 * fanout_; ++step_) {
    // The base needs no range check here because CandidatePorts has already made it.
    if (step_ == 0) {
      port_ = base_;
      return;
    }
    const int i = (step_ + 1) / 2;
    port_ = step_ % 2 == 1 ? base_ + i : base_ - i;
    if (port_ >= 1 && port_ <= kMaximumPort) return;
  }
  // Equality compares only the step, so an iterator that ran out, or was advanced again at the
  // end, must hold exactly the value end() is built with.
  step_ = 2 * fanout_ + 1;
}

P2PHolePuncher::CandidatePortRange P2PHolePuncher::CandidatePorts(int base_port, int fanout) {
  if (base_port < 1 || base_port > kMaximumPort) ThrowOutOfRange("basePort");
  if (fanout < 0 || fanout > P2PHolePunchOptions::kMaximumPublicPortFanout) ThrowOutOfRange("fanout");
  return CandidatePortRange(base_port, fanout);
}

// --- Construction and disposal ---

std::shared_ptr<P2PHolePuncher> P2PHolePuncher::Create(std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint,
                                                       std::uint64_t local_peer_id,
                                                       std::optional<P2PHolePunchOptions> options,
                                                       runtime::TimerSource& timers) {
  // Checked before wrapping, since the channel made around a null endpoint would itself be
  // non-null.
  if (endpoint == nullptr) ThrowMissing("endpoint");
  return Create(MakeRawDatagramChannel(std::move(endpoint)), local_peer_id, std::move(options), timers);
}

std::shared_ptr<P2PHolePuncher> P2PHolePuncher::Create(std::shared_ptr<IP2PPunchDatagramChannel> channel,
                                                       std::uint64_t local_peer_id,
                                                       std::optional<P2PHolePunchOptions> options,
                                                       runtime::TimerSource& timers) {
  if (channel == nullptr) ThrowMissing("endpoint");
  if (local_peer_id == 0) ThrowOutOfRange("localPeerId");
  P2PHolePunchOptions settings = options.value_or(P2PHolePunchOptions{});
  settings.Validate();
  auto puncher = std::make_shared<P2PHolePuncher>(Private{}, std::move(channel), local_peer_id, settings, timers);
  // Spawned here and not in the constructor because the loop takes a shared pointer to the
  // puncher, which exists only after make_shared returns.
  puncher->tasks_.Spawn(runtime::ThreadPool::Instance().MakeStrand(), puncher->ReceiveLoopAsync(puncher));
  return puncher;
}

// Relies on the declaration order of the members: the timers are bound before the first sequence
// reads their clock, and the shutdown source exists before its token is taken.
P2PHolePuncher::P2PHolePuncher(Private, std::shared_ptr<IP2PPunchDatagramChannel> channel, std::uint64_t local_peer_id,
                               P2PHolePunchOptions options, runtime::TimerSource& timers)
    : channel_(std::move(channel)),
      options_(options),
      local_peer_id_(local_peer_id),
      timers_(timers),
      sequence_(FirstSequence(timers_.GetClock())),
      shutdown_token_(shutdown_.Token()) {}

P2PHolePuncher::~P2PHolePuncher() = default;

asio::awaitable<void> P2PHolePuncher::DisposeAsync() {
  // One call does the work; a later one returns without waiting for the first to finish.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  auto self = shared_from_this();
  // Waiters are released as cancelled before the runs are told to stop, so
  // a run that ends first cannot hand them "none" instead.
  std::vector<std::shared_ptr<Attempt>> running;
  {
    // The attempts are copied out so that they are cancelled without the mutex, which a released
    // waiter needs in RemoveAttempt.
    std::lock_guard lock(mutex_);
    for (auto& [peer, attempt] : attempts_) running.push_back(attempt);
  }
  for (const auto& attempt : running) attempt->Cancel();
  try {
    shutdown_.Cancel();
  } catch (...) {
    // A waiter's cancellation callback failed; every wait still ends.
  }
  co_await tasks_.WaitAsync(kDisposeWait);
  {
    std::lock_guard lock(mutex_);
    // A caller that resumes later is not disturbed by this, as RemoveAttempt accepts an entry that
    // is already gone.
    attempts_.clear();
  }
  shutdown_.Dispose();
}

std::size_t P2PHolePuncher::RunningAttemptCount() const {
  std::lock_guard lock(mutex_);
  return attempts_.size();
}

// --- Punching ---

void P2PHolePuncher::ValidateCandidate(const P2PPunchCandidate& candidate) const {
  if (candidate.PeerId == 0 || candidate.PeerId == local_peer_id_) ThrowOutOfRange("candidate");
  if (candidate.PublicEndPoint.protocol() != channel_->LocalEndPoint().protocol()) {
    throw ArgumentError(kFamilyMismatch, "candidate");
  }
  if (candidate.Token.size() != P2PToken::kSize) throw ArgumentError(kBadTokenLength, "candidate");
}

// Lookup and insertion share one lock, so callers arriving together get the same attempt. An
// existing attempt keeps its own candidate, and PunchAsync has to compare the tokens.
std::shared_ptr<P2PHolePuncher::Attempt> P2PHolePuncher::GetOrAddAttempt(const P2PPunchCandidate& candidate) {
  std::lock_guard lock(mutex_);
  auto [it, added] = attempts_.try_emplace(candidate.PeerId);
  if (added) it->second = std::make_shared<Attempt>(candidate, timers_.Now());
  return it->second;
}

std::shared_ptr<P2PHolePuncher::Attempt> P2PHolePuncher::FindAttempt(std::uint64_t peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(peer_id);
  return it == attempts_.end() ? nullptr : it->second;
}

void P2PHolePuncher::RemoveAttempt(const std::shared_ptr<Attempt>& attempt) {
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(attempt->candidate.PeerId);
  // The pointer is compared as well as the peer id, so that a late caller of a finished attempt
  // cannot erase a newer one for the same peer.
  if (it != attempts_.end() && it->second == attempt) attempts_.erase(it);
}

asio::awaitable<std::optional<P2PPunchResult>> P2PHolePuncher::PunchAsync(P2PPunchCandidate candidate,
                                                                          runtime::CancellationToken cancel) {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
  // The puncher outlives every caller's wait, which touches its table last.
  const std::shared_ptr<P2PHolePuncher> self = shared_from_this();
  ValidateCandidate(candidate);
  std::shared_ptr<Attempt> attempt = GetOrAddAttempt(candidate);
  // An attempt this call has just added carries the same token and passes, so a mismatch means
  // another caller's attempt was there first.
  if (!(attempt->candidate.Token == candidate.Token)) throw InvalidOperationError(kDifferentToken);
  // The exchange lets exactly one of the callers sharing the attempt start its run.
  if (!attempt->started.exchange(true, std::memory_order_acq_rel)) {
    tasks_.Spawn(runtime::ThreadPool::Instance().MakeStrand(), RunAttemptAsync(shared_from_this(), attempt));
  }

  // A finished attempt leaves the table however this caller's wait ends.
  struct RemoveWhenCompleted {
    ~RemoveWhenCompleted() {
      // An attempt still under way stays in the table for its other callers and for the receive
      // loop.
      if (attempt->completion.IsCompleted()) puncher.RemoveAttempt(attempt);
    }
    P2PHolePuncher& puncher;
    const std::shared_ptr<Attempt>& attempt;
  } remove{*this, attempt};

  // This limit is the caller's own. One that joins a running attempt gets a full Timeout from its
  // arrival, though the run's earlier limit normally ends the wait sooner.
  auto wait = timers_.CreateTimeout({cancel}, options_.Timeout);
  std::optional<Attempt::End> end;
  try {
    end = co_await attempt->completion.WaitAsync(wait.Token());
  } catch (const OperationCanceledError&) {
    // Told apart below: the attempt's end, this caller's cancellation, or
    // this caller's time limit.
  }
  // The attempt may have ended just as the wait was cancelled. Its end then takes precedence over
  // this caller's cancellation or time limit.
  if (!end && attempt->completion.IsCompleted()) end = co_await attempt->completion.WaitAsync();
  if (end) co_return Attempt::Outcome(*end);
  if (cancel.IsCancellationRequested()) {
    // Other callers sharing the attempt receive none from this; the cancellation error goes only
    // to the caller that asked for it.
    attempt->Finish(std::nullopt);
    throw OperationCanceledError();
  }
  // Only this caller's time ran out, so the attempt is left for its run to end.
  co_return std::nullopt;
}

// Repeats burst and pause until the attempt completes, its time limit passes or the puncher shuts
// down. With the default pauses, bursts start at about 0, 40, 100 and 190 ms, plus the time the
// sends take.
asio::awaitable<void> P2PHolePuncher::RunAttemptAsync(std::shared_ptr<P2PHolePuncher> /*self*/,
                                                      std::shared_ptr<Attempt> attempt) {
  auto limit = timers_.CreateTimeout({shutdown_token_}, options_.Timeout);
  const runtime::CancellationToken token = limit.Token();
  try {
    TimeSpan interval = options_.InitialRetryInterval;
    while (!attempt->completion.IsCompleted() && !token.IsCancellationRequested()) {
      co_await SendBurstAsync(attempt->candidate, token);
      // Completion does not interrupt this pause; only the time limit and shutdown do. A run can
      // therefore outlast its attempt by one pause.
      co_await timers_.DelayAsync(std::chrono::duration_cast<std::chrono::milliseconds>(interval), token);
      interval = options_.NextRetryInterval(interval);
    }
  } catch (const OperationCanceledError&) {
    // Cancellation through the token is the ordinary end of a run. One raised while the token is
    // quiet is an error the callers must see.
    if (!token.IsCancellationRequested()) attempt->Fail(std::current_exception());
  } catch (...) {
    attempt->Fail(std::current_exception());
  }
  // An attempt added while the puncher was being disposed ends cancelled too.
  if (shutdown_token_.IsCancellationRequested()) attempt->Cancel();
  // Fills in none only when nothing else has set the end, which is why it follows the failure and
  // cancellation cases.
  attempt->Finish(std::nullopt);
  // The callers may all have timed out and left by now, so the run removes the entry itself.
  RemoveAttempt(attempt);
  limit.Dispose();
}

// Every destination gets the same bytes and so the same sequence number: the peer accepts the
// first copy to arrive and drops the others as not newer. With the default fanout of 8 that is up
// to 17 public ports, plus the private end point.
asio::awaitable<void> P2PHolePuncher::SendBurstAsync(const P2PPunchCandidate& candidate,
                                                     runtime::CancellationToken cancel) {
  quic::PooledArray packet = quic::PooledArray::Rent(P2PPunchPacket::kSize);
  // Clears and returns the buffer on every way out, including a cancellation thrown from a send.
  struct ZeroOnReturn {
    ~ZeroOnReturn() { packet.ReturnCleared(); }
    quic::PooledArray& packet;
  } zero{packet};
  P2PPunchPacket::Write({PunchPacketType::Probe, local_peer_id_, candidate.PeerId, NextSequence()},
                        candidate.Token.span(), packet.span());
  const ByteSpan bytes = packet.span().first(P2PPunchPacket::kSize);

  // The lambda captures this frame by reference and takes its destination by reference, so each
  // send must be awaited here and not spawned.
  auto send = [&](const IpEndPoint& destination) -> asio::awaitable<void> {
    try {
      co_await channel_->SendAsync(bytes, destination, cancel);
    } catch (const SocketError&) {
      // One destination the socket refused; the burst goes on.
    }
  };
  // Skipped when both end points are equal, as the port loop below starts with the public one.
  if (candidate.PrivateEndPoint && *candidate.PrivateEndPoint != candidate.PublicEndPoint) {
    co_await send(*candidate.PrivateEndPoint);
  }
  for (std::uint16_t port : CandidatePorts(candidate.PublicEndPoint.port(), options_.PublicPortFanout)) {
    co_await send(IpEndPoint(candidate.PublicEndPoint.address(), port));
  }
}

// --- Receive loop ---

asio::awaitable<void> P2PHolePuncher::ReceiveLoopAsync(std::shared_ptr<P2PHolePuncher> /*self*/) {
  for (;;) {
    quic::QuicUdpDatagram datagram;
    try {
      datagram = co_await channel_->ReceiveAsync(shutdown_token_);
    } catch (...) {
      // Shutdown, or a raw queue that closed: nothing more will come.
      co_return;
    }
    try {
      co_await HandleDatagramAsync(datagram);
    } catch (const OperationCanceledError&) {
      // Without a shutdown, a cancellation costs only this datagram and the loop goes on.
      if (shutdown_token_.IsCancellationRequested()) co_return;
    } catch (...) {
      // A datagram that could not be handled is dropped like any other.
    }
    // Has to wait until handling is over, because HandleDatagramAsync reads the bytes in place.
    datagram.Dispose();
  }
}

asio::awaitable<void> P2PHolePuncher::HandleDatagramAsync(const quic::QuicUdpDatagram& datagram) {
  const ByteSpan bytes = datagram.Memory();
  P2PPunchPacketHeader header;
  if (!P2PPunchPacket::TryReadHeader(bytes, header) || header.TargetPeerId != local_peer_id_) co_return;
  // This reference keeps the candidate and the token view below valid across the send, even if the
  // attempt leaves the table meanwhile.
  std::shared_ptr<Attempt> attempt = FindAttempt(header.SourcePeerId);
  if (attempt == nullptr) co_return;
  const ByteSpan token = attempt->candidate.Token.span();
  if (!P2PPunchPacket::Authenticates(bytes, token)) co_return;
  // Must follow authentication. Otherwise a packet with a wrong authenticator and a high sequence
  // number would raise the mark and shut out the peer's real packets.
  if (!AcceptSequence(header.SourcePeerId, token, header.Sequence)) co_return;
  // The address the packet really came from is used for the reply and the result, since a NAT may
  // have given the peer a port other than the one in the candidate.
  const IpEndPoint source = datagram.RemoteEndPoint();

  // Only a probe is answered; replying to an acknowledgement would have each side answering the
  // other's answers.
  if (header.Type == PunchPacketType::Probe) {
    std::uint8_t ack[P2PPunchPacket::kSize];
    P2PPunchPacket::Write({PunchPacketType::Ack, local_peer_id_, attempt->candidate.PeerId, NextSequence()}, token,
                          ack);
    try {
      co_await channel_->SendAsync(ack, source, shutdown_token_);
    } catch (const SocketError&) {
      // The probe still proves the path.
    }
  }
  // Counted from the creation of the attempt, so it includes earlier bursts, pauses and any late
  // start by the peer, not just one round trip.
  const TimeSpan elapsed = std::chrono::duration_cast<TimeSpan>(Clock::FromTicks(timers_.Now() - attempt->started_at));
  attempt->Finish(P2PPunchResult{header.SourcePeerId, source, elapsed});
}

// Accepts only rising numbers: after 103, both a second 103 and a late 102 are refused, while 104
// passes.
bool P2PHolePuncher::AcceptSequence(std::uint64_t peer_id, ByteSpan token, std::uint64_t sequence) {
  auto it = replay_windows_.find(peer_id);
  if (it == replay_windows_.end()) {
    if (replay_windows_.size() >= kMaximumReplayWindows) replay_windows_.erase(replay_windows_.begin());
    it = replay_windows_.try_emplace(peer_id).first;
  }
  ReplayWindow& window = it->second;
  // A window just added holds an empty token, which differs from a 32-byte one, so this branch
  // sets up new peers as well.
  if (!ConstantTimeEquals(window.token.span(), token)) {
    // A new pairing: packets under the old token no longer authenticate.
    window.token = P2PToken(token);
    window.highest_sequence = 0;
  }
  // The mark starts at 0, so sequence 0 is refused. NextSequence adds one before returning, which
  // keeps this node's first number above its starting value.
  if (sequence <= window.highest_sequence) return false;
  window.highest_sequence = sequence;
  return true;
}

}  // namespace morvane::p2p
