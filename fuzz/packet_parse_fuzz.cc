// Feeds arbitrary datagrams to the header parser; the first byte picks the
// short-header ID length (0 to 21, so invalid lengths are covered too).
#include <cstddef>
#include <cstdint>

#include "quic/protocol/quic_packet_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int id_length = data[0] % 22;
  const morvane::ByteSpan datagram(data + 1, size - 1);
  morvane::quic::QuicPacketHeader header;
  if (morvane::quic::QuicPacketParser::TryParse(datagram, id_length, header)) {
    // Everything the header points at lies inside the datagram.
    const auto n = static_cast<std::int64_t>(datagram.size());
    if (header.PacketLength > n || header.PacketNumberOffset < 0 || header.PayloadLength < 0 ||
        static_cast<std::int64_t>(header.PacketNumberOffset) + header.PayloadLength > header.PacketLength ||
        static_cast<std::int64_t>(header.TokenOffset) + header.TokenLength > n ||
        header.DestinationConnectionId.Length() > 20 || header.SourceConnectionId.Length() > 20) {
      __builtin_trap();
    }
  }
  return 0;
}
