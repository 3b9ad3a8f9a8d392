// Decodes arbitrary bytes as a transport hello of either side. A hello
// that decodes must hold values within their bounds, must be exactly one
// magic and five integers long, and must encode again to a hello that
// decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"
#include "quic/memory/pooled_segment.h"
#include "quic/protocol/quic_var_int.h"
#include "quic/protocol/transport_parameter_codec.h"

namespace {

using morvane::ByteSpan;
using morvane::quic::QuicTransportParameters;
using morvane::quic::QuicVarInt;
using morvane::quic::TransportParameterCodec;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan input(data, size);
  for (bool server : {false, true}) {
    QuicTransportParameters p;
    if (!TransportParameterCodec::TryDecode(input, server, p)) continue;
    Check(size > 4 && data[0] == 'V' && data[1] == (server ? 'S' : 'C') && data[2] == 'H' && data[3] == '2');
    Check(size <= TransportParameterCodec::kMaxHelloLength);
    Check(p.ConnectionWindow >= 65536 && p.StreamWindow >= 16384);
    Check(p.MaxBidirectionalStreams <= 1000000 && p.MaxUnidirectionalStreams <= 1000000);
    Check(p.MaxDatagramPayloadSize <= 65527);
    // Re-reading the integers one by one must end exactly at the end.
    std::size_t pos = 4;
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) Check(QuicVarInt::TryRead(input, pos, value));
    Check(pos == size);

    morvane::quic::PooledSegment again = TransportParameterCodec::Encode(server, p);
    Check(again.Length() <= size);  // shortest forms are never longer
    QuicTransportParameters q;
    Check(TransportParameterCodec::TryDecode(again.Memory(), server, q));
    Check(q == p);
  }
  return 0;
}
