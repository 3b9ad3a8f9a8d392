// Reads arbitrary bytes as a relay datagram. One that reads must write back
// to exactly the same bytes, its payload a view inside the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "p2p/protocol/p2p_relay_datagram_codec.h"

using morvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::p2p;
  std::uint64_t session = 0, source = 0, target = 0;
  P2PTrafficClass traffic_class{};
  morvane::ByteSpan payload;
  if (!P2PRelayDatagramCodec::TryRead(morvane::ByteSpan(data, size), session, source, target, traffic_class, payload)) {
    Check(session == 0 && payload.empty());
    return 0;
  }
  Check(payload.data() == data + P2PRelayDatagramCodec::kHeaderSize);
  std::vector<std::uint8_t> again(size);
  Check(P2PRelayDatagramCodec::Write(again, session, source, target, traffic_class, payload) == size);
  Check(std::memcmp(again.data(), data, size) == 0);
  return 0;
}
