/*
 * Checks sizes, encodes the length prefix, builds link ids and shuts links down. The two checks
 * report a bad size by throwing, while both closing coroutines swallow failures so that one failed
 * step does not stop the next.
 */
#include "p2p/links/p2p_link_support.h"

#include "p2p/links/ip2p_link.h"

#include "runtime/cancellation.h"
#include "runtime/cleanup.h"

namespace morvane::p2p::detail {

void CheckMaximumPacketSize(std::int32_t maximum_packet_size) {
  if (maximum_packet_size < kMinimumStreamLinkPacketSize || maximum_packet_size > kMaximumStreamLinkPacketSize) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "maximumPacketSize");
  }
}

void CheckFrameSize(ByteSpan frame, std::int32_t maximum) {
  // A negative maximum is tested first: cast to size_t it would become huge and let the frame
  // pass.
  if (maximum < 0 || frame.size() > static_cast<std::size_t>(maximum)) {
    throw ArgumentOutOfRangeError("The frame is larger than the link's maximum packet size.", "packet");
  }
}

std::array<std::uint8_t, kFrameLengthSize> FrameLengthPrefix(ByteSpan frame) noexcept {
  std::array<std::uint8_t, kFrameLengthSize> prefix;
  // A frame of 300 bytes gives 00 00 01 2C. Sizes up to kMaximumStreamLinkPacketSize leave the
  // sign bit clear, which ReadFrameAsync relies on.
  WriteU32BE(prefix.data(), static_cast<std::uint32_t>(frame.size()));
  return prefix;
}

std::string DefaultLinkId(const char* prefix, const std::optional<IpEndPoint>& local,
                          const std::optional<IpEndPoint>& remote) {
  return std::string(prefix) + FormatEndPoint(local) + "-" + FormatEndPoint(remote);
}

asio::awaitable<void> CloseDirectConnectionAsync(IP2PQuicConnection& connection, runtime::TimerSource& timers) {
  if (connection.IsConnected()) {
    // Held in this coroutine's frame until the notice ends, so the token stays usable throughout
    // the wait.
    runtime::CancellationSource limit = timers.CreateTimeout({}, kCloseNoticeTimeout);
    // The notice is best effort; the close below happens anyway.
    co_await runtime::DisposeQuietlyAsync(
        [&] { return connection.CloseAsync(kDirectLinkCloseCode, "", limit.Token()); });
  }
  // Closing is all that is asked; a failure to do so changes nothing here.
  runtime::DisposeQuietly([&] { connection.CloseNow(kDirectLinkCloseCode); });
}

// Taking the vector by value keeps the links alive across the awaits, even if the caller drops its
// own references.
asio::awaitable<void> DisposeLinksQuietlyAsync(std::vector<std::shared_ptr<IP2PLink>> links) {
  for (const std::shared_ptr<IP2PLink>& link : links) {
    co_await runtime::DisposeQuietlyAsync([&] { return link->DisposeAsync(); });
  }
}

}  // namespace morvane::p2p::detail
