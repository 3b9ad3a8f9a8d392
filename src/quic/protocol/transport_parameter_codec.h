// The transport hello: the data of one CRYPTO frame at offset 0, the magic
// "VCH2" (client) or "VSH2" (server) followed by the five parameters as
// variable-length integers, the last one ending the message exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "quic/memory/pooled_segment.h"
#include "quic/protocol/quic_transport_parameters.h"

namespace morvane::quic {

class TransportParameterCodec {
 public:
  // Four magic bytes and five integers of at most eight bytes each.
  static constexpr std::size_t kMaxHelloLength = 44;

  // The hello of the server (`is_server`) or the client, in a segment the
  // caller owns. Throws InvalidOperationError for a value of 2^62 or more.
  static PooledSegment Encode(bool is_server, const QuicTransportParameters& parameters);

  // False for anything but a complete hello of the expected side with
  // every value in bounds. Never throws.
  static bool TryDecode(ByteSpan data, bool expect_server, QuicTransportParameters& parameters) noexcept;

 private:
  // Writes the hello into `scratch` and returns its length. Throws
  // InvalidOperationError for a value of 2^62 or more.
  static std::size_t EncodeInto(bool is_server, const QuicTransportParameters& parameters,
                                std::array<std::uint8_t, 64>& scratch);
};

}  // namespace morvane::quic
