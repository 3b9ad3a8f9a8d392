/*
 * Joins a session through a coordinator and turns its messages into a table of peers, with relay
 * links and direct attempts for them. ConnectAsync opens one UDP socket, runs QUIC over it,
 * registers, and starts the background loops. An offer then creates or updates a table entry,
 * relayed frames go to that entry's links, and a maintenance loop retries direct paths and closes
 * idle ones. Network objects sit in a snapshot that is replaced whole, while the peer table has
 * its own mutex. A failure in background work ends the session for good: cancel_ is fired, one
 * Disconnected is raised, and DisposeAsync releases what is left.
 */
#include "p2p/signaling/p2p_signaling_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "p2p/links/p2p_link_support.h"
#include "p2p/links/p2p_quic_connection_adapter.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "p2p/protocol/p2p_quic_byte_stream.h"
#include "p2p/protocol/p2p_relay_datagram_codec.h"
#include "p2p/protocol/p2p_tcp_byte_stream.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/punching/tcp_hole_punch_client.h"
#include "platform/socket_options.h"
#include "runtime/cleanup.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p {
namespace {

constexpr const char* kAlreadyConnected = "客户端已经连接。";
constexpr const char* kNotConnected = "客户端尚未连接。";
constexpr const char* kBadRegistration = "协调服务器返回了无效的注册确认。";
constexpr const char* kControlStreamClosed = "协调服务器控制流已关闭。";
constexpr const char* kRefused = "协调服务器拒绝了客户端：";
constexpr const char* kReconnectRequested = "上层请求重新连接。";
// Compared with the whole first payload byte of an offer, not tested as a bit, so a value of 0x03
// does not ask for an attempt.
constexpr std::uint8_t kAttemptNowFlag = 0x01;
// Counted in maintenance ticks, so the real gap is at least three times HolePunchRetryInterval:
// with two seconds between ticks, a ping goes out about every six.
constexpr int kPingEveryTicks = 3;
// Ports the system may pick for us before we keep one whose TCP twin is taken.
constexpr int kPortAttempts = 8;

// The cast truncates towards zero: 1.9 ms becomes 1, and anything under a millisecond becomes 0.
std::int64_t WholeMilliseconds(TimeSpan span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

P2PControlMessage Bare(P2PControlType type) {
  P2PControlMessage message;
  message.Type = type;
  return message;
}

// The token goes in as a span over the message's own bytes. Both callers pass the result straight
// on while the message is still alive; keep it that way.
P2PSignalingClient::PeerState::Offer OfferOf(const P2PControlMessage& message) {
  return {message.PeerId,
          message.PublicEndPoint,
          message.PrivateEndPoint,
          message.TcpPublicEndPoint,
          message.TcpPrivateEndPoint,
          message.Token.span(),
          message.VirtualAddress};
}

// The relay links hold the client weakly (the client owns the links).
asio::awaitable<void> SendReliableThunk(std::weak_ptr<P2PSignalingClient> weak, std::uint64_t peer, ByteSpan frame,
                                        P2PTrafficClass traffic_class, runtime::CancellationToken cancel);
asio::awaitable<void> SendDatagramThunk(std::weak_ptr<P2PSignalingClient> weak, std::uint64_t peer, ByteSpan frame,
                                        P2PTrafficClass traffic_class, runtime::CancellationToken cancel);

}  // namespace

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<P2PSignalingClient> P2PSignalingClient::Create(std::shared_ptr<P2PConnectionOptions> options,
                                                               std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                                               runtime::TimerSource& timers) {
  // Both pointers are checked before construction because the constructor's initialisers read
  // through options_ at once to hash the two identifiers.
  if (options == nullptr) throw ArgumentError("Value cannot be null.", "options");
  if (key_provider == nullptr) throw ArgumentError("Value cannot be null.", "keyProvider");
  options->Validate();
  // The object must be owned by a shared_ptr: its methods call shared_from_this and weak_from_this
  // to stay alive across suspensions and to hand weak references to the links.
  return std::make_shared<P2PSignalingClient>(Private{}, std::move(options), std::move(key_provider), timers);
}

// Members are initialised in the order of their declaration, so options_ and timers_ must stay
// declared ahead of the hashes and direct_, which read them.
P2PSignalingClient::P2PSignalingClient(Private, std::shared_ptr<P2PConnectionOptions> options,
                                       std::shared_ptr<quic::IQuicKeyProvider> key_provider,
                                       runtime::TimerSource& timers)
    : options_(std::move(options)),
      key_provider_(std::move(key_provider)),
      timers_(timers),
      session_hash_(P2PFrameCodec::HashIdentifier(options_->SessionId)),
      own_id_(P2PFrameCodec::HashIdentifier(options_->PeerId)),
      direct_(P2PDirectPaths::Create(options_, own_id_, session_hash_, *this, timers_)) {}

// Background work started through StartLoop and TrackBackground holds a shared_ptr to the client,
// so this runs after that work has let go of it. No network object is closed explicitly here; that
// is the job of DisposeAsync.
P2PSignalingClient::~P2PSignalingClient() { cancel_.Cancel(); }

// The flag alone is not enough, since it turns 1 at the start of ConnectAsync, before there is a
// coordinator connection. The connection in turn is published before registration is answered, so
// true does not mean that registration is complete.
bool P2PSignalingClient::IsConnected() const noexcept {
  if (connected_.load(std::memory_order_acquire) == 0) return false;
  const auto net = net_.Read();
  return net->Coordinator != nullptr && net->Coordinator->IsConnected();
}

// Null before the connection is made and after clean-up. The caller's shared_ptr keeps the object
// alive, but clean-up may close it at any moment.
std::shared_ptr<quic::QuicConnection> P2PSignalingClient::CoordinatorConnection() const {
  return net_.Read()->Coordinator;
}

std::string P2PSignalingClient::PeerHex(std::uint64_t peer_id) { return PeerIdHex(peer_id); }

std::shared_ptr<quic::QuicSharedUdpEndpoint> P2PSignalingClient::Endpoint() const { return net_.Read()->Endpoint; }

std::optional<IpEndPoint> P2PSignalingClient::TcpPrivateEndPoint() const { return net_.Read()->TcpPrivateEndPoint; }

std::shared_ptr<P2PHolePuncher> P2PSignalingClient::HolePuncher() const { return net_.Read()->Puncher; }

std::shared_ptr<P2PControlChannel> P2PSignalingClient::Channel() const { return net_.Read()->Channel; }

// Common settings for the inbound side of the shared endpoint and for outgoing connections, so
// that both ends of a peer connection use the same limits and timeouts.
void P2PSignalingClient::ApplyPeerConnectionOptions(quic::QuicEndpointOptions& options) const {
  options.KeyProvider = key_provider_;
  options.MaxUdpPayloadSize = 1400;
  options.ConnectionQueueCapacity = 2048;
  options.PacketReceiveQueueCapacity = 8192;
  options.StreamAcceptQueueCapacity = 64;
  options.DatagramQueueCapacity = 8192;
  // About eight keep-alive intervals fit into one idle timeout, so a quiet connection survives the
  // loss of a few of them.
  options.IdleTimeout = std::chrono::seconds(120);
  options.KeepAliveInterval = std::chrono::seconds(15);
  options.ShutdownTimeout = options_->ShutdownTimeout;
}

std::shared_ptr<quic::QuicServerOptions> P2PSignalingClient::CreateInboundOptions(IpEndPoint bound) const {
  auto options = std::make_shared<quic::QuicServerOptions>();
  ApplyPeerConnectionOptions(*options);
  options->ListenEndPoint = bound;
  // Four links per peer give 4096 connections. A setting of 1 already gives 1024, so the floor of
  // 64 counts when the setting is below 1.
  options->MaxConnections = std::max(64, options_->MaxLinksPerPeer * 1024);
  options->MaxPendingHandshakes = 256;
  return options;
}

std::shared_ptr<quic::QuicClientOptions> P2PSignalingClient::CreateClientOptions(IpEndPoint remote,
                                                                                 std::string server_name) const {
  auto options = std::make_shared<quic::QuicClientOptions>();
  ApplyPeerConnectionOptions(*options);
  options->RemoteEndPoint = remote;
  options->ServerName = std::move(server_name);
  return options;
}

// ---------------------------------------------------------------------------
// Connecting

asio::awaitable<void> P2PSignalingClient::ConnectAsync(IpEndPoint coordinator,
                                                       std::optional<IpEndPoint> local_end_point,
                                                       runtime::CancellationToken cancel) {
  // Held in the coroutine frame so that the client outlives each suspension below, even if the
  // caller drops its last reference.
  auto self = shared_from_this();
  if (disposed_.load(std::memory_order_acquire) != 0) throw ObjectDisposedError("P2PSignalingClient");
  int expected = 0;
  // The exchange from 0 to 1 lets one of several simultaneous calls through; the others fail here
  // without having touched the network state.
  if (!connected_.compare_exchange_strong(expected, 1)) throw InvalidOperationError(kAlreadyConnected);
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and clean-up has to be awaited before the error is rethrown. With the flag back at 0, a
  // failed client may be connected again.
  std::exception_ptr failure;
  try {
    co_await ConnectCoreAsync(coordinator, local_end_point, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    connected_.store(0, std::memory_order_release);
    co_await CleanupNetworkAsync();
    std::rethrow_exception(failure);
  }
}

// Gives the address peers on the same network can try. A socket bound to the wildcard address on
// port 40000 yields the probe's routed local address with port 40000; the probe's own port is
// discarded.
IpEndPoint P2PSignalingClient::ResolvePrivateCandidate(const IpEndPoint& coordinator, const IpEndPoint& bound) {
  if (!bound.address().is_unspecified()) return bound;
  // A datagram connect sends nothing; it only makes the system pick the
  // local address that routes to the coordinator.
  asio::ip::udp::socket probe(runtime::ThreadPool::Instance().Executor());
  probe.open(coordinator.protocol());
  probe.connect(coordinator);
  IpEndPoint chosen(probe.local_endpoint().address(), bound.port());
  std::error_code ignored;
  probe.close(ignored);
  return chosen;
}

// The steps depend on each other: socket, QUIC endpoint, coordinator connection, control channel,
// registration, TCP observation, puncher, loops. Long-lived network objects are published through
// UpdateNetwork as soon as they exist, so that a failure at a later step leaves
// CleanupNetworkAsync everything it must close. The loops come last because ControlLoopAsync takes
// over reading the channel, from which the registration answer is read here.
asio::awaitable<void> P2PSignalingClient::ConnectCoreAsync(IpEndPoint coordinator,
                                                           std::optional<IpEndPoint> local_end_point,
                                                           runtime::CancellationToken cancel) {
  auto socket = std::make_shared<asio::ip::udp::socket>(runtime::ThreadPool::Instance().Executor());
  IpEndPoint bound;
  IpEndPoint private_candidate;
  // Our TCP port has the UDP port's number. It is held from here until the
  // listener binds it, so that no other socket on this machine is given it
  // meanwhile; when the system picks the UDP port and its TCP twin is taken
  // already, another port is picked (a given port is kept: the observation
  // then fails and the client goes on without TCP, as it would anyway).
  std::optional<asio::ip::tcp::socket> tcp_hold;
  // Runs at most kPortAttempts times. If the system picks UDP port 50000 and TCP 50000 is taken,
  // the socket is closed and the same object is opened again; the eighth round keeps its UDP port
  // with or without the twin.
  for (int attempt = 1;; ++attempt) {
    socket->open(coordinator.protocol());
    // Published right after opening, so that a bind that throws still leaves the socket where
    // clean-up finds it.
    UpdateNetwork([&](Network& net) { net.Socket = socket; });
    socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize));
    socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferSize));
    // Has to be set before bind; a bound IPv6 socket no longer accepts the change.
    if (coordinator.address().is_v6()) socket->set_option(asio::ip::v6_only(true));
    // Unconnected UDP sockets get no ICMP errors on Linux: nothing to switch off.
    if (local_end_point) {
      socket->bind(*local_end_point);
    } else {
      socket->bind(IpEndPoint(coordinator.protocol(), 0));
    }
    // Read back after bind because port 0 asks the system to choose; from here on bound holds the
    // real number.
    bound = socket->local_endpoint();
    private_candidate = ResolvePrivateCandidate(coordinator, bound);
    if (!options_->TcpHolePunchingEnabled) break;
    tcp_hold = P2PDirectPaths::TryHoldTcpPort(IpEndPoint(private_candidate.address(), bound.port()));
    if (tcp_hold || local_end_point || attempt == kPortAttempts) break;
    socket->close();
  }

  // Stays empty when TCP hole punching is off; the registration then carries no token and no
  // private TCP endpoint.
  SecretBytes token;
  std::optional<IpEndPoint> tcp_private;
  if (options_->TcpHolePunchingEnabled) {
    token = SecretBytes::Random(P2PToken::kSize);
    tcp_private = IpEndPoint(private_candidate.address(), bound.port());
  }
  // The endpoint takes over closing the socket. CleanupNetworkAsync relies on this and closes the
  // socket itself only when no endpoint was created.
  auto endpoint =
      quic::QuicSharedUdpEndpoint::Create(socket, CreateInboundOptions(bound), /*owns_socket=*/true, timers_);
  UpdateNetwork([&](Network& net) {
    net.Endpoint = endpoint;
    net.TcpPrivateEndPoint = tcp_private;
  });
  auto client_options = CreateClientOptions(coordinator, "p2p-coordinator");
  std::shared_ptr<quic::QuicConnection> connection = co_await endpoint->ConnectAsync(client_options, cancel);
  // The connection and its adapter go into one change, so a reader sees both or neither.
  UpdateNetwork([&](Network& net) {
    net.Coordinator = connection;
    net.CoordinatorAdapter = P2PQuicConnectionAdapter::Wrap(connection);
  });
  auto channel = P2PControlChannel::Create(std::make_shared<P2PQuicByteStream>(connection->OpenBidirectionalStream()));
  UpdateNetwork([&](Network& net) { net.Channel = channel; });

  P2PControlMessage reg;
  reg.Type = P2PControlType::Register;
  reg.SessionId = options_->SessionId;
  reg.PeerId = options_->PeerId;
  reg.PublicEndPoint = options_->AdvertisedUdpEndPoint();
  reg.PrivateEndPoint = private_candidate;
  reg.TcpPublicEndPoint = options_->AdvertisedTcpEndPoint();
  reg.TcpPrivateEndPoint = tcp_private;
  if (!token.empty()) reg.Token = P2PToken(token.span());
  // Version and platform travel as one payload, version first, with a newline between them.
  const std::string info = options_->ClientVersion + "\n" + options_->ClientPlatform;
  reg.Payload.assign(info.begin(), info.end());
  co_await channel->SendAsync(reg, cancel);
  // Wipes the message's copy once it is sent. The token variable is still needed, since the TCP
  // observation presents the same bytes.
  reg.Token.Clear();

  // Anything but a valid `Registered` first, an unreadable message included,
  // is the same failure of the registration.
  std::optional<P2PControlMessage> answer;
  bool unreadable = false;
  try {
    answer = co_await channel->ReceiveAsync(cancel);
  } catch (const InvalidDataError&) {
    unreadable = true;
  }
  // The answer must name our own hashed id as its source and give a prefix of 8 to 30 bits. At 30
  // bits four addresses exist, two of them usable; at 31 RefusalOf would find every address to be
  // either the network or the broadcast address.
  if (unreadable || !answer || answer->Type != P2PControlType::Registered || answer->SourcePeerId != own_id_ ||
      !answer->PublicEndPoint || answer->VirtualAddress == 0 || answer->VirtualPrefixLength < 8 ||
      answer->VirtualPrefixLength > 30) {
    throw InvalidDataError(kBadRegistration);
  }
  // The address, the prefix and the coordinator's address are stored before the loops start,
  // because RefusalOf judges the first offer by them.
  virtual_address_.store(answer->VirtualAddress, std::memory_order_release);
  virtual_prefix_.store(answer->VirtualPrefixLength, std::memory_order_release);
  const asio::ip::address coordinator_address = coordinator.address();
  // Filled from a plain IPv4 address or from one mapped into IPv6. For any other IPv6 coordinator
  // it stays 0, which matches no offer, since ControlLoopAsync drops offers with virtual address 0
  // beforehand.
  std::uint32_t coordinator_ipv4 = 0;
  if (coordinator_address.is_v4()) {
    coordinator_ipv4 = coordinator_address.to_v4().to_uint();
  } else if (coordinator_address.to_v6().is_v4_mapped()) {
    coordinator_ipv4 = asio::ip::make_address_v4(asio::ip::v4_mapped, coordinator_address.to_v6()).to_uint();
  }
  coordinator_ipv4_.store(coordinator_ipv4, std::memory_order_release);

  if (tcp_private) {
    // A failed or timed-out observation is tolerated and the client goes on; only the caller's own
    // cancellation ends the connect. The flag delays that throw until the token has been wiped.
    bool cancelled = false;
    try {
      co_await ObserveTcpMappingAsync(coordinator, *tcp_private, token.span(), cancel);
    } catch (const std::exception&) {
      cancelled = cancel.IsCancellationRequested();
    }
    token.Clear();
    if (cancelled) throw OperationCanceledError();
    // No listener is an accepted outcome: nothing is published, the accept loop below is not
    // spawned, and TcpListenerEndPoint gives nullopt.
    if (std::shared_ptr<P2PDirectPaths::TcpListener> listener = P2PDirectPaths::TryStartTcpListener(*tcp_private)) {
      UpdateNetwork([&](Network& net) { net.Listener = std::move(listener); });
    }
    // The listener holds the port from now on (or it could not be had).
    if (tcp_hold) {
      std::error_code ignored;
      tcp_hold->close(ignored);
    }
  }

  // Whether a puncher exists is what later code tests to know if UDP punching is possible, so none
  // is created when the option is off.
  if (options_->UdpHolePunchingEnabled) {
    P2PHolePunchOptions punch;
    punch.Timeout = options_->UdpPunchTimeout;
    punch.PublicPortFanout = options_->UdpPublicPortFanout;
    auto puncher = P2PHolePuncher::Create(endpoint, own_id_, punch);
    UpdateNetwork([&](Network& net) { net.Puncher = std::move(puncher); });
  }

  // The loops follow the client's own token. The caller's token limits the connecting alone;
  // cancelling it afterwards does not stop a running session.
  const runtime::CancellationToken loops = cancel_.Token();
  StartLoop(ControlLoopAsync(loops));
  StartLoop(RelayDatagramLoopAsync(loops));
  if (options_->UdpHolePunchingEnabled) StartLoop(direct_->DirectAcceptLoopAsync(endpoint, loops));
  if (const std::shared_ptr<P2PDirectPaths::TcpListener> listener = net_.Read()->Listener) {
    // On the listener's strand, where its acceptor is used and closed.
    loops_.Spawn(listener->Strand,
                 ObserveBackgroundAsync(shared_from_this(), direct_->TcpAcceptLoopAsync(listener, loops)));
  }
  StartLoop(MaintenanceLoopAsync(loops));
}

// Connects to the coordinator from our TCP port and presents the token that the registration
// carried, so that the coordinator can match the source address it sees to this client. The answer
// is awaited to complete the exchange, but yields no result here.
asio::awaitable<void> P2PSignalingClient::ObserveTcpMappingAsync(IpEndPoint coordinator, IpEndPoint tcp_private,
                                                                 ByteSpan token, runtime::CancellationToken cancel) {
  // Ends at the smallest of the punch timeout and kObservationLimit, or earlier if the caller
  // cancels or the client shuts down.
  runtime::CancellationSource limit = timers_.CreateTimeout(
      {cancel, cancel_.Token()}, std::min<std::chrono::nanoseconds>(options_->TcpPunchTimeout, kObservationLimit));
  asio::ip::tcp::socket socket(runtime::ThreadPool::Instance().MakeStrand());
  socket.open(ToTcp(coordinator).protocol());
  socket.set_option(asio::ip::tcp::no_delay(true));
  // ConnectCoreAsync may still hold this very port with its own socket, so reuse must be set
  // before the bind or the bind could fail.
  TcpHolePunchClient::ConfigureReusablePort(socket);
  socket.bind(ToTcp(tcp_private));
  // Closing resets the connection instead of leaving our port in TIME_WAIT,
  // so a reconnect within a minute can bind it and observe again.
  platform::SetAbortiveClose(socket.native_handle());
  co_await socket.async_connect(ToTcp(coordinator), runtime::WithCancellation(limit.Token()));
  // Borrowed, so the stream's disposal sends no FIN: a shutdown before the
  // coordinator's own close could leave our port in TIME_WAIT after all.
  P2PTcpByteStream stream = P2PTcpByteStream::Borrow(socket);
  std::uint8_t request[P2PTcpProtocol::kObservationRequestSize];
  std::uint8_t response[P2PTcpProtocol::kObservationResponseSize];
  // The request buffer contains the token, so it is wiped on every way out, exceptions included.
  runtime::ScopeExit wipe([&] { SecureZero(MutableByteSpan(request, sizeof request)); });
  // Both lambdas are coroutines that capture by reference. Their captures live in the lambda
  // objects, not in the coroutine frames, so the lambdas must be named locals that outlive the
  // awaits; calling a temporary here would leave dangling references.
  auto observe = [&]() -> asio::awaitable<void> {
    P2PTcpProtocol::WriteObservationRequest(request, token);
    co_await stream.WriteAsync(request, limit.Token());
    co_await P2PTcpProtocol::ReadExactlyAsync(stream, response, limit.Token());
    IpEndPoint observed;
    (void)P2PTcpProtocol::TryReadObservationResponse(response, observed);  // nothing of it is kept
  };
  // The stream borrows the socket, so it is disposed of before the socket is closed.
  auto let_go = [&]() -> asio::awaitable<void> {
    co_await stream.DisposeAsync();
    TcpHolePunchClient::CloseAbortively(socket);
  };
  asio::awaitable<void> observation = observe();
  co_await runtime::FinallyAsync(std::move(observation), let_go);
}

// ---------------------------------------------------------------------------
// Background work

void P2PSignalingClient::StartLoop(asio::awaitable<void> loop) {
  // Loops that last as long as the session are counted in loops_, short tasks in tracked_.
  // DisposeAsync waits for both groups.
  loops_.Spawn(ObserveBackgroundAsync(shared_from_this(), std::move(loop)));
}

// Failures are treated as for the loops: a tracked send that throws while the session is running
// ends the session.
void P2PSignalingClient::TrackBackground(asio::awaitable<void> task) {
  tracked_.Spawn(ObserveBackgroundAsync(shared_from_this(), std::move(task)));
}

std::size_t P2PSignalingClient::TrackedCount() const { return tracked_.Count(); }

bool P2PSignalingClient::WaitForTracked(const std::function<bool()>& ready, std::chrono::nanoseconds timeout) {
  return tracked_.WaitForChange(ready, timeout);
}

// The exchange returns the old value, so the first caller alone gets true and with it the right to
// raise Disconnected.
bool P2PSignalingClient::EndSession() { return !ended_.exchange(true, std::memory_order_acq_rel); }

// Last stop for errors of background work. A task that returns normally changes nothing; one that
// throws ends the session, unless the session is being cancelled already.
asio::awaitable<void> P2PSignalingClient::ObserveBackgroundAsync(std::shared_ptr<P2PSignalingClient> self,
                                                                 asio::awaitable<void> task) {
  (void)self;  // the client lives as long as its background work
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (const OperationCanceledError&) {
    // Cancellation is expected once cancel_ has fired. Coming from elsewhere, such as a time limit
    // inside the task, it counts as a failure like any other.
    if (!cancel_.Token().IsCancellationRequested()) error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  // Errors that surface after cancellation are side effects of the shutdown and are dropped.
  if (!error || cancel_.Token().IsCancellationRequested()) co_return;
  // When the connection drops, the control and datagram loops may both fail; the second one stops
  // here, so subscribers hear of one end.
  if (!EndSession()) co_return;
  // The state is changed before subscribers are called, so a handler that asks IsConnected gets
  // false.
  connected_.store(0, std::memory_order_release);
  cancel_.Cancel();
  Disconnected.Invoke(error);
}

// Makes no new connection itself: it ends the session and reports the reason through Disconnected,
// leaving the reconnecting to the subscriber. Network objects stay until DisposeAsync. Without a
// connected session the call does nothing.
void P2PSignalingClient::RequestReconnect(std::optional<std::string> reason) {
  if (connected_.exchange(0, std::memory_order_acq_rel) == 0) return;
  if (!EndSession()) return;
  cancel_.Cancel();
  // A missing, empty or whitespace-only reason is replaced by the default text; all_of is true for
  // an empty string, so that case needs no test of its own.
  const bool blank = !reason || std::all_of(reason->begin(), reason->end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
  const std::exception_ptr error = std::make_exception_ptr(IoError(blank ? kReconnectRequested : *reason));
  Disconnected.Invoke(error);
}

void P2PSignalingClient::RaisePeerChanged(const DiscoveredPeer& peer) { PeerChanged.Invoke(peer); }

// Takes a function instead of an event so that nothing is built when nobody is subscribed.
void P2PSignalingClient::RaiseTraversal(const std::function<P2PTraversalEvent()>& make) {
  if (TraversalStateChanged.SubscriberCount() == 0) return;
  const P2PTraversalEvent event = make();
  TraversalStateChanged.Invoke(event);
}

void P2PSignalingClient::RaisePeerGenerationStarted(std::uint64_t peer_id) { PeerGenerationStarted.Invoke(peer_id); }

void P2PSignalingClient::PublishLink(std::uint64_t peer_id, const std::shared_ptr<IP2PLink>& link) {
  LinkEstablished.Invoke(peer_id, link);
}

// The attempt is given the client's own cancellation source, which ties it to the session and not
// to whoever asked for it.
void P2PSignalingClient::StartDirectAttempt(const std::shared_ptr<PeerState>& entry) {
  direct_->StartAttempt(entry, cancel_);
}

// ---------------------------------------------------------------------------
// The direct paths' entry points

bool P2PSignalingClient::IsDirectCandidateAllowed(const PeerState& entry, const IpEndPoint& end_point) const {
  return direct_->IsDirectCandidateAllowed(entry, end_point);
}

void P2PSignalingClient::WriteDirectHello(MutableByteSpan destination, bool acknowledgement, std::uint64_t source,
                                          std::uint64_t target) const {
  direct_->WriteDirectHello(destination, acknowledgement, source, target);
}

bool P2PSignalingClient::TryReadDirectHello(ByteSpan bytes, bool acknowledgement, std::uint64_t& source,
                                            std::uint64_t& target) const {
  return direct_->TryReadDirectHello(bytes, acknowledgement, source, target);
}

asio::awaitable<std::uint64_t> P2PSignalingClient::ExchangeDirectHelloAsync(IP2PByteStream& stream,
                                                                            std::uint64_t expected_peer, bool initiator,
                                                                            runtime::CancellationToken cancel) {
  // direct_ belongs to the client, so the client must stay alive until the exchange is finished;
  // EstablishTcpDirectAsync holds it for the same reason.
  auto self = shared_from_this();
  const std::uint64_t peer = co_await direct_->ExchangeDirectHelloAsync(stream, expected_peer, initiator, cancel);
  co_return peer;
}

// Not a coroutine: it passes on the awaitable as it is. The stream and the memory behind the
// buffer must live until the caller has awaited it to the end.
asio::awaitable<void> P2PSignalingClient::ReadExactlyAsync(IP2PByteStream& stream, MutableByteSpan buffer,
                                                           runtime::CancellationToken cancel) {
  return P2PDirectPaths::ReadExactlyAsync(stream, buffer, std::move(cancel));
}

asio::awaitable<void> P2PSignalingClient::EstablishTcpDirectAsync(std::shared_ptr<PeerState> entry,
                                                                  std::int32_t attempt,
                                                                  runtime::CancellationToken cancel) {
  auto self = shared_from_this();
  co_await direct_->EstablishTcpDirectAsync(std::move(entry), attempt, std::move(cancel));
}

// Gives nullopt when TCP punching is off, when the port could not be had, and after clean-up.
std::optional<IpEndPoint> P2PSignalingClient::TcpListenerEndPoint() const {
  const std::shared_ptr<P2PDirectPaths::TcpListener> listener = net_.Read()->Listener;
  if (listener == nullptr) return std::nullopt;
  return P2PDirectPaths::ListenerEndPoint(*listener);
}

// ---------------------------------------------------------------------------
// Peer table

std::shared_ptr<P2PSignalingClient::PeerState> P2PSignalingClient::FindPeer(std::uint64_t peer_id) const {
  // The lock covers the lookup alone. The returned pointer stays valid after the peer is removed,
  // so a caller may be holding an entry that is no longer in the table.
  std::shared_lock lock(table_mutex_);
  const auto it = table_.find(peer_id);
  return it == table_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<P2PSignalingClient::PeerState>> P2PSignalingClient::Entries() const {
  // Copies the pointers so that callers can await, take snapshots and raise events without holding
  // the table lock.
  std::vector<std::shared_ptr<PeerState>> entries;
  std::shared_lock lock(table_mutex_);
  entries.reserve(table_.size());
  for (const auto& [id, entry] : table_) entries.push_back(entry);
  return entries;
}

std::vector<DiscoveredPeer> P2PSignalingClient::DiscoveredPeers() const {
  const std::vector<std::shared_ptr<PeerState>> entries = Entries();
  std::vector<DiscoveredPeer> peers;
  peers.reserve(entries.size());
  for (const auto& entry : entries) peers.push_back(entry->Snapshot());
  return peers;
}

namespace {

asio::awaitable<void> SendReliableThunk(std::weak_ptr<P2PSignalingClient> weak, std::uint64_t peer, ByteSpan frame,
                                        P2PTrafficClass traffic_class, runtime::CancellationToken cancel) {
  // The strong reference lasts until the send ends, so the client cannot go away halfway through.
  // The frame is copied into the message before the first suspension.
  const std::shared_ptr<P2PSignalingClient> client = weak.lock();
  if (client == nullptr) throw ObjectDisposedError("P2PSignalingClient");
  P2PControlMessage relay;
  relay.Type = P2PControlType::RelayReliable;
  relay.SourcePeerId = client->OwnId();
  relay.TargetPeerId = peer;
  relay.Payload.assign(frame.begin(), frame.end());
  relay.TrafficClass = traffic_class;
  co_await client->SendRelayMessageAsync(std::move(relay), std::move(cancel));
}

asio::awaitable<void> SendDatagramThunk(std::weak_ptr<P2PSignalingClient> weak, std::uint64_t peer, ByteSpan frame,
                                        P2PTrafficClass traffic_class, runtime::CancellationToken cancel) {
  // Unlike the reliable path this builds no control message: the frame leaves as a QUIC datagram,
  // which is limited in size and may be lost.
  const std::shared_ptr<P2PSignalingClient> client = weak.lock();
  if (client == nullptr) throw ObjectDisposedError("P2PSignalingClient");
  co_await client->SendDatagramRelayAsync(peer, frame, traffic_class, std::move(cancel));
}

}  // namespace

std::int32_t P2PSignalingClient::DatagramRelaySize() const {
  const std::shared_ptr<quic::QuicConnection> connection = CoordinatorConnection();
  if (connection == nullptr) return kDatagramRelaySizeWithoutConnection;
  // Signed arithmetic: a coordinator limit below 32 must not wrap around.
  const std::int64_t room =
      static_cast<std::int64_t>(std::min<std::uint64_t>(connection->MaximumDatagramPayloadSize(), 1u << 20)) -
      kRelayHeaderSize;
  // A limit of 1200 leaves 1200 less the header. A limit of 10 would come out negative and is
  // raised to the minimum instead; SendDatagramRelayAsync compares each frame with the
  // connection's actual limit again.
  return static_cast<std::int32_t>(std::max<std::int64_t>(kMinimumDatagramRelaySize, room));
}

// Runs with table_mutex_ held by HandlePeerOffer, so nothing in here may take that lock. The
// datagram link's size is worked out once, from the connection as it is now.
std::shared_ptr<P2PSignalingClient::PeerState> P2PSignalingClient::CreatePeerState(const P2PControlMessage& offer) {
  const std::uint64_t peer = offer.SourcePeerId;
  const std::weak_ptr<P2PSignalingClient> weak = weak_from_this();
  auto stream_relay = P2PRelayLink::Create(
      "relay-stream-" + PeerHex(peer), P2PTransportKind::QuicRelay, options_->MaximumFrameSize,
      options_->ReceiveQueueCapacity, [weak, peer](ByteSpan frame, P2PTrafficClass c, runtime::CancellationToken t) {
        return SendReliableThunk(weak, peer, frame, c, std::move(t));
      });
  auto datagram_relay = P2PRelayLink::Create(
      "relay-dgram-" + PeerHex(peer), P2PTransportKind::QuicDatagramRelay, DatagramRelaySize(),
      options_->ReceiveQueueCapacity, [weak, peer](ByteSpan frame, P2PTrafficClass c, runtime::CancellationToken t) {
        return SendDatagramThunk(weak, peer, frame, c, std::move(t));
      });
  return std::make_shared<PeerState>(peer, OfferOf(offer), std::move(stream_relay), std::move(datagram_relay),
                                     timers_.GetClock());
}

// Serves both new peers and repeated offers. Events and attempts come after the table lock is
// released, so a subscriber may query the table from its handler.
void P2PSignalingClient::HandlePeerOffer(const P2PControlMessage& offer) {
  const std::uint64_t peer = offer.SourcePeerId;
  // Tested before the table is touched, so a refused offer for a known peer leaves its entry as it
  // was.
  if (const char* refusal = RefusalOf(offer.VirtualAddress)) {
    RefuseOffer(offer, refusal);
    return;
  }
  std::shared_ptr<PeerState> entry;
  bool created = false;
  {
    std::unique_lock lock(table_mutex_);
    if (table_closed_) return;  // disposal has taken the table
    const auto it = table_.lower_bound(peer);
    // lower_bound serves twice: it finds an existing entry, or gives the position used as the
    // insertion hint. A known peer is matched before the size is tested, so a full table still
    // takes updates.
    if (it != table_.end() && it->first == peer) {
      entry = it->second;
    } else if (table_.size() >= static_cast<std::size_t>(options_->MaximumPeers)) {
      // RefuseOffer calls subscribers, and one that reads the table would deadlock if the lock
      // were still held.
      lock.unlock();
      RefuseOffer(offer, "对端表已满");
      return;
    } else {
      entry = CreatePeerState(offer);
      created = true;
      table_.emplace_hint(it, peer, entry);
    }
  }
  // A fresh entry was built from this same offer, so Update may report no changed token for it;
  // that is why created is tested as well. The new generation is announced before links are
  // published, so subscribers can drop old state first.
  const bool token_changed = entry->Update(OfferOf(offer));
  if (created || token_changed) RaisePeerGenerationStarted(peer);
  // Succeeds once per entry, so repeated offers do not publish the same relay links again.
  if (entry->TryMarkRelayLinksPublished()) {
    PublishLink(peer, entry->StreamRelay());
    PublishLink(peer, entry->DatagramRelay());
  }
  RaisePeerChanged(entry->Snapshot());
  if (options_->EagerTraversal || (!offer.Payload.empty() && offer.Payload[0] == kAttemptNowFlag)) {
    // Marking traffic makes the peer count as active, so the maintenance loop keeps retrying and
    // does not close the direct link as idle straight away.
    entry->MarkApplicationTraffic();
    StartDirectAttempt(entry);
  }
}

// Returns null for an acceptable address, otherwise the words RefuseOffer puts into its message.
// With a prefix of 24 and our own host part 5, an offer with the same network part passes for host
// part 9 and is refused for 5, for 0 (network) and for 255 (broadcast).
const char* P2PSignalingClient::RefusalOf(std::uint32_t virtual_address) const noexcept {
  const std::uint32_t own = virtual_address_.load(std::memory_order_acquire);
  const std::uint32_t mask = Ipv4PrefixMask(virtual_prefix_.load(std::memory_order_acquire));
  // A route to any of these would send traffic for them into the tunnel:
  // the coordinator's would cut this node off its coordinator for good.
  if ((virtual_address & mask) != (own & mask)) return "不在虚拟网络内";
  if (virtual_address == own) return "是本机地址";
  if ((virtual_address & ~mask) == 0) return "是网络地址";
  if ((virtual_address & ~mask) == ~mask) return "是广播地址";
  if (virtual_address == coordinator_ipv4_.load(std::memory_order_acquire)) return "是协调服务器地址";
  return nullptr;
}

void P2PSignalingClient::RefuseOffer(const P2PControlMessage& offer, const char* reason) {
  // Counted even when nobody listens, in the same counter as the malformed offers of
  // ControlLoopAsync; the text is built only for subscribers.
  ignored_offers_.fetch_add(1, std::memory_order_relaxed);
  if (OfferRefused.SubscriberCount() == 0) return;
  const std::string line = "已拒绝对端 " + PeerHex(offer.SourcePeerId) + " 的通告：虚拟地址 " +
                           Ipv4Address(offer.VirtualAddress).ToString() + " " + reason + "。";
  OfferRefused.Invoke(line);
}

asio::awaitable<void> P2PSignalingClient::RemovePeerAsync(std::uint64_t peer_id) {
  // Forgotten first, even for an unknown peer, so that one that returns is not held back by the
  // time of an earlier request.
  limiter_.Forget(peer_id);
  std::shared_ptr<PeerState> entry;
  {
    std::unique_lock lock(table_mutex_);
    const auto it = table_.find(peer_id);
    if (it == table_.end()) co_return;
    // Taken out under the lock and disposed of outside it, since the disposal may suspend and a
    // mutex must not be held across that. From here on lookups no longer find the peer.
    entry = std::move(it->second);
    table_.erase(it);
  }
  co_await entry->DisposeAsync();
  // The snapshot is taken after disposal, so subscribers see the entry's final state. An unknown
  // peer raises no event.
  RaisePeerChanged(entry->Snapshot());
}

// The message is taken by value so that the coroutine owns it: RequestDirect starts this in the
// background and returns at once.
asio::awaitable<void> P2PSignalingClient::SendRelayMessageAsync(P2PControlMessage message,
                                                                runtime::CancellationToken cancel) {
  const std::shared_ptr<P2PControlChannel> channel = Channel();
  // Once clean-up has released the channel, a send fails rather than touch it.
  if (channel == nullptr) throw ObjectDisposedError("P2PControlChannel");
  co_await channel->SendAsync(message, std::move(cancel));
}

asio::awaitable<void> P2PSignalingClient::SendDatagramRelayAsync(std::uint64_t peer_id, ByteSpan frame,
                                                                 P2PTrafficClass traffic_class,
                                                                 runtime::CancellationToken cancel) {
  const std::shared_ptr<IP2PQuicConnection> connection = net_.Read()->CoordinatorAdapter;
  const std::uint64_t total = static_cast<std::uint64_t>(frame.size()) + kRelayHeaderSize;
  // A missing connection and a frame too large for one datagram give the same error. The header
  // counts towards the size, so a frame exactly as large as the limit is refused.
  if (connection == nullptr || connection->MaximumDatagramPayloadSize() < total) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "packet");
  }
  // The buffer goes back to the pool when it leaves scope, however the send ended.
  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(static_cast<std::int32_t>(total));
  // The session hash, target and source written here are the fields that RelayDatagramLoopAsync
  // checks or looks up on arrival.
  P2PRelayDatagramCodec::Write(buffer.Memory(), session_hash_, own_id_, peer_id, traffic_class, frame);
  co_await QuicDatagramP2PLink::SendPrioritizedAsync(*connection, buffer.Memory(), traffic_class, cancel);
}

// ---------------------------------------------------------------------------
// The loops

asio::awaitable<void> P2PSignalingClient::ControlLoopAsync(runtime::CancellationToken cancel) {
  // The channel is fetched once and kept, so clean-up cannot release the object under the loop.
  // Messages are handled one at a time and in order: an offer that follows a PeerGone is handled
  // after the removal is complete.
  const std::shared_ptr<P2PControlChannel> channel = Channel();
  if (channel == nullptr) co_return;
  while (!cancel.IsCancellationRequested()) {
    std::optional<P2PControlMessage> message = co_await channel->ReceiveAsync(cancel);
    // The end of the stream is an error here, not a normal exit. A plain return would leave the
    // client marked as connected with nobody reading.
    if (!message) throw EndOfStreamError(kControlStreamClosed);
    switch (message->Type) {
      case P2PControlType::PeerOffer:
        // An offer needs a peer id other than 0 and our own, a public endpoint, a token of full
        // size and a virtual address. One that lacks any of these is counted and skipped; the
        // session goes on.
        if (message->SourcePeerId != 0 && message->SourcePeerId != own_id_ && message->PublicEndPoint &&
            message->Token.size() == P2PToken::kSize && message->VirtualAddress != 0) {
          HandlePeerOffer(*message);
        } else {
          ignored_offers_.fetch_add(1, std::memory_order_relaxed);
        }
        break;
      case P2PControlType::PeerGone:
        co_await RemovePeerAsync(message->SourcePeerId);
        break;
      case P2PControlType::RelayReliable: {
        // Target 0 is accepted as meant for us; any other value must be our own id. The delivery
        // is awaited, so the next control message is read after it has finished.
        const std::shared_ptr<PeerState> entry = FindPeer(message->SourcePeerId);
        // A frame addressed to another peer never reaches a link of ours.
        if (message->Payload.empty() || entry == nullptr ||
            (message->TargetPeerId != 0 && message->TargetPeerId != own_id_)) {
          dropped_relay_frames_.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        co_await entry->StreamRelay()->DeliverAsync(message->Payload, cancel);
        break;
      }
      case P2PControlType::Error:
        // Thrown so that ObserveBackgroundAsync ends the session and passes the coordinator's text
        // to Disconnected.
        throw IoError(std::string(kRefused) + message->Error);
      default:
        break;  // Register, Registered, PunchRequest, Ping: nothing for a client
    }
  }
}

asio::awaitable<void> P2PSignalingClient::RelayDatagramLoopAsync(runtime::CancellationToken cancel) {
  const std::shared_ptr<quic::QuicConnection> connection = CoordinatorConnection();
  if (connection == nullptr) co_return;
  while (!cancel.IsCancellationRequested()) {
    quic::QuicDatagram datagram = co_await connection->ReceiveDatagramAsync(cancel);
    std::uint64_t session = 0;
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    P2PTrafficClass traffic_class{};
    ByteSpan frame;
    std::shared_ptr<PeerState> entry;
    // Stricter than the reliable path: the target must be our id, 0 is not accepted, and the
    // session must match. Whatever fails to parse, match or belong to a known peer is counted and
    // dropped without ending the loop.
    if (P2PRelayDatagramCodec::TryRead(datagram.Memory(), session, source, target, traffic_class, frame) &&
        session == session_hash_ && target == own_id_) {
      entry = FindPeer(source);
    }
    if (entry == nullptr) {
      dropped_relay_frames_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The frame is a span, so the datagram it was read from has to stay in scope until the
    // delivery has finished.
    co_await entry->DatagramRelay()->DeliverAsync(frame, cancel);
  }
}

// Each pass waits one period, pings if due, then goes through a copy of the peer table. Errors not
// caught here end the session, which is how a failing ping is noticed.
asio::awaitable<void> P2PSignalingClient::MaintenanceLoopAsync(runtime::CancellationToken cancel) {
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->HolePunchRetryInterval);
  const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(options_->DirectLinkIdleTimeout);
  std::int64_t tick = 0;
  while (!cancel.IsCancellationRequested()) {
    co_await timers_.DelayAsync(period, cancel);
    ++tick;
    // Due at ticks 3, 6, 9 and so on. tick is raised before the test, so no ping goes out straight
    // after connecting.
    if (tick % kPingEveryTicks == 0) co_await SendRelayMessageAsync(Bare(P2PControlType::Ping), cancel);
    const std::vector<std::shared_ptr<PeerState>> entries = Entries();
    for (const std::shared_ptr<PeerState>& entry : entries) {
      // With EagerTraversal every peer counts as active; otherwise application traffic within the
      // idle time is required.
      const bool active = options_->EagerTraversal || entry->HasRecentApplicationTraffic(idle);
      if (entry->HasDirect() && !options_->EagerTraversal && !active) {
        // A failing idle link must not end the session.
        std::vector<std::shared_ptr<IP2PLink>> idle_links = entry->TakeDirectLinks();
        co_await detail::DisposeLinksQuietlyAsync(std::move(idle_links));
        RaisePeerChanged(entry->Snapshot());
        continue;
      }
      if (!active) continue;
      // Asked again for each peer, because clean-up can take the puncher away while this pass is
      // suspended.
      const bool udp = HolePuncher() != nullptr;
      if (entry->NeedsDirectAttempt(udp)) StartDirectAttempt(entry);
      // Punch requests are considered at even ticks, so at most every second pass, and not for a
      // peer that may make no further attempt. Starting an attempt above has no such limit of its
      // own.
      if (!udp || tick % 2 != 0 || !entry->CanAttemptDirect(options_->MaximumHolePunchRounds, udp)) {
        continue;
      }
      co_await RequestPunchAsync(entry->NumericPeerId(), cancel);
    }
  }
}

// ---------------------------------------------------------------------------
// On-demand traversal

bool P2PSignalingClient::ShouldSendPunchRequest(std::uint64_t peer_id) {
  // Throws when there is no control channel, which is also the case after clean-up. An unknown
  // peer merely gives false.
  if (Channel() == nullptr) throw InvalidOperationError(kNotConnected);
  const std::shared_ptr<PeerState> entry = FindPeer(peer_id);
  if (entry == nullptr || !entry->CanAttemptDirect(options_->MaximumHolePunchRounds, HolePuncher() != nullptr)) {
    return false;
  }
  // Comes last because it uses up the peer's turn: a call that fails an earlier check costs
  // nothing, and a true result should be followed by the request.
  return limiter_.TryAcquire(peer_id, timers_.GetClock().TickCount64(),
                             WholeMilliseconds(options_->HolePunchRetryInterval));
}

P2PControlMessage P2PSignalingClient::PunchRequestFor(std::uint64_t peer_id) const {
  P2PControlMessage request = Bare(P2PControlType::PunchRequest);
  request.TargetPeerId = peer_id;
  return request;
}

asio::awaitable<void> P2PSignalingClient::RequestPunchAsync(std::uint64_t peer_id, runtime::CancellationToken cancel) {
  if (!ShouldSendPunchRequest(peer_id)) co_return;
  co_await SendRelayMessageAsync(PunchRequestFor(peer_id), std::move(cancel));
}

// Notes application traffic and starts a direct path if one is still possible. It does not wait
// for the result, so packets can take the relay meanwhile.
void P2PSignalingClient::RequestDirect(std::uint64_t peer_id) {
  const std::shared_ptr<PeerState> entry = FindPeer(peer_id);
  if (entry == nullptr) return;
  // Marked before any early return, so that traffic over an existing direct link also keeps that
  // link from being closed as idle.
  entry->MarkApplicationTraffic();
  // Called for every packet: a peer on direct QUIC leaves before the
  // puncher is looked up.
  if (!entry->CanAttemptDirect(options_->MaximumHolePunchRounds, /*udp=*/true)) return;
  // The first test assumed UDP to be possible; this one repeats it with the real answer for peers
  // that got past it.
  if (!entry->CanAttemptDirect(options_->MaximumHolePunchRounds, HolePuncher() != nullptr)) return;
  StartDirectAttempt(entry);
  // The checks and the limiter run here; only a request that must go out
  // becomes background work.
  if (!ShouldSendPunchRequest(peer_id)) return;
  // Runs under the client's token, as the caller has no part in the send once this returns.
  TrackBackground(SendRelayMessageAsync(PunchRequestFor(peer_id), cancel_.Token()));
}

// ---------------------------------------------------------------------------
// Clean-up and disposal

void P2PSignalingClient::UpdateNetwork(const std::function<void(Network&)>& change) {
  // Copy, change, publish: readers see the old snapshot or the new one, not a half-made state. The
  // lock keeps two writers from losing each other's change. The callback runs with it held, so it
  // must not call UpdateNetwork or TakeNetwork.
  std::lock_guard lock(net_writer_);
  auto next = std::make_unique<Network>(net_.Current());
  change(*next);
  net_.Publish(std::move(next));
}

P2PSignalingClient::Network P2PSignalingClient::TakeNetwork() {
  // Reading the snapshot and replacing it with an empty one happen under one lock, so a second
  // clean-up gets null pointers and does not close the same objects again.
  std::lock_guard lock(net_writer_);
  Network taken = net_.Current();
  net_.Publish(std::make_unique<const Network>());
  return taken;
}

// Works for a half-built network too: whatever was not reached is null and is skipped. The order
// runs from users to what they use: puncher and channel go before the connection and the endpoint
// beneath them.
asio::awaitable<void> P2PSignalingClient::CleanupNetworkAsync() {
  Network net = TakeNetwork();
  const std::shared_ptr<asio::ip::udp::socket> socket = std::move(net.Socket);
  const std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint = std::move(net.Endpoint);
  const std::shared_ptr<quic::QuicConnection> connection = std::move(net.Coordinator);
  const std::shared_ptr<P2PControlChannel> channel = std::move(net.Channel);
  const std::shared_ptr<P2PHolePuncher> puncher = std::move(net.Puncher);
  std::shared_ptr<P2PDirectPaths::TcpListener> listener = std::move(net.Listener);
  net.CoordinatorAdapter.reset();
  if (listener) co_await P2PDirectPaths::CloseListenerAsync(std::move(listener));  // never raises
  // Closes the coordinator connection at once, ahead of the awaited disposals, so that work
  // waiting on it is released early.
  if (connection) runtime::DisposeQuietly([&] { connection->CloseNow(kCoordinatorCloseCode); });
  if (puncher) co_await runtime::DisposeQuietlyAsync(puncher->DisposeAsync());
  if (channel) co_await runtime::DisposeQuietlyAsync(channel->DisposeAsync());
  if (connection) co_await runtime::DisposeQuietlyAsync(connection->DisposeAsync());
  if (endpoint) {
    co_await runtime::DisposeQuietlyAsync(endpoint->DisposeAsync());
  } else if (socket) {
    // Reached when connecting failed between opening the socket and creating the endpoint that
    // would have owned it.
    std::error_code ignored;
    socket->close(ignored);
  }
}

asio::awaitable<void> P2PSignalingClient::DisposeAsync() {
  // The first call does the work. A later one returns at once and does not wait for the first to
  // finish.
  if (disposed_.exchange(1, std::memory_order_acq_rel) != 0) co_return;
  auto self = shared_from_this();
  ended_.store(true, std::memory_order_release);  // disposal raises no Disconnected
  // Fired before anything is closed, so that errors the loops meet during clean-up are taken for
  // shutdown and not for failures.
  cancel_.Cancel();
  connected_.store(0, std::memory_order_release);
  // One time limit for the whole disposal, counted from its start.
  runtime::CancellationSource limit = timers_.CreateTimeout({}, options_->ShutdownTimeout);
  co_await CleanupNetworkAsync();
  PeerTable peers;
  {
    std::unique_lock lock(table_mutex_);
    // Closing the table and emptying it under one lock leaves no gap: an offer handled at the same
    // time is either in peers and disposed of below, or finds the table closed.
    table_closed_ = true;
    peers.swap(table_);
  }
  for (const auto& [id, entry] : peers) co_await entry->DisposeAsync();  // never raises
  // Both waits share the limit, which has been running since before clean-up: with a timeout of
  // five seconds and two spent on cleaning up, three remain for the two together.
  const bool loops_ended = co_await loops_.WaitAsync(limit.Token());
  const bool tracked_ended = co_await tracked_.WaitAsync(limit.Token());
  (void)loops_ended;  // work that does not stop in time is left behind
  (void)tracked_ended;
}

}  // namespace morvane::p2p
