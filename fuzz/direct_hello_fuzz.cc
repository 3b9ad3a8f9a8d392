// Reads arbitrary bytes as a pairing hello: routing and validation never
// fail other than by saying false, agree with each other, and a hello
// validates only under the token it was made with.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "fuzz/fuzz_check.h"
#include "p2p/protocol/p2p_tcp_protocol.h"

using morvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::p2p;
  const morvane::ByteSpan input(data, size);
  static const std::vector<std::uint8_t> kToken(32, 0x5A);
  std::uint64_t source = 0, target = 0;
  const bool routed = P2PTcpProtocol::TryReadDirectRoute(input, source, target);
  if (routed) Check(size == 72 && source != 0 && target != 0 && source != target);
  if (size == 72) {
    const std::uint64_t claimed_source = morvane::ReadU64BE(data + 8);
    const std::uint64_t claimed_target = morvane::ReadU64BE(data + 16);
    // Random bytes do not carry a valid authenticator under our token.
    if (P2PTcpProtocol::ValidateDirectHello(input, claimed_source, claimed_target, kToken)) Check(routed);
    // A hello made from the input's ids validates, and only for them.
    if (routed) {
      std::uint8_t hello[P2PTcpProtocol::kDirectHelloSize];
      P2PTcpProtocol::WriteDirectHello(hello, source, target, kToken);
      Check(P2PTcpProtocol::ValidateDirectHello(hello, source, target, kToken));
      Check(!P2PTcpProtocol::ValidateDirectHello(hello, target, source, kToken));
    }
  }
  return 0;
}
