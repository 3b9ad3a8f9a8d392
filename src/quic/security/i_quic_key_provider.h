// The source of a connection's handshake keys, one handshake per
// connection. One provider serves every connection of a generation, from
// any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include "runtime/cancellation.h"

#include "quic/security/i_quic_handshake.h"

namespace morvane::quic {

class IQuicKeyProvider {
 public:
  virtual ~IQuicKeyProvider() = default;

  // A handshake for the client side of a connection to `server_name`.
  virtual asio::awaitable<std::unique_ptr<IQuicHandshake>> CreateClientAsync(std::string server_name,
                                                                             runtime::CancellationToken cancel) = 0;
  // A handshake for the server side of an accepted connection.
  virtual asio::awaitable<std::unique_ptr<IQuicHandshake>> CreateServerAsync(runtime::CancellationToken cancel) = 0;
};

}  // namespace morvane::quic
