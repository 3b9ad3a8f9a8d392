/*
 * Builds what a QUIC endpoint is put together from: a key provider, a bound UDP socket and
 * validated option sets. Both option builders run ApplyCommon first, so server and client agree on
 * payload size, queue capacities and time-outs, then add their own fields. The socket is opened
 * separately and first, because the server options take the end point it is bound to.
 */
#include "tools/morvane-quic-bench/quic_bench_options.h"

#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "common/secret_bytes.h"
#include "runtime/thread_pool.h"

namespace morvane::tools {
namespace {

using namespace std::chrono_literals;

constexpr int kSocketBufferSize = 8 * 1024 * 1024;
// The worker's link limit per peer; the endpoint admits 1024 connections per link.
constexpr int kMaxLinksPerPeer = 6;

void ApplyCommon(quic::QuicEndpointOptions& options, std::shared_ptr<quic::PreSharedKeyProvider> key_provider) {
  options.KeyProvider = std::move(key_provider);
  options.MaxUdpPayloadSize = 1400;
  options.ConnectionQueueCapacity = 2048;
  options.PacketReceiveQueueCapacity = 8192;
  options.StreamAcceptQueueCapacity = 64;
  options.DatagramQueueCapacity = 8192;
  options.IdleTimeout = 120s;
  // Eight intervals of 15 s fit into the 120 s idle time-out, so a quiet connection survives a few
  // lost keep-alives.
  options.KeepAliveInterval = 15s;
  // The worker's shutdown time-out of the peer-to-peer layer.
  options.ShutdownTimeout = 8s;
}

}  // namespace

std::shared_ptr<quic::PreSharedKeyProvider> MakeQuicBenchKeyProvider(std::string_view secret) {
  return quic::PreSharedKeyProvider::FromSharedSecret(secret);
}

std::shared_ptr<quic::QuicServerOptions> MakeQuicBenchServerOptions(
    std::shared_ptr<quic::PreSharedKeyProvider> key_provider, const asio::ip::udp::endpoint& bound) {
  auto options = std::make_shared<quic::QuicServerOptions>();
  ApplyCommon(*options, std::move(key_provider));
  options->ListenEndPoint = bound;
  // 6 * 1024 = 6144 wins over the floor of 64, which would only count with a link limit of 0.
  options->MaxConnections = std::max(64, kMaxLinksPerPeer * 1024);
  options->MaxPendingHandshakes = 256;
  options->Validate();
  return options;
}

std::shared_ptr<quic::QuicClientOptions> MakeQuicBenchClientOptions(
    std::shared_ptr<quic::PreSharedKeyProvider> key_provider, const asio::ip::udp::endpoint& remote) {
  auto options = std::make_shared<quic::QuicClientOptions>();
  ApplyCommon(*options, std::move(key_provider));
  options->RemoteEndPoint = remote;
  options->ServerName = "p2p-coordinator";
  options->Validate();
  return options;
}

// The throwing overloads are used: a failed open, option or bind reaches the caller as an
// exception, and the socket closes with its last owner.
std::shared_ptr<asio::ip::udp::socket> OpenQuicBenchSocket(const asio::ip::udp::endpoint& local) {
  auto socket = std::make_shared<asio::ip::udp::socket>(runtime::ThreadPool::Instance().Executor());
  socket->open(local.protocol());
  socket->set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize));
  socket->set_option(asio::socket_base::send_buffer_size(kSocketBufferSize));
  socket->bind(local);
  return socket;
}

}  // namespace morvane::tools
