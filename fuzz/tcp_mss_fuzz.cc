// Clamps arbitrary bytes. The first two input bytes choose the MTU.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_checks.h"
#include "p2p/tunneling/p2p_tcp_mss.h"

using morvane::Bytes;
using morvane::ByteSpan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int32_t mtu = (data[0] << 8 | data[1]) + 40;
  const ByteSpan packet(data + 2, size - 2);
  const Bytes before(packet.begin(), packet.end());
  static Bytes copy;  // reused as the tunnel reuses its copy
  const ByteSpan out = morvane::p2p::P2PTcpMss::Clamp(packet, mtu, copy);
  // Compared element-wise: an empty packet has no data pointer to hand to memcmp.
  if (!std::equal(before.begin(), before.end(), packet.begin(), packet.end())) std::abort();  // input untouched
  if (out.size() != packet.size()) std::abort();
  if (out.data() == packet.data()) return 0;
  if (out.data() != copy.data()) std::abort();
  // A changed packet differs only inside its TCP header, and only where
  // 16-bit values changed; its checksum stays valid when it was valid.
  std::size_t changed = 0;
  for (std::size_t i = 0; i < out.size(); ++i) changed += out[i] != packet[i];
  if (changed == 0 || changed > 2 + 2 * 10) std::abort();
  if (morvane::fuzz::HasCheckableTransport(packet) && morvane::fuzz::TransportChecksumValid(packet) &&
      !morvane::fuzz::TransportChecksumValid(out)) {
    std::abort();
  }
  return 0;
}
