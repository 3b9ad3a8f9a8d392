// morvane-p2p-node: one peer-to-peer node and one tunnel over a Linux TUN
// device, for the namespace lab and benchmarks (not a client feature).
//
//   morvane-p2p-node --coordinator HOST:PORT --secret TEXT --session ID --peer-id ID --tun NAME
//                    [--punch-rounds N] [--punch-retry-ms MS] [--punch-timeout-ms MS]
//
// Once registered the device gets the virtual address and prefix length the
// coordinator assigned, and every offered peer's virtual address is routed
// to it (a host route in the kernel and in the tunnel's router). Standard
// output carries one JSON object per line: "connected", "reconnecting",
// "traversal" (each traversal event), "peer" (each peer change), "refused"
// (each refused offer) and "snapshot" (the peer list, on SIGUSR1). SIGINT or SIGTERM disposes the
// node and ends the program with status 0.
//
// Inbound packets pass the client's ingress guard under a policy without
// gateway networks or remote routes: a peer's packet enters only with that
// peer's own virtual address as its source and ours as its destination.
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/devices/client_subnet_packet_translator.h"
#include "client/devices/vpn_ingress_guard.h"
#include "common/command_line.h"
#include "common/errors.h"
#include "json/json_writer.h"
#include "p2p/node/p2p_node.h"
#include "p2p/tunneling/linux_tun_tunnel_device.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "platform/linux_link.h"
#include "platform/linux_tun_device.h"
#include "platform/process_runner.h"
#include "platform/socket_options.h"
#include "policy/network_policy.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"

namespace {

using morvane::json::JsonStyle;
using morvane::json::JsonWriter;
namespace p2p = morvane::p2p;
namespace platform = morvane::platform;
namespace runtime = morvane::runtime;

// A wrong command line ends with 2 and a failure while running with 1, so a calling script can
// tell the two apart.
constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

constexpr char kUsage[] =
    "usage: morvane-p2p-node --coordinator HOST:PORT --secret TEXT --session ID --peer-id ID --tun NAME\n"
    "  --coordinator  the coordinator's UDP and TCP end point (a name is resolved at every attempt)\n"
    "  --secret       the shared secret of the deployment\n"
    "  --session      the session (group) to join\n"
    "  --peer-id      this node's identifier\n"
    "  --tun          the TUN interface to create or attach to\n"
    "  --punch-rounds      failed direct attempts before giving up (default 5)\n"
    "  --punch-retry-ms    time between direct attempts (default 5000)\n"
    "  --punch-timeout-ms  time one UDP or TCP punch may take (defaults 10000 and 6000)\n";

// A type of its own lets main answer a wrong command line with the message and the usage text,
// while other errors get the message alone.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An empty string means that the option was not given, which works because the parser refuses
// empty values. An unset optional leaves the node's own default in force.
struct Arguments {
  std::string host;
  unsigned short port = 0;
  std::string secret;
  std::string session;
  std::string peer_id;
  std::string tun;
  std::optional<std::int32_t> punch_rounds;
  std::optional<std::chrono::milliseconds> punch_retry;
  std::optional<std::chrono::milliseconds> punch_timeout;
};

// A whole number from `low` to `high`.
std::int32_t ParseNumber(const std::string& name, const std::string& text, std::int32_t low, std::int32_t high) {
  std::size_t used = 0;
  // Starts just below the range, so text that stoll cannot read fails the range check below
  // without a flag of its own. The LL keeps the subtraction from overflowing even for the smallest
  // low.
  long long value = low - 1LL;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
  }
  // stoll stops at the first character that does not fit, so the whole text must have been used:
  // "250x" uses 3 of 4 characters and is refused.
  if (used != text.size() || value < low || value > high) {
    throw UsageError(name + " needs a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<std::int32_t>(value);
}

Arguments ParseArguments(const std::vector<std::string>& list) {
  Arguments arguments;
  std::string coordinator;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Options come strictly in pairs of name and value. The word after a name is its value even if
    // it starts with dashes, and an option given twice keeps the last value. A last word without a
    // partner is reported as lacking a value, even if the name is unknown.
    const std::string& name = list[i];
    if (i + 1 >= list.size()) throw UsageError(name + " needs a value");
    const std::string& value = list[++i];
    if (value.empty()) throw UsageError(name + " must not be empty");
    if (name == "--coordinator") {
      coordinator = value;
    } else if (name == "--secret") {
      arguments.secret = value;
    } else if (name == "--session") {
      arguments.session = value;
    } else if (name == "--peer-id") {
      arguments.peer_id = value;
    } else if (name == "--tun") {
      // Linux keeps interface names in 16 bytes, including the closing zero.
      if (value.size() > 15) throw UsageError("--tun names at most 15 bytes");
      arguments.tun = value;
    } else if (name == "--punch-rounds") {
      arguments.punch_rounds = ParseNumber(name, value, 1, 100);
    } else if (name == "--punch-retry-ms") {
      arguments.punch_retry = std::chrono::milliseconds(ParseNumber(name, value, 100, 300000));
    } else if (name == "--punch-timeout-ms") {
      arguments.punch_timeout = std::chrono::milliseconds(ParseNumber(name, value, 200, 120000));
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  if (coordinator.empty()) throw UsageError("--coordinator is required");
  if (arguments.secret.empty()) throw UsageError("--secret is required");
  if (arguments.session.empty()) throw UsageError("--session is required");
  if (arguments.peer_id.empty()) throw UsageError("--peer-id is required");
  if (arguments.tun.empty()) throw UsageError("--tun is required");
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000", and the brackets are then taken off. The host stays text here
  // and is resolved later.
  const std::size_t colon = coordinator.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError("--coordinator needs HOST:PORT");
  std::string host = coordinator.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t used = 0;
  int port = -1;
  try {
    port = std::stoi(coordinator.substr(colon + 1), &used);
  } catch (const std::exception&) {
  }
  // Trailing characters are refused, as in "80x", where 2 of 3 are used. With nothing after the
  // colon both lengths are 0, and it is the starting value of -1 that fails.
  if (used != coordinator.size() - colon - 1 || port <= 0 || port > 65535) {
    throw UsageError("--coordinator needs HOST:PORT");
  }
  arguments.host = host;
  arguments.port = static_cast<unsigned short>(port);
  return arguments;
}

// One line per object on standard output, whole lines only.
class Output {
 public:
  // The lock spans text, newline and flush, so events raised on different threads cannot mix
  // within a line. Flushing each time lets a reader at the other end of a pipe see the event at
  // once, not when the buffer fills.
  void Line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The key is written even without an end point, with null as its value, so a reader finds the same
// keys in every object.
void OptionalEndPoint(JsonWriter& json, const char* key, const std::optional<p2p::IpEndPoint>& end_point) {
  json.Key(key);
  if (end_point) {
    json.String(p2p::FormatEndPoint(*end_point));
  } else {
    json.Null();
  }
}

// Writes a bare object without an event name, because it serves both as the value under "peer" in
// a single line and as an element of the snapshot's array. The caller must have written the key or
// opened the array first.
void WritePeer(JsonWriter& json, const p2p::DiscoveredPeer& peer) {
  json.BeginObject();
  json.Key("peerId");
  json.String(peer.PeerId);
  json.Key("numericPeerId");
  json.Uint(peer.NumericPeerId);
  json.Key("virtualAddress");
  json.String(peer.VirtualAddress.ToString());
  OptionalEndPoint(json, "publicEndPoint", peer.PublicEndPoint);
  OptionalEndPoint(json, "privateEndPoint", peer.PrivateEndPoint);
  OptionalEndPoint(json, "tcpPublicEndPoint", peer.TcpPublicEndPoint);
  OptionalEndPoint(json, "tcpPrivateEndPoint", peer.TcpPrivateEndPoint);
  json.Key("directConnected");
  json.Bool(peer.DirectConnected);
  json.Key("directTransport");
  json.String(p2p::P2PTransportKindName(peer.DirectTransport));
  OptionalEndPoint(json, "directLocalEndPoint", peer.DirectLocalEndPoint);
  OptionalEndPoint(json, "directRemoteEndPoint", peer.DirectRemoteEndPoint);
  json.EndObject();
}

std::string PeerLine(const p2p::DiscoveredPeer& peer) {
  JsonWriter json(JsonStyle::kCompact);
  json.BeginObject();
  json.Key("event");
  json.String("peer");
  json.Key("peer");
  WritePeer(json, peer);
  json.EndObject();
  return json.Take();
}

std::string TraversalLine(const p2p::P2PTraversalEvent& event) {
  JsonWriter json(JsonStyle::kCompact);
  json.BeginObject();
  json.Key("event");
  json.String("traversal");
  json.Key("kind");
  json.String(p2p::P2PTraversalEventKindName(event.Kind));
  json.Key("peerId");
  json.String(event.PeerId);
  json.Key("numericPeerId");
  json.Uint(event.NumericPeerId);
  json.Key("transport");
  json.String(p2p::P2PTransportKindName(event.Transport));
  json.Key("attempt");
  json.Int(event.AttemptNumber);
  OptionalEndPoint(json, "remoteEndPoint", event.RemoteEndPoint);
  json.Key("retryDelayMs");
  if (event.RetryDelay) {
    // Anything finer than a millisecond is cut off, not rounded.
    json.Int(std::chrono::duration_cast<std::chrono::milliseconds>(*event.RetryDelay).count());
  } else {
    json.Null();
  }
  json.Key("detail");
  if (event.Detail) {
    json.String(*event.Detail);
  } else {
    json.Null();
  }
  json.EndObject();
  return json.Take();
}

std::string ErrorText(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so it is caught first and gives an empty text.
  // Otherwise rethrowing is the only standard way to get at the exception behind the pointer.
  if (error == nullptr) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The virtual address of every peer offered so far, for the inbound filter.
class PeerAddresses {
 public:
  // A later address for the same peer replaces the earlier one, and no entry is ever removed, so a
  // peer that has left keeps its address here. The peer handlers write while the inbound filter
  // reads, hence the lock in both methods.
  void Set(std::uint64_t peer_id, morvane::Ipv4Address address) {
    std::lock_guard lock(mutex_);
    addresses_[peer_id] = address;
  }
  // Returns a copy, so the caller holds nothing that points into the map once the lock is
  // released.
  std::optional<morvane::Ipv4Address> Find(std::uint64_t peer_id) const {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(peer_id);
    if (it == addresses_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, morvane::Ipv4Address> addresses_;
};

// Runs `ip` commands one after another on a thread of its own, so that
// routes are added in the order the peers came and no pool thread waits
// for a child process.
class IpCommands {
 public:
  IpCommands() : program_(platform::FindExecutable("ip")), thread_([this] { Run(); }) {}
  // Waits for the queue to empty, not just for the running command: the worker returns only when
  // no job is left. With a limit of 10 seconds for each command, a long queue can hold up the end
  // of the program.
  ~IpCommands() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that the worker cannot check the flag, miss the change and then go
      // to sleep after the notification has passed.
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool Available() const { return program_.has_value(); }
  // Returns at once and gives no result; a command that fails is only reported on standard error.
  // Jobs run one at a time in the order posted, which callers rely on when one command builds on
  // the one before.
  void Post(std::vector<std::string> arguments) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(arguments));
    changed_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::vector<std::string> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Woken with an empty queue means stopping. If jobs are still queued, they are run first,
        // and the flag is seen again on the next round.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!program_) continue;
      // From here on the lock is free, so Post never waits for a child process. The catch below
      // keeps a failed launch from ending the thread and, with it, the program.
      platform::ProcessStartInfo start;
      start.program = *program_;
      start.arguments = job;
      start.time_limit = std::chrono::seconds(10);
      try {
        const platform::ProcessResult result = platform::ProcessRunner::System().Run(start);
        if (result.exit_code != 0) {
          std::string command = "ip";
          for (const auto& part : job) command += " " + part;
          std::fprintf(stderr, "morvane-p2p-node: %s: %s", command.c_str(), result.standard_error.c_str());
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "morvane-p2p-node: ip: %s\n", error.what());
      }
    }
  }

  const std::optional<std::filesystem::path> program_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::string>> jobs_;
  bool stopping_ = false;
  // Must stay the last member: members are built in the order they are declared, and the thread
  // starts at once and uses the mutex, the queue and the flag above.
  std::thread thread_;
};

// Opens the device, hooks up all handlers, starts the node and then blocks until a signal asks it
// to stop. The handlers refer to the output and the command queue by reference; both are declared
// first, so they are destroyed last, after this function's own hold on the node is gone.
int RunNode(const Arguments& arguments) {
  Output output;
  IpCommands ip;
  if (!ip.Available()) throw std::runtime_error("the ip program was not found");

  platform::LinuxTunDevice::Options tun_options;
  tun_options.name = arguments.tun;
  // Large TCP (and UDP) reads and joined writes: fewer system calls per packet.
  tun_options.offload = true;
  auto tun = platform::LinuxTunDevice::Open(tun_options);
  const std::string tun_name = tun->Name();
  platform::SetLinkUp(tun_name, true);

  auto options = std::make_shared<p2p::P2PConnectionOptions>();
  options->SessionId = arguments.session;
  options->PeerId = arguments.peer_id;
  if (arguments.punch_rounds) options->MaximumHolePunchRounds = *arguments.punch_rounds;
  if (arguments.punch_retry) options->HolePunchRetryInterval = *arguments.punch_retry;
  // One option sets both limits, so the separate defaults for UDP and TCP give way to a single
  // value.
  if (arguments.punch_timeout) {
    options->UdpPunchTimeout = *arguments.punch_timeout;
    options->TcpPunchTimeout = *arguments.punch_timeout;
  }
  auto router = std::make_shared<p2p::P2PIpv4PacketRouter>();

  // Each peer's virtual address goes to the tunnel, in the router and in
  // the kernel; a peer that leaves is seen as the next offer replacing it.
  auto addresses = std::make_shared<PeerAddresses>();
  // Runs for each peer change and again for all known peers after a registration. Repeating it is
  // harmless: the map entry is overwritten, and "route replace" works whether or not the route
  // exists. A peer without an address yet is skipped, as there is nothing to route.
  auto route_peer = [&ip, router, tun_name, addresses](const p2p::DiscoveredPeer& peer) {
    if (peer.VirtualAddress.IsAny()) return;
    addresses->Set(peer.NumericPeerId, peer.VirtualAddress);
    const auto address = asio::ip::address_v4(peer.VirtualAddress.Value());
    router->SetRoute(address, peer.NumericPeerId);
    ip.Post(platform::ArgumentList("route", "replace", address.to_string() + "/32", "dev", tun_name));
  };
  auto on_peer = [&output, route_peer](const p2p::DiscoveredPeer& peer) {
    output.Line(PeerLine(peer));
    route_peer(peer);
  };
  p2p::P2PNodeEnvironment environment;
  // A refused offer (an address no peer may have, or a full table) never
  // reaches on_peer, so it gets no route; it is reported on a line of its own.
  auto on_refused = [&output](const std::string& detail) {
    JsonWriter json(JsonStyle::kCompact);
    json.BeginObject();
    json.Key("event");
    json.String("refused");
    json.Key("detail");
    json.String(detail);
    json.EndObject();
    output.Line(json.Take());
  };
  // Subscribing inside the factory puts the handlers in place before the node gets hold of the
  // client, so no offer can slip by in between. It also covers each client made here, not just the
  // first.
  environment.ClientFactory = [on_peer, on_refused](std::shared_ptr<p2p::P2PConnectionOptions> client_options,
                                                    std::shared_ptr<morvane::quic::IQuicKeyProvider> keys) {
    auto client =
        p2p::P2PNode::CreateSignalingClient(std::move(client_options), std::move(keys), runtime::TimerSource::System());
    client->Client()->PeerChanged.Subscribe(on_peer);
    client->Client()->OfferRefused.Subscribe(on_refused);
    return client;
  };
  auto node = p2p::P2PNode::Create(options, std::move(environment));
  auto tunnel = node->CreateTunTunnel(std::make_shared<p2p::LinuxTunTunnelDevice>(tun), router);

  // The client's inbound rule; the policy routes nothing through any peer
  // and exposes no gateway network.
  auto guard = std::make_shared<morvane::client::VpnIngressGuard>(
      std::make_shared<morvane::client::ClientSubnetPacketTranslator>());
  auto policy = std::make_shared<const morvane::policy::NetworkPolicy>();
  guard->SetRoutes(*policy);
  // The filter is kept by the tunnel, which the node created. A strong pointer in it could close a
  // circle in which neither is ever freed.
  std::weak_ptr<p2p::P2PNode> weak_filter_node = node;
  tunnel->SetInboundFilter(
      [guard, policy, addresses, weak_filter_node](morvane::ByteSpan packet, std::uint64_t peer_id) {
        const auto self = weak_filter_node.lock();
        const auto client = self ? self->SignalingClient() : nullptr;
        // Until the node is registered it has no virtual address to compare the destination with,
        // so every inbound packet is dropped.
        if (!client || client->VirtualAddress() == 0) return false;
        return guard->Allows(packet, peer_id, addresses->Find(peer_id), morvane::Ipv4Address(client->VirtualAddress()),
                             *policy);
      });

  std::weak_ptr<p2p::P2PNode> weak_node = node;
  std::weak_ptr<p2p::P2PTunMultipathTunnel> weak_tunnel = tunnel;
  // Runs on each registration, not just the first, and so sets up the device from scratch every
  // time. The order counts: old addresses go, the new one is added, and the peer routes follow.
  // The command queue keeps that order.
  node->Connected.Subscribe([&output, &ip, weak_node, weak_tunnel, tun_name, route_peer] {
    auto self = weak_node.lock();
    if (!self) return;
    auto client = self->SignalingClient();
    if (!client) return;
    const auto address = asio::ip::address_v4(client->VirtualAddress());
    const int prefix = client->VirtualPrefixLength();
    if (auto t = weak_tunnel.lock()) t->SetLocalAddress(asio::ip::address(address));
    // A new registration may assign a different address, and without the flush the old one would
    // stay on the device beside it.
    ip.Post(platform::ArgumentList("address", "flush", "dev", tun_name));
    ip.Post(
        platform::ArgumentList("address", "add", address.to_string() + "/" + std::to_string(prefix), "dev", tun_name));
    // Taking the device's last address away takes its routes with it, also
    // those of peers the new coordinator offered before this handler ran.
    for (const p2p::DiscoveredPeer& peer : self->Peers()) route_peer(peer);
    JsonWriter json(JsonStyle::kCompact);
    json.BeginObject();
    json.Key("event");
    json.String("connected");
    json.Key("virtualAddress");
    json.String(address.to_string());
    json.Key("prefixLength");
    json.Int(prefix);
    json.EndObject();
    output.Line(json.Take());
  });
  node->Reconnecting.Subscribe([&output](const std::exception_ptr& error) {
    JsonWriter json(JsonStyle::kCompact);
    json.BeginObject();
    json.Key("event");
    json.String("reconnecting");
    json.Key("error");
    json.String(ErrorText(error));
    json.EndObject();
    output.Line(json.Take());
  });
  node->TraversalStateChanged.Subscribe(
      [&output](const p2p::P2PTraversalEvent& event) { output.Line(TraversalLine(event)); });
  // Started only now, with the inbound filter and the node's handlers in place, so no packet is
  // read before there is a rule for it.
  tunnel->Start();

  const std::string host = arguments.host;
  const unsigned short port = arguments.port;
  // Turns the coordinator's name into an end point. A literal address is used as it is, without a
  // lookup; for a name, the first result is taken, and an empty list gives no end point. Host and
  // port are captured by value, so the resolver does not depend on the arguments.
  p2p::P2PNode::Resolver resolver =
      [host, port](runtime::CancellationToken token) -> asio::awaitable<std::optional<p2p::IpEndPoint>> {
    std::error_code error;
    const asio::ip::address literal = asio::ip::make_address(host, error);
    if (!error) co_return p2p::IpEndPoint(literal, port);
    asio::ip::udp::resolver names(runtime::ThreadPool::Instance().Executor());
    const auto results = co_await names.async_resolve(host, std::to_string(port), runtime::WithCancellation(token));
    if (results.empty()) co_return std::nullopt;
    co_return results.begin()->endpoint();
  };

  runtime::OneShot<void> stop;
  asio::signal_set stops(runtime::ThreadPool::Instance().Executor(), SIGINT, SIGTERM);
  stops.async_wait([&stop](const std::error_code& error, int) {
    // Cancelling the wait during shutdown also calls this handler, but with an error, and must not
    // count as a signal.
    if (!error) stop.TrySetResult();
  });
  asio::signal_set snapshots(runtime::ThreadPool::Instance().Executor(), SIGUSR1);
  // A signal wait serves one signal, so the handler sets the next wait itself, which is why it
  // needs a name. A cancelled wait arrives with an error and returns before that, which ends the
  // chain.
  std::function<void(const std::error_code&, int)> on_snapshot = [&](const std::error_code& error, int) {
    if (error) return;
    JsonWriter json(JsonStyle::kCompact);
    json.BeginObject();
    json.Key("event");
    json.String("snapshot");
    json.Key("peers");
    json.BeginArray();
    for (const auto& peer : node->Peers()) WritePeer(json, peer);
    json.EndArray();
    json.EndObject();
    output.Line(json.Take());
    snapshots.async_wait(on_snapshot);
  };
  snapshots.async_wait(on_snapshot);

  // The loop runs until the node is disposed; a first registration that
  // never comes is no reason to stop.
  runtime::CancellationSource starting;
  asio::co_spawn(
      runtime::ThreadPool::Instance().Executor(),
      [](std::shared_ptr<p2p::P2PNode> node, p2p::P2PNode::Resolver resolver, std::string secret,
         runtime::CancellationToken token) -> asio::awaitable<void> {
        try {
          const std::optional<p2p::IpEndPoint> local;
          co_await node->StartCoreAsync(std::move(resolver),
                                        morvane::quic::PreSharedKeyProvider::FromSharedSecret(secret), local, token);
        } catch (const std::exception&) {
        }
      }(node, resolver, arguments.secret, starting.Token()),
      asio::detached);

  // Blocks the main thread until the signal handler, which runs on the pool, sets the result. It
  // is the same wait whether or not the node ever registers.
  runtime::RunSync(stop.WaitAsync());
  std::error_code ignored;
  stops.cancel(ignored);
  snapshots.cancel(ignored);
  // Asks a start that is still under way to give up before the node is disposed. Disposal is
  // waited for, so it has finished before the locals above are destroyed.
  starting.Cancel();
  runtime::RunSync(node->DisposeAsync());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  morvane::platform::RaiseOpenFileLimit();
  // The copy must come before the hiding, which changes the text in argv; afterwards the secret
  // could no longer be read from there.
  std::vector<std::string> list(argv + 1, argv + argc);
  // The secret leaves the visible command line as soon as it is read.
  morvane::HideOptionValues(argc, argv, "--secret");
  // Looked at before parsing, which would refuse a lone word as an option without a value.
  if (list.size() == 1 && (list[0] == "--help" || list[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Arguments arguments;
  try {
    arguments = ParseArguments(list);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "morvane-p2p-node: %s\n%s", error.what(), kUsage);
    return kUsageExitCode;
  }
  try {
    return RunNode(arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvane-p2p-node: %s\n", error.what());
    return kFailureExitCode;
  }
}
