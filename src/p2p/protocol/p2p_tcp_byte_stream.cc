/*
 * Adapts an Asio TCP socket to the byte-stream interface. Reads and writes go through socket_,
 * which points either at the owned socket or at a borrowed one, and both first check the disposed
 * flag. Disposal sets that flag once and closes the socket only if it is owned.
 */
#include "p2p/protocol/p2p_tcp_byte_stream.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include "common/errors.h"

namespace morvane::p2p {

void P2PTcpByteStream::ThrowIfDisposed() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError("P2PTcpByteStream");
}

asio::awaitable<std::size_t> P2PTcpByteStream::ReadAsync(MutableByteSpan destination,
                                                         runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  // An empty destination also gives 0, so a caller can take 0 as the end of the stream only when
  // it asked for bytes.
  if (destination.empty()) co_return 0;
  try {
    co_return co_await socket_->async_read_some(asio::buffer(destination.data(), destination.size()),
                                                runtime::WithCancellation(cancel));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::eof) co_return 0;
    throw;
  }
}

asio::awaitable<void> P2PTcpByteStream::WriteAsync(ByteSpan data, runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  // async_write repeats partial sends until all the data is out or an error ends it, so writes on
  // one socket must not overlap.
  co_await asio::async_write(*socket_, asio::buffer(data.data(), data.size()), runtime::WithCancellation(cancel));
}

asio::awaitable<void> P2PTcpByteStream::DisposeAsync() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  if (!owned_) co_return;  // a borrowed socket stays open
  asio::error_code ignored;
  // Shutdown can fail when the peer is already gone; the error is dropped so that the close still
  // follows.
  owned_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  owned_->close(ignored);
}

}  // namespace morvane::p2p
