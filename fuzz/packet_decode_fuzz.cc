// Feeds arbitrary datagrams to the packet decoder with the server's fixed
// key set from the known-answer vectors; the seeds are real packets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/protected_packet_codec.h"
#include "tests/quic/vectors/vector_key_sets.h"

namespace {

morvane::quic::AesGcmPacketProtector& Protector() {
  // Neither object is ever deleted, so the key set exists for as long as the protector built from
  // it.
  static auto* const keys = new morvane::quic::QuicKeySet(morvane::quic::vectors::ServerConnectionKeys());
  static auto* const protector = new morvane::quic::AesGcmPacketProtector(*keys);
  return *protector;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Allocated once and reused, so bytes of an earlier decode can still be in it; only the reported
  // length is checked.
  static std::vector<std::uint8_t> plaintext(1 << 16);
  using morvane::quic::ProtectedPacketCodec;
  morvane::quic::QuicPacketHeader header;
  std::uint64_t packet_number = 0;
  int length = 0;
  const morvane::ByteSpan datagram(data, size);
  // QUIC packets carry a truncated packet number that is restored relative to the expected one, so
  // the same datagram is tried against both expectations.
  for (std::uint64_t expected : {std::uint64_t{0}, morvane::quic::vectors::kOneRttExpectedPacketNumber}) {
    if (ProtectedPacketCodec::TryDecode(datagram, 12, Protector(), expected, plaintext, header, packet_number,
                                        length)) {
      // The sign is tested before the cast, which would turn a negative length into a huge
      // unsigned one.
      if (length < 0 || static_cast<std::size_t>(length) > size || header.PacketLength > static_cast<int>(size)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
