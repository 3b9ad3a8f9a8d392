// What a key provider hands a connection: the keys the connection derives
// its own key set from. A connection keeps its handshake for its whole
// life and disposes it last.
#pragma once

#include <asio/awaitable.hpp>

#include "quic/security/quic_key_set.h"

namespace morvane::quic {

class IQuicHandshake {
 public:
  virtual ~IQuicHandshake() = default;

  // The handshake's key set, or null when the provider produced none.
  virtual const QuicKeySet* ApplicationKeys() const noexcept = 0;

  // Disposes (zeroes) the key set. A second call does nothing.
  virtual asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace morvane::quic
