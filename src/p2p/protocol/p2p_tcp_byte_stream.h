// The byte-stream seam over a connected TCP socket, for the observation
// exchange and the pairing hello. It owns the socket; disposal closes it.
// A read that meets the peer's orderly shutdown gives 0; other socket errors
// pass through as asio::system_error. Writes use a composed operation, so
// make the socket on a strand when a cancellation may come from another
// thread.
#pragma once

#include <atomic>

#include <asio/ip/tcp.hpp>

#include "p2p/protocol/ip2p_byte_stream.h"

namespace morvane::p2p {

class P2PTcpByteStream final : public IP2PByteStream {
 public:
  explicit P2PTcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  bool CanRead() const noexcept override { return true; }
  bool CanWrite() const noexcept override { return true; }
  asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

  asio::ip::tcp::socket& Socket() noexcept { return socket_; }

 private:
  void ThrowIfDisposed() const;

  asio::ip::tcp::socket socket_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
