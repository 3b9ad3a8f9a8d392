// The byte-stream seam over a connected TCP socket, for the observation
// exchange and the pairing hello. It owns the socket and disposal closes it,
// or it borrows one (Borrow) and disposal only ends its own use: the
// pairing hello runs on a socket that becomes a link afterwards.
// A read that meets the peer's orderly shutdown gives 0; other socket errors
// pass through as asio::system_error. Writes use a composed operation, so
// make the socket on a strand when a cancellation may come from another
// thread.
#pragma once

#include <atomic>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "p2p/protocol/ip2p_byte_stream.h"

namespace morvane::p2p {

class P2PTcpByteStream final : public IP2PByteStream {
 public:
  explicit P2PTcpByteStream(asio::ip::tcp::socket socket) : owned_(std::move(socket)), socket_(&*owned_) {}
  // A stream over `socket`, which must outlive it and stays open.
  static P2PTcpByteStream Borrow(asio::ip::tcp::socket& socket) { return P2PTcpByteStream(&socket); }

  bool CanRead() const noexcept override { return true; }
  bool CanWrite() const noexcept override { return true; }
  asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel = {}) override;
  asio::awaitable<void> DisposeAsync() override;

  asio::ip::tcp::socket& Socket() noexcept { return *socket_; }

 private:
  explicit P2PTcpByteStream(asio::ip::tcp::socket* borrowed) noexcept : socket_(borrowed) {}
  void ThrowIfDisposed() const;

  std::optional<asio::ip::tcp::socket> owned_;
  asio::ip::tcp::socket* socket_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
