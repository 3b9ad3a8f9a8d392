// The direct TCP path: the attempt (simultaneous open from the TCP private
// end point), the pairing hello, publishing and watching the link, and the
// listener with its accept loop for the connections the peer opened
// towards us.
#include "p2p/signaling/p2p_direct_paths.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "common/errors.h"
#include "p2p/protocol/p2p_tcp_byte_stream.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "runtime/cleanup.h"
#include "runtime/one_shot.h"

namespace morvane::p2p {
namespace {

using tcp = asio::ip::tcp;

constexpr const char* kNoTcpCandidate = "服务器尚未返回可用的 TCP 候选端点。";
constexpr const char* kTcpTimedOut = "TCP 同时打开在限定时间内没有建立连接。";
constexpr const char* kTcpFailed = "TCP 打洞或身份认证异常：";
constexpr const char* kTcpSucceeded = "TCP 打洞和配对身份认证成功。";
constexpr const char* kTcpDisconnected = "TCP 直连已经断开，将保留中继并自动重试。";
constexpr const char* kTcpHelloRejected = "TCP 直连身份认证失败。";
constexpr int kListenBacklog = 256;

std::string LinkId(std::uint64_t peer) {
  return "direct-tcp-" + PeerIdHex(peer) + "-" + P2PConnectionOptions::NewIdentifier();
}

std::int32_t TimeoutMilliseconds(TimeSpan span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max()));
}

P2PTraversalEvent TcpEvent(const P2PSignalingPeerState& entry, P2PTraversalEventKind kind, std::int32_t attempt,
                           std::optional<IpEndPoint> remote, std::string detail) {
  P2PTraversalEvent event;
  event.Kind = kind;
  event.PeerId = entry.Snapshot().PeerId;
  event.NumericPeerId = entry.NumericPeerId();
  event.Transport = P2PTransportKind::TcpDirect;
  event.AttemptNumber = attempt;
  event.RemoteEndPoint = std::move(remote);
  event.Detail = std::move(detail);
  return event;
}

}  // namespace

std::optional<IpEndPoint> P2PDirectPaths::ListenerEndPoint(const TcpListener& listener) {
  // The bound end point never changes, so reading it off the strand is safe.
  asio::error_code ec;
  const tcp::endpoint local = listener.Acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  return FromTcp(local);
}

// ---------------------------------------------------------------------------
// The attempt

asio::awaitable<void> P2PDirectPaths::EstablishTcpDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                                              runtime::CancellationToken cancel) {
  auto self = shared_from_this();
  std::optional<IpEndPoint> first;
  std::optional<std::string> failure;
  try {
    // TcpCandidates asks the filter under the entry's lock: the virtual
    // address is read before.
    std::function<bool(const IpEndPoint&)> allowed;
    if (options_->DirectCandidateFilter) {
      allowed = [this, address = entry->VirtualAddress()](const IpEndPoint& candidate) {
        return IsDirectCandidateAllowed(address, candidate);
      };
    }
    const std::vector<IpEndPoint> candidates = entry->TcpCandidates(options_->TcpPublicPortFanout, allowed);
    if (!candidates.empty()) first = candidates.front();
    host_.RaiseTraversal([&] {
      return TcpEvent(*entry, P2PTraversalEventKind::TcpAttemptStarted, attempt, first,
                      "双方使用固定本地端口同时连接 " + std::to_string(candidates.size()) +
                          " 个 TCP 候选，公网端口上下各猜测 " + std::to_string(options_->TcpPublicPortFanout) +
                          " 个。");
    });
    const std::optional<IpEndPoint> local = host_.TcpPrivateEndPoint();
    if (candidates.empty() || !local) {
      host_.RaiseTraversal([&] {
        return TcpEvent(*entry, P2PTraversalEventKind::TcpAttemptFailed, attempt, std::nullopt, kNoTcpCandidate);
      });
      co_return;
    }
    std::vector<tcp::endpoint> remotes;
    remotes.reserve(candidates.size());
    for (const IpEndPoint& candidate : candidates) remotes.push_back(ToTcp(candidate));
    const std::optional<tcp::endpoint> from = ToTcp(*local);
    const std::span<const tcp::endpoint> to(remotes);
    const std::int32_t timeout_ms = TimeoutMilliseconds(options_->TcpPunchTimeout);
    TcpHolePunchClient::Validator validator = [self, entry](tcp::socket& socket, runtime::CancellationToken t) {
      return self->PairOutboundAsync(entry, socket, std::move(t));
    };
    std::unique_ptr<tcp::socket> socket =
        co_await tcp_punch_.ConnectAuthenticatedSocketAsync(from, to, timeout_ms, std::move(validator), cancel);
    if (cancel.IsCancellationRequested()) {
      // The other path won or the client stops: a late socket is given up.
      if (socket != nullptr) TcpHolePunchClient::CloseAbortively(*socket);
      co_return;
    }
    if (socket == nullptr) {
      failure = kTcpTimedOut;
    } else {
      co_await PublishTcpDirectAsync(entry, std::move(socket));
    }
  } catch (const OperationCanceledError& e) {
    if (!cancel.IsCancellationRequested()) failure = std::string(kTcpFailed) + e.what();
  } catch (const std::exception& e) {
    failure = std::string(kTcpFailed) + e.what();
  }
  if (failure) {
    host_.RaiseTraversal(
        [&] { return TcpEvent(*entry, P2PTraversalEventKind::TcpAttemptFailed, attempt, first, *failure); });
  }
}

asio::awaitable<void> P2PDirectPaths::ExchangeTcpHelloAsync(tcp::socket& socket, std::shared_ptr<PeerState> entry,
                                                            bool inbound, runtime::CancellationToken cancel,
                                                            ByteSpan received) {
  std::uint8_t sent[P2PTcpProtocol::kDirectHelloSize] = {};
  std::uint8_t answer[P2PTcpProtocol::kDirectHelloSize] = {};
  SecretBytes token = entry->CopyToken();
  P2PTcpByteStream stream = P2PTcpByteStream::Borrow(socket);
  runtime::ScopeExit wipe([&] {
    token.Clear();
    SecureZero(MutableByteSpan(sent, sizeof sent));
    SecureZero(MutableByteSpan(answer, sizeof answer));
  });
  auto exchange = [&]() -> asio::awaitable<void> {
    socket.set_option(tcp::no_delay(true));
    // A peer whose entry has been released has no token left to pair with.
    if (token.size() != P2PTcpProtocol::kTokenSize) throw InvalidDataError(kTcpHelloRejected);
    P2PTcpProtocol::WriteDirectHello(sent, own_id_, entry->NumericPeerId(), token.span());
    const ByteSpan ours(sent, sizeof sent);
    const MutableByteSpan theirs(answer, sizeof answer);
    ByteSpan hello = received;
    if (!inbound) {
      co_await stream.WriteAsync(ours, cancel);
      co_await P2PTcpProtocol::ReadExactlyAsync(stream, theirs, cancel);
      hello = theirs;
    }
    // Only a hello that validated is remembered, so forged ones cannot push
    // real nonces out of the memory.
    if (!P2PTcpProtocol::ValidateDirectHello(hello, entry->NumericPeerId(), own_id_, token.span()) ||
        !entry->TryRecordHelloNonce(P2PTcpProtocol::DirectHelloNonce(hello))) {
      throw InvalidDataError(kTcpHelloRejected);
    }
    if (inbound) co_await stream.WriteAsync(ours, cancel);
  };
  asio::awaitable<void> hello = exchange();
  co_await runtime::FinallyAsync(std::move(hello), [&] { return stream.DisposeAsync(); });  // the socket stays open
}

asio::awaitable<bool> P2PDirectPaths::PairOutboundAsync(std::shared_ptr<PeerState> entry, tcp::socket& socket,
                                                        runtime::CancellationToken cancel) {
  auto self = shared_from_this();
  const ByteSpan none;
  co_await ExchangeTcpHelloAsync(socket, std::move(entry), /*inbound=*/false, std::move(cancel), none);
  co_return true;
}

asio::awaitable<void> P2PDirectPaths::PublishTcpDirectAsync(std::shared_ptr<PeerState> entry,
                                                            std::unique_ptr<tcp::socket> socket) {
  auto self = shared_from_this();
  std::optional<IpEndPoint> remote;
  {
    asio::error_code ec;
    const tcp::endpoint end_point = socket->remote_endpoint(ec);
    if (!ec) remote = FromTcp(end_point);
  }
  const std::uint64_t peer = entry->NumericPeerId();
  std::shared_ptr<TcpP2PLink> link = TcpP2PLink::Create(std::move(socket), options_->MaximumFrameSize, LinkId(peer));
  std::shared_ptr<TcpP2PLink> previous = entry->SetTcpDirect(link);
  // The link it replaces goes first, so the replacement never counts
  // against the peer's link limit twice.
  if (previous != nullptr) co_await runtime::DisposeQuietlyAsync(previous->DisposeAsync());
  // A peer that left (or a client disposed) meanwhile has released its
  // links already; this one would never be released.
  if (host_.IsDisposed() || host_.FindPeer(peer) != entry) {
    if (entry->ClearTcpDirect(*link)) co_await runtime::DisposeQuietlyAsync(link->DisposeAsync());
    co_return;
  }
  host_.PublishLink(peer, link);
  host_.RaisePeerChanged(entry->Snapshot());
  host_.RaiseTraversal([&] {
    return TcpEvent(*entry, P2PTraversalEventKind::TcpDirectSucceeded, std::max(1, entry->AttemptNumber()), remote,
                    kTcpSucceeded);
  });
  host_.TrackBackground(ObserveTcpClosedAsync(entry, link));
}

asio::awaitable<void> P2PDirectPaths::ObserveTcpClosedAsync(std::shared_ptr<PeerState> entry,
                                                            std::shared_ptr<TcpP2PLink> link) {
  try {
    co_await link->Closed().WaitAsync();
  } catch (const std::exception&) {
  }
  // Replaced, taken or released by someone else: theirs to report.
  if (!entry->ClearTcpDirect(*link)) co_return;
  co_await runtime::DisposeQuietlyAsync(link->DisposeAsync());
  host_.RaisePeerChanged(entry->Snapshot());
  host_.RaiseTraversal([&] {
    return TcpEvent(*entry, P2PTraversalEventKind::DirectDisconnected, std::max(1, entry->AttemptNumber()),
                    std::nullopt, kTcpDisconnected);
  });
}

// ---------------------------------------------------------------------------
// Inbound

std::shared_ptr<P2PDirectPaths::TcpListener> P2PDirectPaths::TryStartTcpListener(const IpEndPoint& tcp_private) {
  runtime::ThreadPool::StrandType strand = runtime::ThreadPool::Instance().MakeStrand();
  try {
    const tcp::endpoint local = ToTcp(tcp_private);
    tcp::acceptor acceptor(strand);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::no_delay(true));
    if (local.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    TcpHolePunchClient::ConfigureReusablePort(acceptor);
    acceptor.bind(local);
    acceptor.listen(kListenBacklog);
    return std::make_shared<TcpListener>(std::move(acceptor), strand);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<tcp::socket> P2PDirectPaths::TryHoldTcpPort(const IpEndPoint& tcp_private) {
  try {
    const tcp::endpoint local = ToTcp(tcp_private);
    tcp::socket socket(runtime::ThreadPool::Instance().Executor());
    socket.open(local.protocol());
    if (local.address().is_v6()) socket.set_option(asio::ip::v6_only(true));
    TcpHolePunchClient::ConfigureReusablePort(socket);
    socket.bind(local);
    return socket;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> P2PDirectPaths::CloseListenerAsync(std::shared_ptr<TcpListener> listener) {
  auto closed = std::make_shared<runtime::OneShot<void>>();
  asio::post(listener->Strand, [listener, closed] {
    asio::error_code ignored;
    listener->Acceptor.close(ignored);
    closed->TrySetResult();
  });
  co_await closed->WaitAsync();
}

asio::awaitable<void> P2PDirectPaths::TcpAcceptLoopAsync(std::shared_ptr<TcpListener> listener,
                                                         runtime::CancellationToken cancel) {
  runtime::ThreadPool& pool = runtime::ThreadPool::Instance();
  std::chrono::nanoseconds backoff{0};
  while (!cancel.IsCancellationRequested()) {
    std::unique_ptr<tcp::socket> socket;
    bool failed = false;
    try {
      // Each connection on a strand of its own: the hello's writes are
      // composed operations that a time-out may cancel from another thread.
      const runtime::ThreadPool::StrandType strand = pool.MakeStrand();
      tcp::socket accepted = co_await listener->Acceptor.async_accept(strand, runtime::WithCancellation(cancel));
      socket = std::make_unique<tcp::socket>(std::move(accepted));
    } catch (const std::exception&) {
      failed = true;
    }
    if (cancel.IsCancellationRequested()) co_return;  // the client stops
    if (failed) {
      // Out of descriptors (EMFILE, ENFILE), out of buffers, a connection
      // reset before it was taken: none of it is the session's failure.
      // Wait for descriptors to come back, then go on.
      backoff = std::clamp<std::chrono::nanoseconds>(backoff * 2, kTcpAcceptRetryDelay, kTcpAcceptMaximumRetryDelay);
      accept_errors_.fetch_add(1, std::memory_order_relaxed);
      try {
        co_await timers_.DelayAsync(backoff, cancel);
      } catch (const std::exception&) {
        if (cancel.IsCancellationRequested()) co_return;
      }
      continue;
    }
    backoff = std::chrono::nanoseconds(0);
    // Bounded in number as well as in time: beyond the bound a newcomer is
    // closed at once, while those waiting keep their time limit.
    if (pending_tcp_hellos_.fetch_add(1, std::memory_order_acq_rel) >= kMaximumPendingTcpHellos) {
      pending_tcp_hellos_.fetch_sub(1, std::memory_order_acq_rel);
      TcpHolePunchClient::CloseAbortively(*socket);
      continue;
    }
    host_.TrackBackground(HandleInboundTcpAsync(std::move(socket), cancel));
  }
}

asio::awaitable<void> P2PDirectPaths::HandleInboundTcpAsync(std::unique_ptr<tcp::socket> socket,
                                                            runtime::CancellationToken cancel) {
  auto self = shared_from_this();
  struct PendingSlot {
    std::atomic<int>& count;
    ~PendingSlot() { count.fetch_sub(1, std::memory_order_acq_rel); }
  } slot{pending_tcp_hellos_};
  runtime::CancellationSource limit = timers_.CreateTimeout({cancel}, options_->TcpPunchTimeout);
  std::uint8_t hello[P2PTcpProtocol::kDirectHelloSize] = {};
  try {
    P2PTcpByteStream stream = P2PTcpByteStream::Borrow(*socket);
    const MutableByteSpan into(hello, sizeof hello);
    const runtime::CancellationToken bounded = limit.Token();
    co_await P2PTcpProtocol::ReadExactlyAsync(stream, into, bounded);
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    std::shared_ptr<PeerState> entry;
    if (P2PTcpProtocol::TryReadDirectRoute(ByteSpan(hello, sizeof hello), source, target) && target == own_id_) {
      entry = host_.FindPeer(source);
    }
    asio::error_code ec;
    const tcp::endpoint remote = socket->remote_endpoint(ec);
    if (entry != nullptr && !ec && IsDirectCandidateAllowed(*entry, FromTcp(remote))) {
      const ByteSpan received(hello, sizeof hello);
      co_await ExchangeTcpHelloAsync(*socket, entry, /*inbound=*/true, bounded, received);
      co_await PublishTcpDirectAsync(entry, std::move(socket));
    }
  } catch (const std::exception&) {
    // Refused without a word: unknown peer, bad hello, time-out, filter.
  }
  SecureZero(MutableByteSpan(hello, sizeof hello));
  limit.Dispose();
  // A socket handed on above was moved out (and is null): only one that
  // never was is closed here.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  if (socket != nullptr) TcpHolePunchClient::CloseAbortively(*socket);
}

}  // namespace morvane::p2p
