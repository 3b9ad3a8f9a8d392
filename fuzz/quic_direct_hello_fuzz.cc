// Reads arbitrary bytes as the hello of a direct QUIC stream: reading never
// fails other than by saying false, and what it reads writes back as the
// same 32 bytes but for the two reserved ones.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "fuzz/fuzz_check.h"
#include "p2p/protocol/p2p_direct_hello.h"

using morvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morvane::p2p::P2PDirectHello;
  P2PDirectHello hello;
  if (!P2PDirectHello::TryRead(morvane::ByteSpan(data, size), hello)) {
    Check(size < P2PDirectHello::kSize || std::memcmp(data, P2PDirectHello::kMagic, 4) != 0 || data[4] != 2 ||
          (data[5] != 1 && data[5] != 2));
    return 0;
  }
  Check(size >= P2PDirectHello::kSize);
  std::uint8_t again[P2PDirectHello::kSize];
  hello.Write(again);
  Check(std::memcmp(again, data, 6) == 0 && again[6] == 0 && again[7] == 0);
  Check(std::memcmp(again + 8, data + 8, P2PDirectHello::kSize - 8) == 0);
  return 0;
}
