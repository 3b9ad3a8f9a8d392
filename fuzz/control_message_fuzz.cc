// Decodes arbitrary bytes as a coordinator control message. A message that
// decodes must encode (its texts are valid UTF-8 by then) and decode again
// to the same message; when the input's texts were valid UTF-8 already,
// the encoding is the input itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "p2p/signaling/p2p_control_channel.h"

using morvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::p2p;
  P2PControlMessage message;
  if (!P2PControlChannel::TryDecode(morvane::ByteSpan(data, size), message)) {
    Check(message == P2PControlMessage{});
    return 0;
  }
  if (P2PControlChannel::EncodedSize(message) == 0) {
    // Only replaced invalid UTF-8 can push a decoded text over its bound.
    Check(message.SessionId.size() > P2PControlChannel::kMaximumIdentifierBytes ||
          message.PeerId.size() > P2PControlChannel::kMaximumIdentifierBytes ||
          message.Error.size() > P2PControlChannel::kMaximumErrorBytes);
    return 0;
  }
  const P2POwnedBuffer again = P2PControlChannel::Encode(message);
  P2PControlMessage second;
  Check(P2PControlChannel::TryDecode(again.Memory(), second));
  Check(second == message);
  if (again.Memory().size() == size) {
    // Each replaced byte grows its text by two (U+FFFD is three bytes), so
    // the lengths match only when nothing was replaced.
    Check(std::memcmp(again.Memory().data(), data, size) == 0);
  }
  return 0;
}
