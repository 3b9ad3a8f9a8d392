// Derives a connection's own key set from the handshake keys and both of
// its connection IDs, and the plain HMAC-SHA256 expansion every key of the
// transport comes from (this is not HKDF: no extract step, no counter).
#pragma once

#include <cstddef>
#include <string_view>

#include "common/bytes.h"
#include "common/secret_bytes.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/security/quic_key_set.h"

namespace morvane::quic {

class ConnectionKeyDerivation {
 public:
  ConnectionKeyDerivation() = delete;

  // The per-connection key set. The IDs are named by the client's view:
  // the client's own ID first (the source ID of its Initial packets), then
  // the ID it chose for the server. So the client passes (local, remote)
  // as (own, server's) and the server its mirror image; both sides build
  // the same context and their sets are mirrored.
  static QuicKeySet Derive(const QuicKeySet& handshake_keys, const QuicConnectionId& local_id,
                           const QuicConnectionId& remote_id, bool is_server);

  // The first `length` bytes (at most 32) of
  // HMAC-SHA256(key, ASCII(label) || context).
  static SecretBytes Expand(ByteSpan key, ByteSpan context, std::string_view label, std::size_t length);
};

}  // namespace morvane::quic
