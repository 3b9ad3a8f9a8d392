#include "quic/configuration/quic_client_options.h"

#include "common/errors.h"
#include "common/text.h"
#include "quic/configuration/option_checks.h"

namespace morvane::quic {

void QuicClientOptions::Validate() const {
  QuicEndpointOptions::Validate();
  if (!RemoteEndPoint) option_checks::ThrowMissing("RemoteEndPoint");
  if (IsNullOrWhiteSpace(ServerName)) throw ArgumentError("A server name is required.", "ServerName");
  // An IPv4-mapped IPv6 address counts as IPv6, which is how asio reports it.
  if (LocalEndPoint && LocalEndPoint->address().is_v6() != RemoteEndPoint->address().is_v6()) {
    throw ArgumentError("Local and remote endpoints must use the same address family.", "LocalEndPoint");
  }
}

}  // namespace morvane::quic
