// An ordered, reliable byte stream in both directions, as the control
// channel and the TCP exchanges see it: a QUIC stream (P2PQuicByteStream),
// a TCP connection, or an in-memory pipe in tests. Client and server sides
// use the same seam.
//
// One reader at a time; writes from any thread, each written whole and in
// call order (the stream's own write serialisation), but callers that need
// several writes kept together serialise them themselves.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {

class IP2PByteStream {
 public:
  virtual ~IP2PByteStream() = default;

  virtual bool CanRead() const noexcept = 0;
  virtual bool CanWrite() const noexcept = 0;
  // Up to destination.size() bytes (at least one when destination is not
  // empty); 0 once the stream has ended.
  virtual asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination,
                                                 runtime::CancellationToken cancel = {}) = 0;
  // Completes when all of `data` is handed to the stream.
  virtual asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel = {}) = 0;
  // Releases the stream; later reads and writes fail. A second call does nothing.
  virtual asio::awaitable<void> DisposeAsync() = 0;

 protected:
  IP2PByteStream() = default;
  IP2PByteStream(const IP2PByteStream&) = delete;
  IP2PByteStream& operator=(const IP2PByteStream&) = delete;
};

// Reads until `destination` is full or the stream ends, and returns the
// number of bytes read (less than destination.size() only at the end).
asio::awaitable<std::size_t> ReadUntilFullAsync(IP2PByteStream& stream, MutableByteSpan destination,
                                                runtime::CancellationToken cancel = {});

}  // namespace morvane::p2p
