// Decodes arbitrary bytes as a data frame. A frame that decodes must lie
// inside the input and encode back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "p2p/protocol/p2p_frame_codec.h"

using morvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::p2p;
  const morvane::ByteSpan input(data, size);
  P2PDecodedFrame frame;
  if (!P2PFrameCodec::TryDecode(input, frame)) {
    Check(frame.SessionId == 0 && frame.Payload.empty());
    return 0;
  }
  Check(frame.Payload.data() == data + P2PFrameCodec::kHeaderSize);
  Check(frame.Payload.size() == size - P2PFrameCodec::kHeaderSize);
  P2POwnedBuffer again =
      P2PFrameCodec::Encode(frame.Type, frame.DeliveryMode, frame.TrafficClass, frame.SessionId, frame.SourcePeerId,
                            frame.TargetPeerId, frame.Sequence, frame.Acknowledgement, frame.Payload);
  Check(again.Memory().size() == size && std::memcmp(again.Memory().data(), data, size) == 0);
  return 0;
}
