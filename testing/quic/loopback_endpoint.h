// Shared UDP endpoints on loopback for tests and benchmarks, with the
// connection options of a coordinator-style link (1400-byte payloads and
// its queue sizes).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "quic/configuration/quic_endpoint_options.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/security/pre_shared_key_provider.h"

namespace morvane::test {

struct LoopbackEndpointSettings {
  int SocketBufferSize = 4 * 1024 * 1024;
  int MaxPendingHandshakes = 16;
  // 0 keeps the server options' default.
  int MaxConnections = 0;
  std::chrono::milliseconds ShutdownTimeout = std::chrono::seconds(2);
};

// Key provider, payload size and queue capacities of a coordinator link.
void ApplyLinkOptions(quic::QuicEndpointOptions& options, std::shared_ptr<quic::PreSharedKeyProvider> keys,
                      std::chrono::milliseconds shutdown_timeout);

// An endpoint owning a fresh socket bound to 127.0.0.1 on a free port.
std::shared_ptr<quic::QuicSharedUdpEndpoint> MakeLoopbackEndpoint(std::shared_ptr<quic::PreSharedKeyProvider> keys,
                                                                  const LoopbackEndpointSettings& settings = {});

// An endpoint owning a fresh IPv4 socket opened inside the network namespace
// `netns` (it stays there) and bound to `at`.
std::shared_ptr<quic::QuicSharedUdpEndpoint> MakeEndpointInNamespace(const std::string& netns,
                                                                     const asio::ip::udp::endpoint& at,
                                                                     std::shared_ptr<quic::PreSharedKeyProvider> keys,
                                                                     const LoopbackEndpointSettings& settings = {});

}  // namespace morvane::test
