/*
 * Checks the inbound endpoint's options after the shared ones.
 */
#include "quic/configuration/quic_server_options.h"

#include "quic/configuration/option_checks.h"

namespace morvane::quic {

void QuicServerOptions::Validate() const {
  QuicEndpointOptions::Validate();
  option_checks::RequireRange(MaxConnections, 1, 10000000, "MaxConnections");
  // The ceiling is the MaxConnections just checked, so lowering that to 1000 and keeping the
  // default 4096 here throws for MaxPendingHandshakes.
  option_checks::RequireRange(MaxPendingHandshakes, 1, MaxConnections, "MaxPendingHandshakes");
  option_checks::RequireAtLeast(SocketReceiveBufferSize, 65536, "SocketReceiveBufferSize");
  option_checks::RequireAtLeast(SocketSendBufferSize, 65536, "SocketSendBufferSize");
  if (!ListenEndPoint) option_checks::ThrowMissing("ListenEndPoint");
}

}  // namespace morvane::quic
