// Options of the shared endpoint: the inbound side.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/ip/udp.hpp>

#include "quic/configuration/quic_endpoint_options.h"

namespace morvane::quic {

class QuicServerOptions : public QuicEndpointOptions {
 public:
  QuicServerOptions() = default;

  void Validate() const override;

  std::int32_t MaxConnections = 100000;
  std::int32_t MaxPendingHandshakes = 4096;
  // Checked only: the endpoint works on a socket its owner has already
  // bound and sized.
  std::int32_t SocketReceiveBufferSize = 16 * 1024 * 1024;
  std::int32_t SocketSendBufferSize = 16 * 1024 * 1024;
  // Serves the address-family check against the shared socket.
  std::optional<asio::ip::udp::endpoint> ListenEndPoint;
};

}  // namespace morvane::quic
