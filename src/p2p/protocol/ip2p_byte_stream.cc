/*
 * Fills a buffer through repeated short reads; a count below the buffer's size means the stream
 * ended, and an empty buffer returns 0 without reading.
 */
#include "p2p/protocol/ip2p_byte_stream.h"

namespace morvane::p2p {

asio::awaitable<std::size_t> ReadUntilFullAsync(IP2PByteStream& stream, MutableByteSpan destination,
                                                runtime::CancellationToken cancel) {
  std::size_t filled = 0;
  while (filled < destination.size()) {
    const std::size_t n = co_await stream.ReadAsync(destination.subspan(filled), cancel);
    if (n == 0) break;
    filled += n;
  }
  co_return filled;
}

}  // namespace morvane::p2p
