// The node's session with one coordinator: registration, the control loop,
// the peer table with two relay links per peer, and the maintenance loop.
//
//   auto client = P2PSignalingClient::Create(options, key_provider);
//   client->LinkEstablished.Subscribe([&](std::uint64_t peer, const auto& link) { session.AddLink(peer, link); });
//   client->Disconnected.Subscribe([&](const std::exception_ptr& error) { ... reconnect ... });
//   co_await client->ConnectAsync(coordinator, std::nullopt, token);   // registered when it returns
//   ...
//   co_await client->DisposeAsync();
//
// How it works
// ------------
// ConnectAsync binds one UDP socket (8 MiB buffers), builds the shared
// endpoint on it, connects to the coordinator ("p2p-coordinator"), opens
// the control stream, sends `Register` and waits, without a time limit of
// its own, for a valid `Registered`. With TCP hole punching it then shows
// the coordinator its TCP mapping (the observation, at most
// min(TcpPunchTimeout, 2.5 s); failures are ignored) from the TCP private
// end point, closing that socket with linger 0 so a reconnect can bind the
// port again at once, and zeroes the registration token. It then starts the
// background loops: the control loop (offers, departures, reliable relays,
// `Error`), the relay datagram loop and the maintenance loop (a ping every
// third tick, idle direct links, attempts and punch requests).
//
// Every peer the coordinator offers gets a PeerState and, at once, two relay
// links: "relay-stream-<id>" (frames as `RelayReliable` on the control
// stream) and "relay-dgram-<id>" (frames in relay datagrams, at most the
// coordinator's datagram limit minus the 32-byte header, at least 64).
//
// Direct paths beside the relays (P2PDirectPaths, which reaches the client
// through IP2PDirectPathHost): an attempt, at most one per peer and
// at least HolePunchRetryInterval apart, races a UDP path (punch, then a
// QUIC connection dialled by the side with the greater id and a 32-byte
// "VKD2" hello on its first stream) against a TCP path, and publishes each
// path that succeeds as links of the peer; a watcher clears them when they
// close. A QUIC success ends the TCP side, but a TCP success leaves the UDP
// side to finish (and report its own outcome): the tunnel ranks the QUIC
// datagram path first and the coordinator's datagram relay above direct
// TCP, so a peer held by TCP alone would keep its packets on the relay. Such
// a peer gets further attempts for its UDP side, spaced and limited in
// rounds like any attempt. An
// inbound direct connection is checked (a known peer, the candidate filter,
// the end point our own punch confirmed) before its hello is acknowledged,
// and its stream and hello must come within UdpPunchTimeout.
//
// With TCP hole punching a listener shares the TCP private end point (the
// UDP port number) with the outbound simultaneous-open sockets; the TCP
// accept loop pairs what arrives there (p2p_direct_paths_tcp.cc). At
// most kMaximumPendingTcpHellos connections wait for their hello at once,
// each at most TcpPunchTimeout; a failed accept (EMFILE and the like) backs
// off and the loop goes on, so an outsider exhausting our descriptors never
// ends the session.
//
// Failures. The first failure of a loop or tracked task ends the session:
// the connected flag is cleared, the client's cancellation fires and
// `Disconnected` is raised exactly once (an atomic ended flag, shared with
// RequestReconnect). A failed ConnectAsync raises nothing; it cleans up and
// rethrows.
//
// Offers. An offer whose virtual address lies outside our virtual network
// (our address and prefix), or is our own, the network's or its broadcast
// address, or the coordinator's, is refused before it reaches the table:
// no entry, no links, no PeerChanged (so no route and no neighbour entry
// anywhere), no direct candidate, and one OfferRefused line. The table
// holds at most MaximumPeers entries; an offer for a new peer beyond that
// is refused the same way.
//
// Time. Every clock read, wait and time limit of the client and its direct
// paths comes from the TimerSource given to Create, so a test moves a
// manual clock instead of waiting.
//
// Threads and lifetime. shared_ptr-owned; every loop and tracked task holds
// the client. The peer table is an ordered map under a reader-writer lock:
// a lookup (RequestDirect, every relayed frame) takes it shared, an offer or
// a departure exclusively, each O(log n) and never a copy of the table. It
// is written by the control loop and by disposal only. The network objects
// are one immutable snapshot (a SnapshotCell), replaced whole, so a relay
// send after clean-up fails with ObjectDisposedError instead of touching a
// released channel. Events run on the task that
// raised them; a subscriber's exception is swallowed. No lock is held while
// awaiting, raising an event or calling a link.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/ipv4.h"
#include "common/secret_bytes.h"
#include "common/snapshot_cell.h"
#include "p2p/links/ip2p_link.h"
#include "p2p/links/ip2p_quic_connection.h"
#include "p2p/links/p2p_relay_link.h"
#include "p2p/links/quic_datagram_p2p_link.h"
#include "p2p/links/quic_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/protocol/ip2p_byte_stream.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_control_message.h"
#include "p2p/protocol/p2p_direct_hello.h"
#include "p2p/protocol/p2p_traversal_event.h"
#include "p2p/punching/p2p_hole_puncher.h"
#include "p2p/punching/tcp_hole_punch_client.h"
#include "p2p/signaling/discovered_peer.h"
#include "p2p/signaling/p2p_control_channel.h"
#include "p2p/signaling/p2p_direct_paths.h"
#include "p2p/signaling/p2p_signaling_peer_state.h"
#include "p2p/signaling/peer_request_limiter.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/quic_connection.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/security/i_quic_key_provider.h"
#include "runtime/cancellation.h"
#include "runtime/event_list.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class P2PSignalingClient : public std::enable_shared_from_this<P2PSignalingClient>, private IP2PDirectPathHost {
 public:
  using PeerState = P2PSignalingPeerState;
  static constexpr std::uint64_t kCoordinatorCloseCode = 0x201;
  static constexpr std::int32_t kRelayHeaderSize = 32;
  static constexpr std::int32_t kMinimumDatagramRelaySize = 64;
  static constexpr std::int32_t kDatagramRelaySizeWithoutConnection = 1168;
  static constexpr int kSocketBufferSize = 8 * 1024 * 1024;
  static constexpr auto kObservationLimit = std::chrono::milliseconds(2500);
  static constexpr std::size_t kDirectHelloSize = P2PDirectHello::kSize;
  // How long the side that does not dial waits for the peer's connection
  // after a punch.
  static constexpr auto kInboundDirectWait = P2PDirectPaths::kInboundDirectWait;

  // ArgumentError naming "options" / "keyProvider" when missing; then the
  // options' Validate errors. Every clock read, wait and time limit of the
  // client is taken from `timers` (not owned; it outlives the client).
  static std::shared_ptr<P2PSignalingClient> Create(std::shared_ptr<P2PConnectionOptions> options,
                                                    std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                                    runtime::TimerSource& timers = runtime::TimerSource::System());
  ~P2PSignalingClient() override;
  P2PSignalingClient(const P2PSignalingClient&) = delete;
  P2PSignalingClient& operator=(const P2PSignalingClient&) = delete;

  runtime::Event<const DiscoveredPeer&> PeerChanged;
  runtime::Event<const P2PTraversalEvent&> TraversalStateChanged;
  runtime::Event<std::uint64_t, const std::shared_ptr<IP2PLink>&> LinkEstablished;
  runtime::Event<std::uint64_t> PeerGenerationStarted;
  // One line of text for each refused offer (the peer, its virtual address
  // and why), for the log.
  runtime::Event<const std::string&> OfferRefused;
  // The error that ended the session; rethrow it inside the subscriber to
  // look at it.
  runtime::Event<const std::exception_ptr&> Disconnected;

  // Connects, registers and starts the loops; completes once registered.
  // ObjectDisposedError after disposal; InvalidOperationError
  // "客户端已经连接。" when already connected; InvalidDataError
  // "协调服务器返回了无效的注册确认。" for anything but a valid `Registered`
  // first; socket, transport and cancellation errors as they come.
  asio::awaitable<void> ConnectAsync(IpEndPoint coordinator, std::optional<IpEndPoint> local_end_point,
                                     runtime::CancellationToken cancel = {});
  // Ends the session on the caller's request: `Disconnected` with IoError
  // `reason`, or "上层请求重新连接。" when it is blank. Only the first end
  // of a session raises it.
  void RequestReconnect(std::optional<std::string> reason = std::nullopt);
  std::vector<DiscoveredPeer> DiscoveredPeers() const;
  // The on-demand trigger, for every application frame to or from `peer_id`.
  void RequestDirect(std::uint64_t peer_id);
  // Asks the coordinator to make the peer punch towards us (throttled).
  // InvalidOperationError "客户端尚未连接。" without a control channel.
  asio::awaitable<void> RequestPunchAsync(std::uint64_t peer_id, runtime::CancellationToken cancel);
  asio::awaitable<void> DisposeAsync();

  bool IsConnected() const noexcept;
  std::uint32_t VirtualAddress() const noexcept { return virtual_address_.load(std::memory_order_acquire); }
  std::int32_t VirtualPrefixLength() const noexcept { return virtual_prefix_.load(std::memory_order_acquire); }
  std::shared_ptr<quic::QuicConnection> CoordinatorConnection() const;
  // The UDP hole puncher of this session, or none (UDP punching off, not
  // connected, or cleaned up).
  std::shared_ptr<P2PHolePuncher> HolePuncher() const override;
  static Ipv4Address UInt32ToAddress(std::uint32_t value) noexcept { return Ipv4Address(value); }
  std::uint64_t OwnId() const noexcept { return own_id_; }
  std::uint64_t SessionHash() const noexcept { return session_hash_; }

  std::shared_ptr<PeerState> FindPeer(std::uint64_t peer_id) const override;
  // The transport options of a connection to a peer, and of the shared
  // endpoint's inbound side.
  std::shared_ptr<quic::QuicClientOptions> CreateClientOptions(IpEndPoint remote,
                                                               std::string server_name) const override;
  std::shared_ptr<quic::QuicServerOptions> CreateInboundOptions(IpEndPoint bound) const;
  const P2PConnectionOptions& Options() const noexcept { return *options_; }
  runtime::TimerSource& Timers() const noexcept { return timers_; }
  static std::string PeerHex(std::uint64_t peer_id);  // 16 lower-case digits

  // The direct paths' candidate filter and hello, as P2PDirectPaths
  // documents them, for this client's session and id.
  bool IsDirectCandidateAllowed(const PeerState& entry, const IpEndPoint& end_point) const;
  void WriteDirectHello(MutableByteSpan destination, bool acknowledgement, std::uint64_t source,
                        std::uint64_t target) const;
  bool TryReadDirectHello(ByteSpan bytes, bool acknowledgement, std::uint64_t& source, std::uint64_t& target) const;
  asio::awaitable<std::uint64_t> ExchangeDirectHelloAsync(IP2PByteStream& stream, std::uint64_t expected_peer,
                                                          bool initiator, runtime::CancellationToken cancel);
  static asio::awaitable<void> ReadExactlyAsync(IP2PByteStream& stream, MutableByteSpan buffer,
                                                runtime::CancellationToken cancel);

  // Background tasks not yet finished (tracked ones; loops not counted).
  std::size_t TrackedCount() const;
  // Blocks until `ready()` holds, checking it now and each time tracked work
  // starts or ends (inbound hellos, attempts, link watchers); false once
  // `timeout` has passed. Not on a thread of the pool.
  bool WaitForTracked(const std::function<bool()>& ready, std::chrono::nanoseconds timeout);
  // Relayed frames dropped for a wrong session, target or an unknown
  // source, and offers ignored for a missing field, naming ourselves, an
  // unacceptable virtual address or a full table.
  std::uint64_t DroppedRelayFrames() const noexcept { return dropped_relay_frames_.load(std::memory_order_relaxed); }
  std::uint64_t IgnoredOffers() const noexcept { return ignored_offers_.load(std::memory_order_relaxed); }
  // The largest frame of a new datagram relay link: the coordinator's
  // datagram limit minus the relay header, at least 64; 1168 without a
  // coordinator connection.
  std::int32_t DatagramRelaySize() const;

  // The relay links' send paths. A reliable relay after clean-up fails with
  // ObjectDisposedError; a datagram over the coordinator's limit minus 32
  // with ArgumentOutOfRangeError naming "packet".
  asio::awaitable<void> SendRelayMessageAsync(P2PControlMessage message, runtime::CancellationToken cancel);
  asio::awaitable<void> SendDatagramRelayAsync(std::uint64_t peer_id, ByteSpan frame, P2PTrafficClass traffic_class,
                                               runtime::CancellationToken cancel);

  // The direct paths' own entry points and figures (P2PDirectPaths).
  // One TCP attempt: simultaneous open from the TCP private end point to the
  // peer's candidates, the pairing hello, then the link. Reports through
  // traversal events and never raises.
  asio::awaitable<void> EstablishTcpDirectAsync(std::shared_ptr<PeerState> entry, std::int32_t attempt,
                                                runtime::CancellationToken cancel);
  // Where the listener for inbound direct TCP is bound; none without one.
  std::optional<IpEndPoint> TcpListenerEndPoint() const;
  // Inbound TCP connections waiting for their pairing hello; beyond the
  // bound a new one is closed at once.
  static constexpr int kMaximumPendingTcpHellos = P2PDirectPaths::kMaximumPendingTcpHellos;
  int PendingTcpHellos() const noexcept { return direct_->PendingTcpHellos(); }
  // A failed accept (descriptors exhausted and the like) waits this long,
  // doubling up to the maximum, and the loop goes on.
  static constexpr std::chrono::nanoseconds kTcpAcceptRetryDelay = P2PDirectPaths::kTcpAcceptRetryDelay;
  static constexpr std::chrono::nanoseconds kTcpAcceptMaximumRetryDelay = P2PDirectPaths::kTcpAcceptMaximumRetryDelay;
  std::uint64_t TcpAcceptErrors() const noexcept { return direct_->TcpAcceptErrors(); }

 private:
  struct Private {};

 public:
  P2PSignalingClient(Private, std::shared_ptr<P2PConnectionOptions> options,
                     std::shared_ptr<quic::IQuicKeyProvider> key_provider, runtime::TimerSource& timers);

 private:
  using PeerTable = std::map<std::uint64_t, std::shared_ptr<PeerState>>;

  // Events and background work, for the loops and the direct paths
  // (IP2PDirectPathHost).
  void TrackBackground(asio::awaitable<void> task) override;
  void RaisePeerChanged(const DiscoveredPeer& peer) override;
  void RaiseTraversal(const std::function<P2PTraversalEvent()>& make) override;
  void RaisePeerGenerationStarted(std::uint64_t peer_id);
  void PublishLink(std::uint64_t peer_id, const std::shared_ptr<IP2PLink>& link) override;
  bool IsDisposed() const noexcept override { return disposed_.load(std::memory_order_acquire) != 0; }
  void StartDirectAttempt(const std::shared_ptr<PeerState>& entry);
  // The transport settings the coordinator and peer connections share.
  void ApplyPeerConnectionOptions(quic::QuicEndpointOptions& options) const;
  std::optional<IpEndPoint> TcpPrivateEndPoint() const override;
  asio::awaitable<void> ConnectCoreAsync(IpEndPoint coordinator, std::optional<IpEndPoint> local_end_point,
                                         runtime::CancellationToken cancel);
  asio::awaitable<void> ObserveTcpMappingAsync(IpEndPoint coordinator, IpEndPoint tcp_private, ByteSpan token,
                                               runtime::CancellationToken cancel);
  static IpEndPoint ResolvePrivateCandidate(const IpEndPoint& coordinator, const IpEndPoint& bound);
  void StartLoop(asio::awaitable<void> loop);
  asio::awaitable<void> ObserveBackgroundAsync(std::shared_ptr<P2PSignalingClient> self, asio::awaitable<void> task);
  // The first end of the session: true for the caller that ended it.
  bool EndSession();
  asio::awaitable<void> CleanupNetworkAsync();
  std::shared_ptr<P2PControlChannel> Channel() const;

  // The loops.
  asio::awaitable<void> ControlLoopAsync(runtime::CancellationToken cancel);
  asio::awaitable<void> RelayDatagramLoopAsync(runtime::CancellationToken cancel);
  asio::awaitable<void> MaintenanceLoopAsync(runtime::CancellationToken cancel);

  // Peer table.
  std::vector<std::shared_ptr<PeerState>> Entries() const;  // a copy, for a walk without the lock
  void HandlePeerOffer(const P2PControlMessage& offer);
  // Why a peer may not have `virtual_address` (host order), or none when it may.
  const char* RefusalOf(std::uint32_t virtual_address) const noexcept;
  void RefuseOffer(const P2PControlMessage& offer, const char* reason);
  std::shared_ptr<PeerState> CreatePeerState(const P2PControlMessage& offer);
  asio::awaitable<void> RemovePeerAsync(std::uint64_t peer_id);
  // Throws InvalidOperationError "客户端尚未连接。" without a channel; true
  // when a punch request for the peer must go out now (limiter taken).
  bool ShouldSendPunchRequest(std::uint64_t peer_id);
  P2PControlMessage PunchRequestFor(std::uint64_t peer_id) const;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> Endpoint() const override;

  // The network objects of one connection; all empty before ConnectAsync
  // and after clean-up.
  struct Network {
    std::shared_ptr<asio::ip::udp::socket> Socket;
    std::shared_ptr<quic::QuicSharedUdpEndpoint> Endpoint;
    std::shared_ptr<quic::QuicConnection> Coordinator;
    std::shared_ptr<IP2PQuicConnection> CoordinatorAdapter;  // for the datagram relay's sends
    std::shared_ptr<P2PControlChannel> Channel;
    std::shared_ptr<P2PHolePuncher> Puncher;  // only with UdpHolePunchingEnabled
    std::optional<IpEndPoint> TcpPrivateEndPoint;
    std::shared_ptr<P2PDirectPaths::TcpListener> Listener;
  };
  // Publishes a copy of the current objects as `change` leaves it.
  void UpdateNetwork(const std::function<void(Network&)>& change);
  // Publishes empty objects and hands back the last ones.
  Network TakeNetwork();

  const std::shared_ptr<P2PConnectionOptions> options_;
  const std::shared_ptr<quic::IQuicKeyProvider> key_provider_;
  runtime::TimerSource& timers_;
  const std::uint64_t session_hash_;
  const std::uint64_t own_id_;
  PeerRequestLimiter limiter_;
  runtime::CancellationSource cancel_;
  runtime::TaskGroup loops_;
  runtime::TaskGroup tracked_;

  mutable std::shared_mutex table_mutex_;
  PeerTable table_;            // under table_mutex_
  bool table_closed_ = false;  // under table_mutex_: disposal took the table

  // The coordinator connection's objects, published whole: readers take
  // what they need of one snapshot without a lock; writers (ConnectAsync as
  // each object comes up, the listener's start, clean-up) copy, change and
  // publish under net_writer_.
  SnapshotCell<Network> net_{std::make_unique<const Network>()};
  std::mutex net_writer_;
  // The direct paths; they reach this client through IP2PDirectPathHost.
  const std::shared_ptr<P2PDirectPaths> direct_;

  std::atomic<std::uint32_t> virtual_address_{0};
  std::atomic<std::int32_t> virtual_prefix_{0};
  // The coordinator's IPv4 address (host order), 0 for an IPv6 one.
  std::atomic<std::uint32_t> coordinator_ipv4_{0};
  std::atomic<int> connected_{0};
  std::atomic<bool> ended_{false};
  std::atomic<int> disposed_{0};
  std::atomic<std::uint64_t> dropped_relay_frames_{0};
  std::atomic<std::uint64_t> ignored_offers_{0};
};

}  // namespace morvane::p2p
