// Real direct paths on loopback for link tests and benchmarks: two
// connected TCP sockets, or a QUIC connection between two shared UDP
// endpoints with one bidirectional stream that both sides already hold.
//
//   auto [a, b] = MakeTcpSocketPair();
//   auto path = LoopbackQuicPath::Create();  // from the test's own thread
//   auto link = QuicP2PLink::Create(path->Client, path->ClientStream, 65536);
//
// The QUIC path's connections use the peer-link options of the coordinator
// style (1400-byte payloads); its destructor disposes both connections and
// both endpoints.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "quic/quic_connection.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/quic_stream.h"
#include "quic/security/pre_shared_key_provider.h"

namespace morvane::p2p::testing {

// Connected sockets on 127.0.0.1, both on the pool's context: first the
// connecting end, then the accepted one. `buffer_size`, when positive,
// sets both sockets' send and receive buffers before they connect.
std::pair<std::unique_ptr<asio::ip::tcp::socket>, std::unique_ptr<asio::ip::tcp::socket>> MakeTcpSocketPair(
    int buffer_size = 0);

class LoopbackQuicPath {
 public:
  struct Settings {
    std::chrono::milliseconds ShutdownTimeout = std::chrono::seconds(2);
  };

  // Connects, opens the client's stream and waits until the server has
  // accepted it (one byte travels on it first and is read by the server).
  // Must not be called on a pool thread.
  static std::unique_ptr<LoopbackQuicPath> Create(Settings settings);
  static std::unique_ptr<LoopbackQuicPath> Create() { return Create(Settings()); }
  ~LoopbackQuicPath();
  LoopbackQuicPath(const LoopbackQuicPath&) = delete;
  LoopbackQuicPath& operator=(const LoopbackQuicPath&) = delete;

  std::shared_ptr<quic::PreSharedKeyProvider> Keys;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> ClientEndpoint;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> ServerEndpoint;
  std::shared_ptr<quic::QuicConnection> Client;
  std::shared_ptr<quic::QuicConnection> Server;
  std::shared_ptr<quic::QuicStream> ClientStream;
  std::shared_ptr<quic::QuicStream> ServerStream;

 private:
  LoopbackQuicPath() = default;
};

}  // namespace morvane::p2p::testing
