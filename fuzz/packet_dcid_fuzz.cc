// Feeds arbitrary datagrams to the destination-ID peek; the first byte
// picks the short-header ID length (0 to 21).
#include <cstddef>
#include <cstdint>

#include "quic/protocol/quic_packet_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int id_length = data[0] % 22;
  const morvane::ByteSpan datagram(data + 1, size - 1);
  morvane::quic::QuicConnectionId id;
  bool is_initial = false;
  if (morvane::quic::QuicPacketParser::TryReadDestinationConnectionId(datagram, id_length, id, is_initial)) {
    if (id.Length() > 20 || static_cast<std::size_t>(id.Length()) >= datagram.size()) __builtin_trap();
  }
  return 0;
}
