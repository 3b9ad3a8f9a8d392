// Options of one outbound connection.
#pragma once

#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "quic/configuration/quic_endpoint_options.h"

namespace morvane::quic {

class QuicClientOptions : public QuicEndpointOptions {
 public:
  QuicClientOptions() = default;

  void Validate() const override;

  std::optional<asio::ip::udp::endpoint> RemoteEndPoint;
  // Handed to the key provider when the handshake is created.
  std::string ServerName;
  // Checked only: an outbound connection uses the shared socket's address.
  std::optional<asio::ip::udp::endpoint> LocalEndPoint;
};

}  // namespace morvane::quic
