// Direct attempts and the direct QUIC path: the race of the two paths, the
// punch and the QUIC connection, the "VKD2" hello, publishing the links and
// watching them, and inbound connections.
#include "p2p/signaling/p2p_direct_paths.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/errors.h"
#include "p2p/links/p2p_link_support.h"
#include "p2p/protocol/p2p_direct_hello.h"
#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "runtime/cleanup.h"
#include "runtime/task_group.h"

namespace morvane::p2p {
namespace {

constexpr const char* kClosedDuringHello = "直连对端在身份交换过程中关闭。";
constexpr const char* kBadAcknowledgement = "直连接收确认无效。";
constexpr const char* kBadHello = "直连握手信息无效。";
constexpr const char* kPublicDenied = "公网候选命中该对端的远端子网路由，已阻止递归 VPN 直连。";
constexpr const char* kPrivateDenied = "局域网候选命中该对端的远端子网路由，已过滤此候选。";
constexpr const char* kNoPunchAnswer = "UDP 打洞在限定时间内没有收到认证确认。";
constexpr const char* kAnswerDenied = "打洞返回端点命中远端子网路由，已拒绝伪直连并保留中继。";
constexpr const char* kNoInbound = "UDP 打洞已确认，但没有在限定时间内收到对端 QUIC 连接。";
constexpr const char* kUdpFailure = "UDP/QUIC 尝试异常：";
constexpr const char* kQuicSucceeded = "UDP 打洞和 QUIC 身份握手成功。";
constexpr const char* kQuicDisconnected = "QUIC 直连已经断开，将保留后备路径并自动重试。";

using HelloBytes = std::array<std::uint8_t, P2PDirectHello::kSize>;
using detail::DisposeLinksQuietlyAsync;

}  // namespace

// ---------------------------------------------------------------------------
// Construction, the attempt gate, events and the candidate filter

std::shared_ptr<P2PDirectPaths> P2PDirectPaths::Create(std::shared_ptr<const P2PConnectionOptions> options,
                                                       std::uint64_t own_id, std::uint64_t session_hash,
                                                       IP2PDirectPathHost& host, runtime::TimerSource& timers) {
  return std::make_shared<P2PDirectPaths>(Private{}, std::move(options), own_id, session_hash, host, timers);
}

P2PDirectPaths::P2PDirectPaths(Private, std::shared_ptr<const P2PConnectionOptions> options, std::uint64_t own_id,
                               std::uint64_t session_hash, IP2PDirectPathHost& host, runtime::TimerSource& timers)
    : options_(std::move(options)), own_id_(own_id), session_hash_(session_hash), host_(host), timers_(timers) {}

// Starts at most one round for the peer and returns without waiting for it. The host tracks the
// round as a background task.
void P2PDirectPaths::StartAttempt(const std::shared_ptr<PeerState>& entry, const runtime::CancellationSource& cancel) {
  const bool udp = host_.HolePuncher() != nullptr;
  const bool tcp_path = options_->TcpHolePunchingEnabled && host_.TcpPrivateEndPoint().has_value();
  if (!udp && !tcp_path) return;  // no direct path is possible
  std::int32_t attempt = 0;
  const std::int64_t interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_->HolePunchRetryInterval).count();
  // A true result opens a round and fills `attempt`; EstablishDirectAsync closes that round with
  // EndDirectAttempt, so the two calls belong together.
  if (!entry->TryBeginDirectAttempt(options_->MaximumHolePunchRounds, udp, interval, attempt)) return;
  host_.TrackBackground(EstablishDirectAsync(entry, attempt, cancel.Token()));
}

void P2PDirectPaths::RaiseAttemptEvent(const PeerState& entry, P2PTraversalEventKind kind, P2PTransportKind transport,
                                       std::int32_t attempt, std::optional<IpEndPoint> remote, std::string detail,
                                       std::optional<TimeSpan> retry_delay) {
  // The builder refers to this function's parameters and moves `detail` out of them, so it is good
  // for one call, made before RaiseTraversal returns.
  host_.RaiseTraversal([&] {
    P2PTraversalEvent event;
    event.Kind = kind;
    event.PeerId = entry.Snapshot().PeerId;
    event.NumericPeerId = entry.NumericPeerId();
    event.Transport = transport;
    event.AttemptNumber = attempt;
    event.RemoteEndPoint = remote;
    event.RetryDelay = retry_delay;
    event.Detail = std::move(detail);
    return event;
  });
}

bool P2PDirectPaths::IsDirectCandidateAllowed(const PeerState& entry, const IpEndPoint& end_point) const {
  // Tested here as well so that the entry is asked for its virtual address only when there is a
  // filter to use it.
  if (!options_->DirectCandidateFilter) return true;
  return IsDirectCandidateAllowed(entry.VirtualAddress(), end_point);
}

bool P2PDirectPaths::IsDirectCandidateAllowed(Ipv4Address virtual_address, const IpEndPoint& end_point) const {
  const P2PConnectionOptions::CandidateFilter& filter = options_->DirectCandidateFilter;
  if (!filter) return true;
  try {
    return filter(virtual_address, end_point);
  } catch (...) {
    return false;  // a filter that cannot decide denies
  }
}

// ---------------------------------------------------------------------------
// The direct hello

void P2PDirectPaths::WriteDirectHello(MutableByteSpan destination, bool acknowledgement, std::uint64_t source,
                                      std::uint64_t target) const {
  // Both ends must hold the same session hash, since TryReadDirectHello refuses a hello with
  // another one.
  P2PDirectHello hello;
  hello.Kind = acknowledgement ? P2PDirectHello::Type::Acknowledgement : P2PDirectHello::Type::Hello;
  hello.SessionHash = session_hash_;
  hello.Source = source;
  hello.Target = target;
  hello.Write(destination);
}

// Checks form, kind, session and that neither id is 0. Whether the target is this peer and the
// source the expected one is left to the callers, which know what they wait for.
bool P2PDirectPaths::TryReadDirectHello(ByteSpan bytes, bool acknowledgement, std::uint64_t& source,
                                        std::uint64_t& target) const {
  source = 0;
  target = 0;
  P2PDirectHello hello;
  // The kind has to match exactly, so a dialler that gets a plain hello back does not take it for
  // an acknowledgement.
  const P2PDirectHello::Type expected =
      acknowledgement ? P2PDirectHello::Type::Acknowledgement : P2PDirectHello::Type::Hello;
  if (!P2PDirectHello::TryRead(bytes, hello) || hello.Kind != expected || hello.SessionHash != session_hash_) {
    return false;
  }
  source = hello.Source;
  target = hello.Target;
  return source != 0 && target != 0;
}

asio::awaitable<void> P2PDirectPaths::ReadExactlyAsync(IP2PByteStream& stream, MutableByteSpan buffer,
                                                       runtime::CancellationToken cancel) {
  const std::size_t read = co_await ReadUntilFullAsync(stream, buffer, cancel);
  // A short count means the stream ended early. Turning it into an error here lets the callers
  // parse the buffer knowing it is full.
  if (read < buffer.size()) throw EndOfStreamError(kClosedDuringHello);
}

asio::awaitable<std::uint64_t> P2PDirectPaths::ReceiveDirectHelloAsync(IP2PByteStream& stream,
                                                                       runtime::CancellationToken cancel) {
  HelloBytes hello{};
  const MutableByteSpan into(hello.data(), hello.size());
  co_await ReadExactlyAsync(stream, into, cancel);
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  // A hello meant for another peer is refused here. The source is returned as the sender states
  // it; HandleInboundDirectAsync looks it up and checks the remote end point against that entry.
  if (!TryReadDirectHello(into, false, source, target) || target != own_id_) throw InvalidDataError(kBadHello);
  co_return source;
}

asio::awaitable<void> P2PDirectPaths::SendDirectHelloAsync(IP2PByteStream& stream, bool acknowledgement,
                                                           std::uint64_t target, runtime::CancellationToken cancel) {
  // Lives in the coroutine frame, so the span over it stays valid while the write is suspended.
  HelloBytes hello{};
  WriteDirectHello(hello, acknowledgement, own_id_, target);
  const ByteSpan out(hello.data(), hello.size());
  co_await stream.WriteAsync(out, cancel);
}

// The initiator sends a hello and waits for the acknowledgement; the other side does the reverse.
// With own id 9 dialling peer 4, the hello says source 9, target 4, and the answer must say source
// 4, target 9. A non-initiator ignores `expected_peer` and returns the id it read.
asio::awaitable<std::uint64_t> P2PDirectPaths::ExchangeDirectHelloAsync(IP2PByteStream& stream,
                                                                        std::uint64_t expected_peer, bool initiator,
                                                                        runtime::CancellationToken cancel) {
  if (!initiator) {
    const std::uint64_t peer = co_await ReceiveDirectHelloAsync(stream, cancel);
    co_await SendDirectHelloAsync(stream, true, peer, cancel);
    co_return peer;
  }
  co_await SendDirectHelloAsync(stream, false, expected_peer, cancel);
  HelloBytes answer{};
  const MutableByteSpan into(answer.data(), answer.size());
  co_await ReadExactlyAsync(stream, into, cancel);
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  if (!TryReadDirectHello(into, true, source, target) || source != expected_peer || target != own_id_) {
    throw InvalidDataError(kBadAcknowledgement);
  }
  co_return expected_peer;
}

// ---------------------------------------------------------------------------
// Attempts

asio::awaitable<void> P2PDirectPaths::EstablishDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                                           runtime::CancellationToken cancel) {
  // Linked one way: the caller's cancel reaches both paths, but cancelling `signal` when QUIC wins
  // leaves `cancel` untouched. That is why the test after the round looks at `cancel`.
  runtime::CancellationSource signal = runtime::CancellationSource::CreateLinked(cancel);
  const runtime::CancellationToken signal_token = signal.Token();
  {
    runtime::TaskGroup paths;
    // A path the peer already has is not tried again, so a peer with direct TCP gets only the QUIC
    // path in this round.
    if (host_.HolePuncher() != nullptr && !entry->HasQuicDirect()) {
      // The path coroutine is created here but does not run until RaceDirectPathAsync awaits it.
      // The raw pointer to `signal` stays valid because the group is awaited inside the block and
      // `signal` is declared outside it.
      paths.Spawn(RaceDirectPathAsync(entry, EstablishQuicDirectAsync(entry, attempt, signal_token), &signal));
    }
    if (!entry->HasTcpDirect() && options_->TcpHolePunchingEnabled && host_.TcpPrivateEndPoint().has_value()) {
      paths.Spawn(RaceDirectPathAsync(entry, EstablishTcpDirectAsync(entry, attempt, signal_token), &signal));
    }
    // Both paths must be over before the links are looked at, or the round would be judged while
    // one of them could still succeed.
    co_await paths.WaitAsync();
  }
  // Direct TCP alone ends the attempts only where no UDP path is possible.
  const bool tcp = entry->HasTcpDirect();
  // With a hole puncher present and only TCP up, this is false, and the code below reports on the
  // missing QUIC path.
  const bool success = entry->HasQuicDirect() || (tcp && host_.HolePuncher() == nullptr);
  // Closes the round before any event is raised.
  const std::int32_t failures = entry->EndDirectAttempt(success);
  host_.RaisePeerChanged(entry->Snapshot());
  // A cancelled round has still been closed and the peer's state announced; only the retry and
  // exhausted events are left out.
  if (success || cancel.IsCancellationRequested()) co_return;
  const std::int32_t rounds = options_->MaximumHolePunchRounds;
  // Both branches split on the same limit: with 5 rounds allowed, failures 1 to 4 announce a retry
  // and 5 announces the end. The transport tells the cases apart: Quic when TCP already carries
  // the peer, Unknown when it stays on the relay. RetryScheduled only announces; a new round needs
  // another call of StartAttempt.
  if (tcp) {
    if (failures >= rounds) {
      RaiseAttemptEvent(*entry, P2PTraversalEventKind::AttemptsExhausted, P2PTransportKind::Quic, attempt, std::nullopt,
                        "UDP 已连续失败 " + std::to_string(failures) + " 轮，停止 UDP 打洞并继续使用 TCP 直连。");
    } else {
      RaiseAttemptEvent(*entry, P2PTraversalEventKind::RetryScheduled, P2PTransportKind::Quic, attempt, std::nullopt,
                        "TCP 直连已建立，UDP 尚未成功；已失败 " + std::to_string(failures) + "/" +
                            std::to_string(rounds) + " 轮，将继续尝试 QUIC 直连。",
                        options_->HolePunchRetryInterval);
    }
    co_return;
  }
  if (failures >= rounds) {
    RaiseAttemptEvent(*entry, P2PTraversalEventKind::AttemptsExhausted, P2PTransportKind::Unknown, attempt,
                      std::nullopt,
                      "UDP 和 TCP 已连续失败 " + std::to_string(failures) + " 轮，停止主动打洞并继续使用服务器中继。");
  } else {
    RaiseAttemptEvent(*entry, P2PTraversalEventKind::RetryScheduled, P2PTransportKind::Unknown, attempt, std::nullopt,
                      "UDP 和 TCP 均未成功，当前继续使用服务器中继；已失败 " + std::to_string(failures) + "/" +
                          std::to_string(rounds) + " 轮。",
                      options_->HolePunchRetryInterval);
  }
}

asio::awaitable<void> P2PDirectPaths::RaceDirectPathAsync(std::shared_ptr<PeerState> entry, asio::awaitable<void> path,
                                                          runtime::CancellationSource* attempt_signal) {
  // The paths report their own failures; a cancelled one has nothing to say.
  co_await runtime::DisposeQuietlyAsync(std::move(path));
  // A QUIC path stops the TCP side. A TCP path lets the UDP side finish:
  // cancelling it would drop a QUIC connection (and its hello) that the
  // accepting side may already have published.
  if (entry->HasQuicDirect()) attempt_signal->Cancel();
}

// Filters the candidates, punches, then lets exactly one side dial: the one with the larger id.
// Between peers 9 and 4, 9 dials and 4 waits for the inbound connection, so the two do not open
// crossing connections. Failures are raised as events and do not reach the caller.
asio::awaitable<void> P2PDirectPaths::EstablishQuicDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                                               runtime::CancellationToken cancel) {
  const std::shared_ptr<P2PHolePuncher> puncher = host_.HolePuncher();
  if (puncher == nullptr) co_return;
  P2PPunchCandidate candidate = entry->PunchCandidate();
  const IpEndPoint public_end_point = candidate.PublicEndPoint;
  const auto fail = [&](const IpEndPoint& where, std::string detail) {
    RaiseAttemptEvent(*entry, P2PTraversalEventKind::UdpAttemptFailed, P2PTransportKind::Quic, attempt, where,
                      std::move(detail));
  };
  // Holds the text of an unexpected error. It stays empty when the round was cancelled, which then
  // ends without an event.
  std::optional<std::string> failure;
  try {
    // A refused public end point ends the UDP path. A refused private one is only taken out of the
    // candidate, and the punch goes on with the public one.
    if (!IsDirectCandidateAllowed(*entry, public_end_point)) {
      fail(public_end_point, kPublicDenied);
      co_return;
    }
    if (candidate.PrivateEndPoint && !IsDirectCandidateAllowed(*entry, *candidate.PrivateEndPoint)) {
      fail(*candidate.PrivateEndPoint, kPrivateDenied);
      candidate.PrivateEndPoint.reset();
    }
    RaiseAttemptEvent(*entry, P2PTraversalEventKind::UdpAttemptStarted, P2PTransportKind::Quic, attempt,
                      public_end_point,
                      "双方同时探测公网和局域网 UDP 候选，公网端口上下各猜测 " +
                          std::to_string(options_->UdpPublicPortFanout) + " 个。");
    const std::optional<P2PPunchResult> result = co_await puncher->PunchAsync(candidate, cancel);
    if (!result) {
      fail(public_end_point, kNoPunchAnswer);
      co_return;
    }
    const IpEndPoint answered = result->RemoteEndPoint;
    // The answer may come from a guessed port or another address than those filtered above, so the
    // filter is asked again about the end point that will really be used.
    if (!IsDirectCandidateAllowed(*entry, answered)) {
      fail(answered, kAnswerDenied);
      co_return;
    }
    entry->SetConfirmedEndPoint(answered);
    if (own_id_ > entry->NumericPeerId()) {
      co_await DialDirectAsync(entry, answered, cancel);
    } else {
      // The peer dials; its connection is published by the inbound handler,
      // which ends this wait when it sets the peer's direct QUIC links.
      const runtime::CancellationToken arrived = entry->QuicDirectArrival();
      // Tested after the arrival token was taken. Links set between the two steps are then seen
      // here, and links set later cancel the token; the other order could miss them and sit out
      // the whole wait.
      if (!entry->HasQuicDirect()) {
        runtime::CancellationSource wake = runtime::CancellationSource::CreateLinked(cancel, arrived);
        try {
          co_await timers_.DelayAsync(kInboundDirectWait, wake.Token());
        } catch (const OperationCanceledError&) {
          // The delay is cancelled for two reasons. An arrival is the good one and is swallowed; a
          // cancelled round has to go on unwinding.
          if (cancel.IsCancellationRequested()) throw;
        }
      }
      // The wait may have ended by time or by arrival, so the entry decides which it was.
      if (!entry->HasQuicDirect()) fail(answered, kNoInbound);
    }
  } catch (const OperationCanceledError& error) {
    // A cancellation this round did not ask for, such as a time-out further down, counts as a
    // failure and is reported.
    if (!cancel.IsCancellationRequested()) failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) fail(public_end_point, kUdpFailure + *failure);
}

asio::awaitable<void> P2PDirectPaths::DialDirectAsync(std::shared_ptr<PeerState> entry, IpEndPoint remote,
                                                      runtime::CancellationToken cancel) {
  const std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint = host_.Endpoint();
  // Ends up in the catch of EstablishQuicDirectAsync, so it is reported as a failed UDP attempt.
  if (endpoint == nullptr) throw ObjectDisposedError("QuicSharedUdpEndpoint");
  auto client_options = host_.CreateClientOptions(remote, "p2p-peer-" + PeerIdHex(entry->NumericPeerId()));
  // Shared by the two lambdas below as the mark of ownership: not null means the connection is
  // still this function's to close.
  std::shared_ptr<quic::QuicConnection> connection;
  // Kept in a named variable because a coroutine lambda reads its captures through the closure
  // object, which must live until the coroutine has finished. A temporary lambda would be gone at
  // the first suspension.
  auto dial = [&]() -> asio::awaitable<void> {
    // Stored in the shared variable at once, so that a failure to open the stream or finish the
    // hello leaves it for close_unpublished.
    connection = co_await endpoint->ConnectAsync(client_options, cancel);
    std::shared_ptr<quic::QuicStream> stream = connection->OpenBidirectionalStream();
    P2PQuicByteStream bytes(stream);  // does not dispose the stream: the link takes it
    co_await ExchangeDirectHelloAsync(bytes, entry->NumericPeerId(), true, cancel);
    // Emptied before the call and not after it: if PublishDirect throws, close_unpublished must
    // find null and leave the connection alone.
    std::shared_ptr<quic::QuicConnection> published = std::move(connection);
    connection.reset();
    co_await PublishDirect(entry, std::move(published), std::move(stream));
  };
  // A connection that failed its hello is closed before the failure is told;
  // one handed to PublishDirect is its to close.
  auto close_unpublished = [&]() -> asio::awaitable<void> {
    if (connection != nullptr) co_await connection->DisposeAsync();
  };
  asio::awaitable<void> attempt = dial();
  co_await runtime::FinallyAsync(std::move(attempt), close_unpublished);
}

// ---------------------------------------------------------------------------
// Publishing and watching

asio::awaitable<void> P2PDirectPaths::PublishDirect(std::shared_ptr<PeerState> entry,
                                                    std::shared_ptr<quic::QuicConnection> connection,
                                                    std::shared_ptr<quic::QuicStream> stream) {
  // Reached from both ends: by the dialler once it is acknowledged, by the inbound handler once it
  // has sent the acknowledgement. The connection is this function's from here on, also when it
  // fails.
  const std::uint64_t peer = entry->NumericPeerId();
  const std::string hex = PeerIdHex(peer);
  std::shared_ptr<QuicP2PLink> stream_link;
  std::shared_ptr<QuicDatagramP2PLink> datagram_link;
  // Carries the error out of the handler, because co_await is not allowed inside a catch block and
  // the connection has to be closed before the error is passed on.
  std::exception_ptr failure;
  try {
    stream_link = QuicP2PLink::Create(connection, stream, options_->MaximumFrameSize, "direct-quic-stream-" + hex);
    // Both links run on the same connection. This one does not own it, so disposing it does not
    // close what the stream link still uses.
    datagram_link = QuicDatagramP2PLink::Create(connection, P2PTransportKind::Quic, /*owns_connection=*/false,
                                                "direct-quic-dgram-" + hex);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await runtime::DisposeQuietlyAsync(connection->DisposeAsync());
    std::rethrow_exception(failure);
  }
  const IpEndPoint remote = connection->RemoteEndPoint();
  // Swaps the new pair in and hands back the old one, which is now this function's to dispose.
  std::vector<std::shared_ptr<IP2PLink>> replaced = entry->SetDirect(stream_link, datagram_link);
  // The replaced pair goes before the new one is announced, so the
  // session's per-peer link limit never counts both pairs at once.
  co_await DisposeLinksQuietlyAsync(std::move(replaced));
  // Compares the entry itself and not just the id: a peer that left and came back has a new entry
  // under the same number, and links on the old one would be lost. The test comes after the wait
  // above, during which the peer may have gone.
  if (host_.FindPeer(peer) != entry) {
    // The peer left (or the client closed) meanwhile: its entry was or is
    // being disposed, so these links must not outlive it.
    std::vector<std::shared_ptr<IP2PLink>> orphans = entry->ClearDirect(*stream_link);
    co_await DisposeLinksQuietlyAsync(std::move(orphans));
    co_return;
  }
  // The entry already holds both links at this point, so the snapshot raised below is taken with
  // them in place.
  host_.PublishLink(peer, stream_link);
  host_.PublishLink(peer, datagram_link);
  host_.RaisePeerChanged(entry->Snapshot());
  // An inbound connection can arrive before this side has begun a round of its own, so the number
  // is raised to at least 1: 0 is reported as 1, 3 stays 3.
  RaiseAttemptEvent(*entry, P2PTraversalEventKind::QuicDirectSucceeded, P2PTransportKind::Quic,
                    std::max(1, entry->AttemptNumber()), remote, kQuicSucceeded);
  // Only the stream link is watched; ClearDirect is given that link when it closes and returns
  // what there is to dispose.
  host_.TrackBackground(ObserveDirectClosedAsync(entry, stream_link));
}

asio::awaitable<void> P2PDirectPaths::ObserveDirectClosedAsync(std::shared_ptr<PeerState> entry,
                                                               std::shared_ptr<QuicP2PLink> link) {
  // The steps after the wait are the same however the link ended, so an error from it is dropped.
  try {
    co_await link->Closed().WaitAsync();
  } catch (const std::exception&) {
  }
  // Nothing to clear: the link was replaced, taken or cleared by another.
  std::vector<std::shared_ptr<IP2PLink>> cleared = entry->ClearDirect(*link);
  // Keeps the watcher of a replaced pair silent. When PublishDirect swaps in new links, disposing
  // the old ones wakes this task, and without the test it would report a peer as disconnected that
  // has just been reconnected.
  if (cleared.empty()) co_return;
  co_await DisposeLinksQuietlyAsync(std::move(cleared));
  // Raised after the pair was taken out of the entry, so the snapshot no longer counts it.
  host_.RaisePeerChanged(entry->Snapshot());
  RaiseAttemptEvent(*entry, P2PTraversalEventKind::DirectDisconnected, P2PTransportKind::Quic,
                    std::max(1, entry->AttemptNumber()), std::nullopt, kQuicDisconnected);
}

// ---------------------------------------------------------------------------
// Inbound connections

asio::awaitable<void> P2PDirectPaths::DirectAcceptLoopAsync(std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint,
                                                            runtime::CancellationToken cancel) {
  // Without an endpoint there is nothing to accept, and the loop ends at once without an error.
  if (endpoint == nullptr) co_return;
  while (!cancel.IsCancellationRequested()) {
    std::shared_ptr<quic::QuicConnection> connection = co_await endpoint->AcceptAsync(cancel);
    // Handled in the background, so a connection that is slow with its hello does not hold up the
    // next accept. An error from AcceptAsync itself ends the loop and goes to the caller.
    host_.TrackBackground(HandleInboundDirectAsync(std::move(connection), cancel));
  }
}

// The accepting half of DialDirectAsync: takes the stream, reads the hello, finds the peer,
// acknowledges and publishes. A connection that does not get as far as PublishDirect is closed at
// the end.
asio::awaitable<void> P2PDirectPaths::HandleInboundDirectAsync(std::shared_ptr<quic::QuicConnection> connection,
                                                               runtime::CancellationToken cancel) {
  // A connection that opens no stream or sends no hello holds a handshake
  // slot of the endpoint; it gets the punch time-out to do either.
  runtime::CancellationSource limit = timers_.CreateTimeout({cancel}, options_->UdpPunchTimeout);
  // One limit for accepting the stream, reading the hello and sending the acknowledgement
  // together, not a fresh one for each step. PublishDirect does not run under it.
  const runtime::CancellationToken token = limit.Token();
  bool handed_over = false;
  try {
    std::shared_ptr<quic::QuicStream> stream = co_await connection->AcceptStreamAsync(token);
    P2PQuicByteStream bytes(stream);  // does not dispose the stream: the link takes it
    // The id only selects an entry; the connection is taken only if its remote end point fits that
    // entry too.
    const std::uint64_t peer = co_await ReceiveDirectHelloAsync(bytes, token);
    const std::shared_ptr<PeerState> entry = host_.FindPeer(peer);
    const IpEndPoint remote = connection->RemoteEndPoint();
    // Checked before the acknowledgement: a dialler that is acknowledged
    // reports success, so it must only be acknowledged when it is taken. A
    // refused one (unknown peer, filtered or unexpected end point) is closed
    // below.
    if (entry != nullptr && IsDirectCandidateAllowed(*entry, remote) && entry->IsExpectedEndpoint(remote)) {
      co_await SendDirectHelloAsync(bytes, true, peer, token);
      // Set between the two calls on purpose. If the acknowledgement fails, the flag is still
      // false and the connection is closed below; if PublishDirect fails, it has the connection in
      // its care and this function must not close it again.
      handed_over = true;
      co_await PublishDirect(entry, connection, std::move(stream));
    }
  } catch (const std::exception&) {
    // failed inbound connections are not reported
  }
  if (handed_over) co_return;
  // Stands after the try block, as a co_await cannot be in the handler, and so serves refused and
  // failed connections alike.
  co_await runtime::DisposeQuietlyAsync(connection->DisposeAsync());
}

}  // namespace morvane::p2p
