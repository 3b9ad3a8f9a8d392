// The direct paths beside the relays: one attempt per peer at a time, racing
// a UDP path (punch, then a QUIC connection dialled by the side with the
// greater id and a 32-byte "VKD2" hello on its first stream) against a TCP
// path (simultaneous open from the TCP private end point and the pairing
// hello), publishing each path that succeeds as links of the peer and
// watching them until they close; and the inbound side of both (QUIC
// connections the shared endpoint accepts, TCP connections the listener
// accepts).
//
//   auto paths = P2PDirectPaths::Create(options, own_id, session_hash, host, timers);
//   paths->StartAttempt(entry, cancel);               // gated by the entry
//   host.TrackBackground(paths->DirectAcceptLoopAsync(endpoint, cancel));
//
// The unit reaches its signalling client only through IP2PDirectPathHost:
// the peer table, the network objects of the connection now, the events and
// the client's tracked background work. A test gives it a fake host.
//
// How an attempt ends. A QUIC success ends the TCP side, but a TCP success
// leaves the UDP side to finish (and report its own outcome): the tunnel
// ranks the QUIC datagram path first and the coordinator's datagram relay
// above direct TCP, so a peer held by TCP alone would keep its packets on
// the relay. Such a peer gets further attempts for its UDP side, spaced and
// limited in rounds like any attempt. An inbound direct connection is
// checked (a known peer, the candidate filter, the end point our own punch
// confirmed) before its hello is acknowledged, and its stream and hello
// must come within UdpPunchTimeout. At most kMaximumPendingTcpHellos TCP
// connections wait for their hello at once, each at most TcpPunchTimeout; a
// failed accept backs off and the loop goes on.
//
// Time: every wait and time limit is on the TimerSource it was given.
// Threads and lifetime: shared_ptr-owned by the client; its tasks run as the
// host's tracked work, which keeps the host (and so this unit) alive. Safe
// from any thread; no lock is held while awaiting or raising an event.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/ipv4.h"
#include "p2p/links/quic_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/protocol/ip2p_byte_stream.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_traversal_event.h"
#include "p2p/punching/p2p_hole_puncher.h"
#include "p2p/punching/tcp_hole_punch_client.h"
#include "p2p/signaling/discovered_peer.h"
#include "p2p/signaling/p2p_signaling_peer_state.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/quic_connection.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

// What the direct paths need of their signalling client.
class IP2PDirectPathHost {
 public:
  virtual ~IP2PDirectPathHost() = default;

  virtual std::shared_ptr<P2PSignalingPeerState> FindPeer(std::uint64_t peer_id) const = 0;
  // Of the connection now; none before it and after its clean-up.
  virtual std::shared_ptr<P2PHolePuncher> HolePuncher() const = 0;  // none with UDP punching off
  virtual std::shared_ptr<quic::QuicSharedUdpEndpoint> Endpoint() const = 0;
  virtual std::optional<IpEndPoint> TcpPrivateEndPoint() const = 0;
  virtual std::shared_ptr<quic::QuicClientOptions> CreateClientOptions(IpEndPoint remote,
                                                                       std::string server_name) const = 0;
  virtual bool IsDisposed() const noexcept = 0;
  // Runs `task` as tracked background work; its failure ends the session.
  virtual void TrackBackground(asio::awaitable<void> task) = 0;
  virtual void PublishLink(std::uint64_t peer_id, const std::shared_ptr<IP2PLink>& link) = 0;
  virtual void RaisePeerChanged(const DiscoveredPeer& peer) = 0;
  // `make` runs only when someone listens.
  virtual void RaiseTraversal(const std::function<P2PTraversalEvent()>& make) = 0;
};

class P2PDirectPaths : public std::enable_shared_from_this<P2PDirectPaths> {
 public:
  using PeerState = P2PSignalingPeerState;

  // How long the side that does not dial waits for the peer's connection
  // after a punch.
  static constexpr auto kInboundDirectWait = std::chrono::milliseconds(2500);
  // Inbound TCP connections waiting for their pairing hello at once; beyond
  // the bound a new one is closed at once.
  static constexpr int kMaximumPendingTcpHellos = 64;
  // A failed accept (descriptors exhausted and the like) waits this long,
  // doubling up to the maximum, and the loop goes on.
  static constexpr std::chrono::nanoseconds kTcpAcceptRetryDelay = std::chrono::milliseconds(10);
  static constexpr std::chrono::nanoseconds kTcpAcceptMaximumRetryDelay = std::chrono::seconds(1);

  // The listener for inbound direct TCP on the TCP private end point.
  struct TcpListener {
    explicit TcpListener(asio::ip::tcp::acceptor acceptor, runtime::ThreadPool::StrandType strand)
        : Acceptor(std::move(acceptor)), Strand(std::move(strand)) {}
    asio::ip::tcp::acceptor Acceptor;  // used on Strand only
    runtime::ThreadPool::StrandType Strand;
  };

  // `host` and `timers` are not owned and outlive the unit.
  static std::shared_ptr<P2PDirectPaths> Create(std::shared_ptr<const P2PConnectionOptions> options,
                                                std::uint64_t own_id, std::uint64_t session_hash,
                                                IP2PDirectPathHost& host, runtime::TimerSource& timers);

  // Starts an attempt for `entry` as the host's tracked work when a direct
  // path is possible and the entry's gate lets one begin.
  // `cancel` (not owned) gives the attempt its token once the gate opens:
  // on the hot path, where the gate is shut, no token is made.
  void StartAttempt(const std::shared_ptr<PeerState>& entry, const runtime::CancellationSource& cancel);

  // True when DirectCandidateFilter (if set) lets the entry's virtual
  // address use `end_point`; a filter that throws denies.
  bool IsDirectCandidateAllowed(const PeerState& entry, const IpEndPoint& end_point) const;
  // The same for a virtual address already read (under the entry's lock).
  bool IsDirectCandidateAllowed(Ipv4Address virtual_address, const IpEndPoint& end_point) const;
  // The direct hello (P2PDirectHello) of our session. ArgumentOutOfRangeError
  // naming "destination" below 32 bytes.
  void WriteDirectHello(MutableByteSpan destination, bool acknowledgement, std::uint64_t source,
                        std::uint64_t target) const;
  // False (ids 0) for a short, foreign, other-version, other-type or
  // other-session hello, or one with a zero id.
  bool TryReadDirectHello(ByteSpan bytes, bool acknowledgement, std::uint64_t& source, std::uint64_t& target) const;
  // The initiator sends a hello to `expected_peer` and needs its
  // acknowledgement (InvalidDataError "直连接收确认无效。"); the responder
  // (expected_peer 0) needs a hello for us (InvalidDataError
  // "直连握手信息无效。") and acknowledges it. Gives the peer's id.
  asio::awaitable<std::uint64_t> ExchangeDirectHelloAsync(IP2PByteStream& stream, std::uint64_t expected_peer,
                                                          bool initiator, runtime::CancellationToken cancel);
  // EndOfStreamError "直连对端在身份交换过程中关闭。" when the stream ends
  // before `buffer` is full.
  static asio::awaitable<void> ReadExactlyAsync(IP2PByteStream& stream, MutableByteSpan buffer,
                                                runtime::CancellationToken cancel);

  // One attempt: both possible paths raced, then the outcome reported.
  asio::awaitable<void> EstablishDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                             runtime::CancellationToken cancel);
  // One TCP attempt: simultaneous open from the TCP private end point to the
  // peer's candidates, the pairing hello, then the link. Reports through
  // traversal events and never raises.
  asio::awaitable<void> EstablishTcpDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                                runtime::CancellationToken cancel);

  // The inbound side. The QUIC accept loop of the shared endpoint:
  asio::awaitable<void> DirectAcceptLoopAsync(std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint,
                                              runtime::CancellationToken cancel);
  // A listener on `tcp_private`, or none when it cannot be had (the client
  // then goes on without inbound TCP).
  static std::shared_ptr<TcpListener> TryStartTcpListener(const IpEndPoint& tcp_private);
  // A TCP socket bound to `tcp_private` with the port sharing the listener
  // and the mapping observation use, so both can still bind it, while no
  // other program's socket (an outgoing connection given the port by the
  // system among them) can take it; none when the port is already taken.
  static std::optional<asio::ip::tcp::socket> TryHoldTcpPort(const IpEndPoint& tcp_private);
  static std::optional<IpEndPoint> ListenerEndPoint(const TcpListener& listener);
  // Never raises.
  static asio::awaitable<void> CloseListenerAsync(std::shared_ptr<TcpListener> listener);
  // Runs on the listener's strand.
  asio::awaitable<void> TcpAcceptLoopAsync(std::shared_ptr<TcpListener> listener, runtime::CancellationToken cancel);
  int PendingTcpHellos() const noexcept { return pending_tcp_hellos_.load(std::memory_order_acquire); }
  std::uint64_t TcpAcceptErrors() const noexcept { return accept_errors_.load(std::memory_order_relaxed); }

 private:
  struct Private {};

 public:
  P2PDirectPaths(Private, std::shared_ptr<const P2PConnectionOptions> options, std::uint64_t own_id,
                 std::uint64_t session_hash, IP2PDirectPathHost& host, runtime::TimerSource& timers);

 private:
  // A traversal event about `entry` (its ids filled in).
  void RaiseAttemptEvent(const PeerState& entry, P2PTraversalEventKind kind, P2PTransportKind transport,
                         std::int32_t attempt, std::optional<IpEndPoint> remote, std::string detail,
                         std::optional<TimeSpan> retry_delay = std::nullopt);

  // The QUIC path (p2p_direct_paths.cc).
  asio::awaitable<void> RaceDirectPathAsync(std::shared_ptr<PeerState> entry, asio::awaitable<void> path,
                                            runtime::CancellationSource* attempt_signal);
  asio::awaitable<void> EstablishQuicDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                                 runtime::CancellationToken cancel);
  asio::awaitable<void> DialDirectAsync(std::shared_ptr<PeerState> entry, IpEndPoint remote,
                                        runtime::CancellationToken cancel);
  asio::awaitable<std::uint64_t> ReceiveDirectHelloAsync(IP2PByteStream& stream, runtime::CancellationToken cancel);
  asio::awaitable<void> SendDirectHelloAsync(IP2PByteStream& stream, bool acknowledgement, std::uint64_t target,
                                             runtime::CancellationToken cancel);
  // Takes the connection: on failure it is disposed here.
  asio::awaitable<void> PublishDirect(std::shared_ptr<PeerState> entry,
                                      std::shared_ptr<quic::QuicConnection> connection,
                                      std::shared_ptr<quic::QuicStream> stream);
  asio::awaitable<void> ObserveDirectClosedAsync(std::shared_ptr<PeerState> entry, std::shared_ptr<QuicP2PLink> link);
  asio::awaitable<void> HandleInboundDirectAsync(std::shared_ptr<quic::QuicConnection> connection,
                                                 runtime::CancellationToken cancel);

  // The TCP path (p2p_direct_paths_tcp.cc).
  // The pairing hello on a connected socket (left open). Outbound: ours,
  // then the peer's; inbound: `received` (the 72 bytes the peer sent) is
  // checked, then ours goes out. InvalidDataError "TCP 直连身份认证失败。"
  // for a hello that does not validate or whose nonce the peer used before
  // under the same token.
  asio::awaitable<void> ExchangeTcpHelloAsync(asio::ip::tcp::socket& socket, std::shared_ptr<PeerState> entry,
                                              bool inbound, runtime::CancellationToken cancel, ByteSpan received);
  // The validator of the simultaneous open: the outbound pairing hello.
  asio::awaitable<bool> PairOutboundAsync(std::shared_ptr<PeerState> entry, asio::ip::tcp::socket& socket,
                                          runtime::CancellationToken cancel);
  // Turns a paired socket into the peer's direct TCP link; a link it
  // replaces is disposed before the new one is announced.
  asio::awaitable<void> PublishTcpDirectAsync(std::shared_ptr<PeerState> entry,
                                              std::unique_ptr<asio::ip::tcp::socket> socket);
  asio::awaitable<void> ObserveTcpClosedAsync(std::shared_ptr<PeerState> entry, std::shared_ptr<TcpP2PLink> link);
  asio::awaitable<void> HandleInboundTcpAsync(std::unique_ptr<asio::ip::tcp::socket> socket,
                                              runtime::CancellationToken cancel);

  const std::shared_ptr<const P2PConnectionOptions> options_;
  const std::uint64_t own_id_;
  const std::uint64_t session_hash_;
  IP2PDirectPathHost& host_;
  runtime::TimerSource& timers_;
  TcpHolePunchClient tcp_punch_;
  std::atomic<int> pending_tcp_hellos_{0};
  std::atomic<std::uint64_t> accept_errors_{0};
};

}  // namespace morvane::p2p
