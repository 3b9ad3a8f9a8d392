// What the link kinds share: the size checks, the default ids, and the
// framing both stream links (QUIC stream, TCP) put on their byte stream:
// each frame follows a 4-byte big-endian signed length, 0 up to the link's
// maximum packet size, with nothing in between. A length of 0 is a valid
// empty frame for the link.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/errors.h"
#include "p2p/links/ip2p_quic_connection.h"
#include "p2p/protocol/ip_end_point.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "p2p/protocol/p2p_receive_result.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {
class IP2PLink;
}  // namespace morvane::p2p

namespace morvane::p2p::detail {

inline constexpr std::size_t kFrameLengthSize = 4;
// The bounds of a stream link's maximum packet size.
inline constexpr std::int32_t kMinimumStreamLinkPacketSize = 64;
inline constexpr std::int32_t kMaximumStreamLinkPacketSize = 32 * 1024 * 1024;

// What a stream link reports when the peer breaks the framing.
struct StreamLinkTexts {
  const char* invalid_length;
  const char* stream_ended;
};

// ArgumentOutOfRangeError naming "maximumPacketSize" outside the bounds.
void CheckMaximumPacketSize(std::int32_t maximum_packet_size);
// ArgumentOutOfRangeError naming "packet" for a frame over `maximum`.
void CheckFrameSize(ByteSpan frame, std::int32_t maximum);
// The length prefix of `frame`.
std::array<std::uint8_t, kFrameLengthSize> FrameLengthPrefix(ByteSpan frame) noexcept;

// Fills `destination` with `read_some` calls (each an awaitable giving the
// number of bytes read into the span it is given, 0 at the end of the
// stream). EndOfStreamError with `stream_ended` when the stream ends first.
template <typename ReadSome>
asio::awaitable<void> ReadExactlyAsync(ReadSome& read_some, MutableByteSpan destination, const char* stream_ended) {
  while (!destination.empty()) {
    const std::size_t count = co_await read_some(destination);
    if (count == 0) throw EndOfStreamError(stream_ended);
    destination = destination.subspan(count);
  }
}

// Reads one frame: its length, then that many bytes into a pooled buffer
// that the result owns. A length below 0 or above `maximum` is
// InvalidDataError; a failure after the buffer was rented releases it. The
// result is stamped with the time on `timers`.
template <typename ReadSome>
asio::awaitable<P2PReceiveResult> ReadFrameAsync(ReadSome& read_some, std::int32_t maximum,
                                                 const StreamLinkTexts& texts, const runtime::TimerSource& timers) {
  std::array<std::uint8_t, kFrameLengthSize> prefix;
  co_await ReadExactlyAsync(read_some, MutableByteSpan(prefix), texts.stream_ended);
  const auto length = static_cast<std::int32_t>(ReadU32BE(prefix.data()));
  if (length < 0 || length > maximum) throw InvalidDataError(texts.invalid_length);
  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(length);
  co_await ReadExactlyAsync(read_some, buffer.Memory(), texts.stream_ended);
  co_return P2PReceiveResult(std::move(buffer), length, timers.Now());
}

// "<prefix><local>-<remote>", the end points in their usual text form.
std::string DefaultLinkId(const char* prefix, const std::optional<IpEndPoint>& local,
                          const std::optional<IpEndPoint>& remote);

// The application error code a direct link closes its connection with.
inline constexpr std::uint64_t kDirectLinkCloseCode = 0x202;
// How long a deliberate close lets its CONNECTION_CLOSE take to leave.
inline constexpr std::chrono::milliseconds kCloseNoticeTimeout{100};

// Closes a direct link's connection on purpose: queues a CONNECTION_CLOSE
// with kDirectLinkCloseCode and gives it kCloseNoticeTimeout to leave, so
// the peer stops sending into the link at once rather than after its idle
// time-out, then closes at once with the same code. The notice's time limit
// is on `timers`. Never fails.
asio::awaitable<void> CloseDirectConnectionAsync(IP2PQuicConnection& connection, runtime::TimerSource& timers);

// Disposes each link in turn, the rest even when one fails; the failures
// change nothing and go nowhere.
asio::awaitable<void> DisposeLinksQuietlyAsync(std::vector<std::shared_ptr<IP2PLink>> links);

}  // namespace morvane::p2p::detail
