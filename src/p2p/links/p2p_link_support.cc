#include "p2p/links/p2p_link_support.h"

#include "runtime/cancellation.h"

namespace morvane::p2p::detail {

void CheckMaximumPacketSize(std::int32_t maximum_packet_size) {
  if (maximum_packet_size < kMinimumStreamLinkPacketSize || maximum_packet_size > kMaximumStreamLinkPacketSize) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "maximumPacketSize");
  }
}

void CheckFrameSize(ByteSpan frame, std::int32_t maximum) {
  if (maximum < 0 || frame.size() > static_cast<std::size_t>(maximum)) {
    throw ArgumentOutOfRangeError("The frame is larger than the link's maximum packet size.", "packet");
  }
}

std::array<std::uint8_t, kFrameLengthSize> FrameLengthPrefix(ByteSpan frame) noexcept {
  std::array<std::uint8_t, kFrameLengthSize> prefix;
  WriteU32BE(prefix.data(), static_cast<std::uint32_t>(frame.size()));
  return prefix;
}

std::string DefaultLinkId(const char* prefix, const std::optional<IpEndPoint>& local,
                          const std::optional<IpEndPoint>& remote) {
  return std::string(prefix) + FormatEndPoint(local) + "-" + FormatEndPoint(remote);
}

asio::awaitable<void> CloseDirectConnectionAsync(IP2PQuicConnection& connection, runtime::TimerSource& timers) {
  if (connection.IsConnected()) {
    runtime::CancellationSource limit = timers.CreateTimeout({}, kCloseNoticeTimeout);
    try {
      co_await connection.CloseAsync(kDirectLinkCloseCode, "", limit.Token());
    } catch (...) {
      // The notice is best effort; the close below happens anyway.
    }
  }
  try {
    connection.CloseNow(kDirectLinkCloseCode);
  } catch (...) {
    // Closing is all that is asked; a failure to do so changes nothing here.
  }
}

}  // namespace morvane::p2p::detail
