/*
 * Joins a TUN device to one remote peer through a multipath session whose links are TCP
 * connections, QUIC connections or both. Create sets up the device, its addresses and routes, the
 * sockets, the session and the tunnel; RunAsync then starts the tunnel and the coroutines that
 * supply links. A listening peer accepts connections, a connecting peer dials and dials again
 * whenever a link is lost, and both hand the result to AttachAsync, which adds it to the session
 * under the remote peer's hashed id. Events go to standard output as one JSON object per line.
 */
#include "tools/morvane-tunnel-peer/tunnel_peer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/text.h"
#include "p2p/links/quic_datagram_p2p_link.h"
#include "p2p/links/tcp_p2p_link.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/protocol/p2p_tcp_protocol.h"
#include "p2p/session/p2p_multipath_session.h"
#include "p2p/tunneling/linux_tun_tunnel_device.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"
#include "platform/linux_tun_device.h"
#include "platform/process_runner.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "runtime/timer_source.h"
#include "tools/morvane-quic-bench/quic_bench_options.h"

namespace morvane::tools {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// How long one connection attempt (connect plus pairing hello or QUIC
// handshake) may take, and the pause before the next after a failure or
// after a link went away.
constexpr auto kAttemptTimeout = 10s;
constexpr auto kRetryDelay = 500ms;
// Upper bound for the background coroutines to finish at the end of RunAsync.
constexpr auto kShutdownWait = 10s;

// Runs one ip command and blocks until it ends, for at most 20 s. Arguments are passed as a list,
// with no shell in between. A non-zero exit code becomes an IoError that names the command, such
// as "ip link set dev tun0 up failed: ...".
void RunIp(const std::vector<std::string>& arguments) {
  // Looked up once per process; a failed lookup is remembered too, so every later call throws as
  // well.
  static const std::optional<std::filesystem::path> ip = platform::FindExecutable("ip");
  if (!ip) throw FileNotFoundError("The ip command is not installed.");
  platform::ProcessStartInfo start;
  start.program = *ip;
  start.arguments = arguments;
  start.time_limit = std::chrono::milliseconds(20'000);
  platform::ProcessResult result = platform::ProcessRunner::System().Run(start);
  if (result.exit_code != 0) {
    std::string command = "ip";
    for (const std::string& argument : arguments) command += " " + argument;
    throw IoError(command + " failed: " + std::string(Trim(result.standard_error)));
  }
}

// Both ends derive the pairing token of the TCP hello from the shared
// secret; the label keeps it apart from the QUIC key.
Bytes PairingToken(const std::string& secret) {
  static constexpr char kLabel[] = "morvane-tunnel-peer tcp pairing";
  Bytes input(kLabel, kLabel + sizeof kLabel);  // with its terminating zero as a separator
  input.insert(input.end(), secret.begin(), secret.end());
  Bytes token(p2p::P2PTcpProtocol::kTokenSize);
  unsigned int length = 0;
  const int ok = EVP_Digest(input.data(), input.size(), token.data(), &length, EVP_sha256(), nullptr);
  // The input holds a copy of the secret, so it is wiped before the check below can throw.
  OPENSSL_cleanse(input.data(), input.size());
  if (ok != 1 || length != token.size()) throw InvalidOperationError("SHA-256 is not available.");
  return token;
}

std::string JsonText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

template <typename EndPoint>
std::string EndPointText(const EndPoint& end_point) {
  std::ostringstream out;
  out << end_point;
  return out.str();
}

// Must be owned by a shared_ptr, since the coroutines call shared_from_this to keep the object
// alive while they are suspended. Open has to succeed before RunAsync is called.
class TunnelPeerImpl final : public TunnelPeer, public std::enable_shared_from_this<TunnelPeerImpl> {
 public:
  explicit TunnelPeerImpl(const TunnelPeerArguments& arguments)
      : arguments_(arguments),
        local_id_(p2p::P2PFrameCodec::HashIdentifier(arguments.peer_id)),
        remote_id_(p2p::P2PFrameCodec::HashIdentifier(arguments.remote_peer_id)),
        pairing_token_(PairingToken(arguments.secret)) {}

  ~TunnelPeerImpl() override {
    OPENSSL_cleanse(pairing_token_.data(), pairing_token_.size());
    // Null when datagram links were not requested or Open failed before making it.
    if (key_provider_ != nullptr) key_provider_->Dispose();
  }

  // Does the setup that can fail, outside the constructor: when a step throws, the object is
  // already complete and its destructor still wipes the token and disposes the key provider.
  void Open() {
    platform::LinuxTunDevice::Options device_options;
    device_options.name = arguments_.tun;
    device_options.offload = true;
    device_ = platform::LinuxTunDevice::Open(device_options);
    // The name is read back from the open device, as the kernel may have completed or chosen it.
    const std::string& name = device_->Name();
    RunIp({"addr", "add", arguments_.address.to_string() + "/" + std::to_string(arguments_.prefix), "dev", name});
    RunIp({"link", "set", "dev", name, "up"});
    // Runs after the link is up, because the kernel refuses a route over a device that is down.
    // The /32 reaches the peer even when its address lies outside the local prefix, and "replace"
    // accepts a route that already exists.
    RunIp({"route", "replace", arguments_.remote_address.to_string() + "/32", "dev", name});

    auto& executor = runtime::ThreadPool::Instance();
    // Only a listening peer needs an acceptor; the QUIC endpoint below is made on both sides, as
    // it accepts as well as connects.
    if (arguments_.listen && arguments_.tcp) {
      acceptor_ = std::make_unique<tcp::acceptor>(executor.Executor());
      tcp::endpoint local(arguments_.end_point_address, arguments_.end_point_port);
      acceptor_->open(local.protocol());
      // Has to precede bind; it lets a restarted peer take the port again while old connections
      // linger in TIME_WAIT.
      acceptor_->set_option(tcp::acceptor::reuse_address(true));
      acceptor_->bind(local);
      acceptor_->listen();
    }
    if (arguments_.datagram) {
      key_provider_ = MakeQuicBenchKeyProvider(arguments_.secret);
      // The connecting side binds to any address and a free port, but in the remote address's
      // family, since an IPv4 socket cannot send to an IPv6 address.
      udp::endpoint local = arguments_.listen
                                ? udp::endpoint(arguments_.end_point_address, arguments_.end_point_port)
                                : udp::endpoint(arguments_.end_point_address.is_v4() ? udp::v4() : udp::v6(), 0);
      auto socket = OpenQuicBenchSocket(local);
      endpoint_ = quic::QuicSharedUdpEndpoint::Create(
          socket, MakeQuicBenchServerOptions(key_provider_, socket->local_endpoint()), /*owns_socket=*/true);
    }

    auto options = std::make_shared<p2p::P2PConnectionOptions>();
    options->SessionId = arguments_.session;
    options->PeerId = arguments_.peer_id;
    options->Validate();
    options_ = options;
    session_ = p2p::P2PMultipathSession::Create(options_);
    auto router = std::make_shared<p2p::P2PIpv4PacketRouter>();
    // The route's target must be the same id that AttachAsync passes to AddLink, or packets for
    // the remote address would find no link.
    router->SetRoute(asio::ip::address(arguments_.remote_address), remote_id_);
    tunnel_ =
        p2p::P2PTunMultipathTunnel::Create(std::make_shared<p2p::LinuxTunTunnelDevice>(device_), session_, router);
    tunnel_->SetLocalAddress(asio::ip::address(arguments_.address));
    tunnel_->SetRespondToEchoRequests(true);
  }

  // Runs until `stop` fires, then takes everything down in order. The sockets have been open since
  // Open, so the ready line printed first can serve as the signal to start the other peer.
  asio::awaitable<void> RunAsync(runtime::CancellationToken stop) override {
    auto self = shared_from_this();
    PrintReady();
    // The handler owns this object while the session, owned by this object, holds the handler.
    // Unsubscribe at the end of RunAsync breaks that cycle; without it neither would be freed.
    auto removed = session_->LinkRemoved.Subscribe([self](std::uint64_t, const std::string& id) {
      self->Print("{\"event\":\"link-removed\",\"id\":" + JsonText(id) + "}");
    });
    tunnel_->Start(stop);
    auto tasks = std::make_shared<runtime::TaskGroup>();
    if (arguments_.listen) {
      if (acceptor_ != nullptr) tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), AcceptTcpAsync(tasks, stop));
      if (endpoint_ != nullptr) tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), AcceptQuicAsync(stop));
    } else {
      if (arguments_.tcp) tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), KeepTcpLinkAsync(stop));
      if (endpoint_ != nullptr) tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), KeepQuicLinkAsync(stop));
    }

    try {
      // 24 * 365 = 8760 hours stands for no limit. The stop token ends the wait with
      // OperationCanceledError, which is the normal way into the shutdown below.
      const std::chrono::nanoseconds forever = std::chrono::hours(24 * 365);
      co_await runtime::TimerSource::System().DelayAsync(forever, stop);
    } catch (const OperationCanceledError&) {
    }

    // Shutdown goes from the top down: no new TCP connections, then the tunnel, then the session
    // it runs over, then the endpoint that carries the QUIC links. The background coroutines are
    // waited for last, when the stop token and these steps have ended what they were waiting on.
    if (acceptor_ != nullptr) {
      std::error_code ignored;
      acceptor_->close(ignored);
    }
    co_await tunnel_->DisposeAsync();
    co_await session_->DisposeAsync();
    if (endpoint_ != nullptr) co_await endpoint_->DisposeAsync();
    co_await tasks->WaitAsync(kShutdownWait);
    session_->LinkRemoved.Unsubscribe(removed);
  }

  // Can run while traffic flows, as main calls it from a signal handler on the pool. The figures
  // are read one after another, so the total may differ from the sum of the reasons by packets
  // dropped in between.
  void PrintCounters() override {
    std::string line = "{\"event\":\"counters\",\"dropped\":" + std::to_string(tunnel_->DroppedPackets()) +
                       ",\"links\":" + std::to_string(session_->LinkCount()) +
                       ",\"rejected_frames\":" + std::to_string(session_->RejectedFrames()) + ",\"reasons\":{";
    for (std::size_t i = 0; i < p2p::kP2PTunDropReasonCount; ++i) {
      const auto reason = static_cast<p2p::P2PTunDropReason>(i);
      if (i != 0) line += ",";
      line += JsonText(p2p::P2PTunDropReasonName(reason)) + ":" + std::to_string(tunnel_->DroppedPackets(reason));
    }
    Print(line + "}}");
  }

 private:
  void Print(const std::string& line) {
    // Coroutines on different strands and the signal handler print at the same time; the lock
    // keeps each line whole.
    std::lock_guard lock(print_mutex_);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void PrintReady() {
    std::string line = "{\"event\":\"ready\",\"tun\":" + JsonText(device_->Name());
    // A key appears only for a socket that exists, and shows the port really bound, which matters
    // when port 0 was asked for.
    if (acceptor_ != nullptr) line += ",\"tcp\":" + JsonText(EndPointText(acceptor_->local_endpoint()));
    if (endpoint_ != nullptr) line += ",\"udp\":" + JsonText(EndPointText(endpoint_->LocalEndPoint()));
    Print(line + "}");
  }

  // Attaches the link to the session, or disposes it when the session
  // refuses it. True when attached.
  asio::awaitable<bool> AttachAsync(std::shared_ptr<p2p::IP2PLink> link, const char* kind) {
    // Carries the outcome out of the catch handler, where co_await is not allowed, so that the
    // refused link can be disposed below.
    bool attached = false;
    try {
      session_->AddLink(remote_id_, link);
      attached = true;
    } catch (const std::exception& error) {
      Print("{\"event\":\"link-refused\",\"kind\":\"" + std::string(kind) + "\",\"error\":" + JsonText(error.what()) +
            "}");
    }
    if (!attached) {
      co_await link->DisposeAsync();
      co_return false;
    }
    Print("{\"event\":\"link-added\",\"kind\":\"" + std::string(kind) + "\",\"id\":" + JsonText(link->Id()) + "}");
    co_return true;
  }

  // Sends our hello, reads and checks the peer's, and makes the link.
  asio::awaitable<std::shared_ptr<p2p::TcpP2PLink>> PairAsync(std::unique_ptr<tcp::socket> socket,
                                                              runtime::CancellationToken cancel) {
    std::array<std::uint8_t, p2p::P2PTcpProtocol::kDirectHelloSize> mine{};
    std::array<std::uint8_t, p2p::P2PTcpProtocol::kDirectHelloSize> theirs{};
    p2p::P2PTcpProtocol::WriteDirectHello(mine, local_id_, remote_id_, pairing_token_);
    // Both ends send first and read second, so neither waits for the other to begin.
    co_await asio::async_write(*socket, asio::buffer(mine), runtime::WithCancellation(cancel));
    co_await asio::async_read(*socket, asio::buffer(theirs), runtime::WithCancellation(cancel));
    // The ids are swapped against our own hello: the peer wrote its id first and ours second. A
    // mismatch throws, and the socket closes with its unique_ptr.
    if (!p2p::P2PTcpProtocol::ValidateDirectHello(theirs, remote_id_, local_id_, pairing_token_)) {
      throw InvalidDataError("The peer's TCP hello does not match this session's peer and secret.");
    }
    co_return p2p::TcpP2PLink::Create(std::move(socket), options_->MaximumFrameSize);
  }

  asio::awaitable<void> PairAndAttachAsync(std::unique_ptr<tcp::socket> socket, runtime::CancellationToken stop) {
    auto self = shared_from_this();
    std::shared_ptr<p2p::TcpP2PLink> link;
    try {
      // Ends on `stop` or after 10 s, whichever comes first, so a client that connects and stays
      // silent does not hold its socket for long.
      runtime::CancellationSource limit = runtime::TimerSource::System().CreateTimeout({stop}, kAttemptTimeout);
      link = co_await PairAsync(std::move(socket), limit.Token());
    } catch (const std::exception& error) {
      Print("{\"event\":\"link-failed\",\"kind\":\"tcp\",\"error\":" + JsonText(error.what()) + "}");
    }
    if (link != nullptr) co_await AttachAsync(link, "tcp");
  }

  // Accepts until `stop` fires or the acceptor closes. Pairing runs as a task of its own, so one
  // slow hello does not hold up the next connection.
  asio::awaitable<void> AcceptTcpAsync(std::shared_ptr<runtime::TaskGroup> tasks, runtime::CancellationToken stop) {
    auto self = shared_from_this();
    while (!stop.IsCancellationRequested()) {
      auto socket = std::make_unique<tcp::socket>(runtime::ThreadPool::Instance().Executor());
      bool accepted = false;
      try {
        co_await acceptor_->async_accept(*socket, runtime::WithCancellation(stop));
        accepted = true;
      } catch (const std::exception&) {
        // Other errors, such as running out of file descriptors, may pass, so the loop pauses and
        // goes on.
        if (stop.IsCancellationRequested() || !acceptor_->is_open()) co_return;
      }
      if (accepted) {
        tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), PairAndAttachAsync(std::move(socket), stop));
      } else {
        const std::chrono::nanoseconds pause = kRetryDelay;
        // This pause takes no stop token; it can delay the end of the loop by up to 500 ms, until
        // the loop condition sees the stop.
        co_await runtime::TimerSource::System().DelayAsync(pause, {});
      }
    }
  }

  asio::awaitable<void> AcceptQuicAsync(runtime::CancellationToken stop) {
    auto self = shared_from_this();
    while (true) {
      std::shared_ptr<quic::QuicConnection> connection;
      try {
        connection = co_await endpoint_->AcceptAsync(stop);
      } catch (const std::exception&) {
        co_return;  // stopped, or the endpoint is gone
      }
      // No hello is exchanged as on TCP: the QUIC side relies on the pre-shared key that both
      // peers make from the same secret.
      auto link = p2p::QuicDatagramP2PLink::Create(connection, p2p::P2PTransportKind::Quic, /*owns_connection=*/true);
      co_await AttachAsync(link, "quic");
    }
  }

  // Holds one attached link until it closes, then waits kRetryDelay; false
  // once `stop` fired.
  asio::awaitable<bool> HoldAsync(std::shared_ptr<p2p::IP2PLink> link, runtime::CancellationToken stop) {
    // A null link means the attempt failed. Like a refused link, it skips the wait and goes
    // straight to the pause, so failures cannot turn the caller's loop into a busy one.
    if (link != nullptr && co_await AttachAsync(link, link->IsReliable() ? "tcp" : "quic")) {
      try {
        // Throws when `stop` fires and perhaps when the link fails; the check after the block
        // tells the two apart.
        co_await link->Closed().WaitAsync(stop);
      } catch (const std::exception&) {
      }
    }
    if (stop.IsCancellationRequested()) co_return false;
    try {
      const std::chrono::nanoseconds pause = kRetryDelay;
      co_await runtime::TimerSource::System().DelayAsync(pause, stop);
    } catch (const OperationCanceledError&) {
      co_return false;
    }
    co_return true;
  }

  // Dials, pairs and holds one TCP link at a time, starting over after every loss or failure until
  // HoldAsync reports the stop.
  asio::awaitable<void> KeepTcpLinkAsync(runtime::CancellationToken stop) {
    auto self = shared_from_this();
    const tcp::endpoint remote(arguments_.end_point_address, arguments_.end_point_port);
    do {
      std::shared_ptr<p2p::IP2PLink> link;
      try {
        // One limit covers connect and hello together: if connecting takes 7 s, 3 s remain for the
        // hello. Each round gets a new one.
        runtime::CancellationSource limit = runtime::TimerSource::System().CreateTimeout({stop}, kAttemptTimeout);
        auto socket = std::make_unique<tcp::socket>(runtime::ThreadPool::Instance().Executor());
        co_await socket->async_connect(remote, runtime::WithCancellation(limit.Token()));
        link = co_await PairAsync(std::move(socket), limit.Token());
      } catch (const std::exception&) {
        // Refused (the peer is not listening yet), timed out or a bad hello:
        // try again.
      }
      if (!co_await HoldAsync(link, stop)) co_return;
    } while (true);
  }

  // The QUIC counterpart of KeepTcpLinkAsync. All attempts share one option set and go out through
  // the same endpoint and UDP socket, so the local port stays the same across reconnects.
  asio::awaitable<void> KeepQuicLinkAsync(runtime::CancellationToken stop) {
    auto self = shared_from_this();
    const udp::endpoint remote(arguments_.end_point_address, arguments_.end_point_port);
    auto client_options = MakeQuicBenchClientOptions(key_provider_, remote);
    do {
      std::shared_ptr<p2p::IP2PLink> link;
      try {
        runtime::CancellationSource limit = runtime::TimerSource::System().CreateTimeout({stop}, kAttemptTimeout);
        std::shared_ptr<quic::QuicConnection> connection =
            co_await endpoint_->ConnectAsync(client_options, limit.Token());
        link = p2p::QuicDatagramP2PLink::Create(connection, p2p::P2PTransportKind::Quic, /*owns_connection=*/true);
      } catch (const std::exception&) {
      }
      if (!co_await HoldAsync(link, stop)) co_return;
    } while (true);
  }

  const TunnelPeerArguments arguments_;
  // Hashes of the two peer names. The other peer computes the same pair with the roles exchanged,
  // which is what lets the hello check work.
  const std::uint64_t local_id_;
  const std::uint64_t remote_id_;
  // Kept until the destructor because every new TCP connection is paired afresh.
  Bytes pairing_token_;
  std::shared_ptr<const p2p::P2PConnectionOptions> options_;
  std::shared_ptr<platform::LinuxTunDevice> device_;
  std::shared_ptr<p2p::P2PMultipathSession> session_;
  std::shared_ptr<p2p::P2PTunMultipathTunnel> tunnel_;
  // Null on a connecting peer or without TCP; RunAsync decides by this which coroutines to start
  // and what to close.
  std::unique_ptr<tcp::acceptor> acceptor_;
  // Shared by the endpoint's options and the client options, so it is disposed only in the
  // destructor, after RunAsync has released its connections.
  std::shared_ptr<quic::PreSharedKeyProvider> key_provider_;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint_;
  std::mutex print_mutex_;
};

}  // namespace

// Returns a peer that is fully set up but not yet moving packets. If Open throws, the shared_ptr
// destroys the half-open peer and the caller gets the exception.
std::shared_ptr<TunnelPeer> TunnelPeer::Create(const TunnelPeerArguments& arguments) {
  auto peer = std::make_shared<TunnelPeerImpl>(arguments);
  peer->Open();
  return peer;
}

}  // namespace morvane::tools
