/*
 * Builds QUIC packets as plain bytes, sealed with keys derived from a pre-shared key provider. The
 * frame functions are static and need no keys: each writes one frame into a scratch buffer and
 * returns just that frame. A caller joins frames into a plaintext and hands it to one of the Seal
 * functions with a packet number of its own choosing. Those share the client-side protector made
 * in the constructor, and copy the sealed packet out of pooled memory.
 */
#include "testing/quic/quic_packet_forge.h"

#include "common/errors.h"
#include "quic/memory/pooled_datagram.h"
#include "quic/memory/pooled_segment.h"
#include "quic/protocol/quic_frame_writer.h"
#include "quic/protocol/transport_parameter_codec.h"
#include "quic/security/connection_key_derivation.h"
#include "quic/security/protected_packet_codec.h"

namespace morvane::test {
namespace {

constexpr int kMinimumInitialDatagram = 1200;
constexpr std::uint64_t kCryptoFrame = 0x06;
constexpr std::uint64_t kMaxStreamDataFrame = 0x11;

Bytes ToBytes(ByteSpan span) { return Bytes(span.begin(), span.end()); }

// Runs `write` on a writer with room for `room` bytes; the bytes written.
template <typename Write>
Bytes Frame(std::size_t room, Write write) {
  Bytes area(room);
  quic::QuicFrameWriter writer{MutableByteSpan(area)};
  if (!write(writer)) throw InvalidOperationError("The frame does not fit.");
  // The room asked for is only an upper bound; untrimmed, the unused tail would end up in the
  // plaintext behind the frame.
  area.resize(writer.BytesWritten());
  return area;
}

}  // namespace

QuicPacketForge::QuicPacketForge(const std::shared_ptr<quic::PreSharedKeyProvider>& keys,
                                 const quic::QuicConnectionId& client_id, const quic::QuicConnectionId& server_id)
    : client_id_(client_id), server_id_(server_id), protector_(MakeProtector(keys, client_id, server_id, false)) {}

std::unique_ptr<quic::AesGcmPacketProtector> QuicPacketForge::MakeProtector(
    const std::shared_ptr<quic::PreSharedKeyProvider>& keys, const quic::QuicConnectionId& client_id,
    const quic::QuicConnectionId& server_id, bool server) {
  auto handshake = keys->CreateHandshake(server);
  // Each side passes its own ID first and its peer's second, with a flag that matches: client,
  // server, false or server, client, true. Mixing the orders would derive keys for the wrong side.
  const quic::QuicKeySet set =
      server ? quic::ConnectionKeyDerivation::Derive(*handshake->ApplicationKeys(), server_id, client_id, true)
             : quic::ConnectionKeyDerivation::Derive(*handshake->ApplicationKeys(), client_id, server_id, false);
  return std::make_unique<quic::AesGcmPacketProtector>(set);
}

// The packet number is used as given and no count is kept, so a caller can repeat or skip numbers
// to play a replay or a gap.
Bytes QuicPacketForge::SealInitial(std::uint64_t packet_number, ByteSpan plaintext) const {
  quic::PooledDatagram datagram = quic::ProtectedPacketCodec::EncodeInitial(
      server_id_, client_id_, packet_number, plaintext, *protector_, kMinimumInitialDatagram);
  return ToBytes(datagram.Memory());
}

Bytes QuicPacketForge::SealOneRtt(std::uint64_t packet_number, ByteSpan plaintext) const {
  // A short header carries the destination ID alone, so client_id_ is not passed here as it is for
  // an Initial.
  quic::PooledDatagram datagram =
      quic::ProtectedPacketCodec::EncodeOneRtt(server_id_, packet_number, plaintext, *protector_);
  return ToBytes(datagram.Memory());
}

Bytes QuicPacketForge::HelloFrame(const quic::QuicTransportParameters& parameters) {
  quic::PooledSegment hello = quic::TransportParameterCodec::Encode(false, parameters);
  // This view points into hello, so the segment must stay in scope until Frame has copied the
  // bytes.
  const ByteSpan data = hello.Memory();
  // The 24 spare bytes cover three variable-length integers of at most 8 bytes each: frame type,
  // offset 0 and data length.
  return Frame(data.size() + 24, [&](quic::QuicFrameWriter& w) {
    return w.WriteVar(kCryptoFrame) && w.WriteVar(0) && w.WriteVar(data.size()) && w.WriteBytes(data);
  });
}

Bytes QuicPacketForge::StreamFrame(std::uint64_t stream_id, std::uint64_t offset, ByteSpan data, bool fin) {
  // Room for the data and four integers of up to 8 bytes: type, stream ID, offset and length.
  return Frame(data.size() + 32, [&](quic::QuicFrameWriter& w) { return w.WriteStream(stream_id, offset, data, fin); });
}

Bytes QuicPacketForge::MaxStreamDataFrame(std::uint64_t stream_id, std::uint64_t limit) {
  return Frame(24, [&](quic::QuicFrameWriter& w) {
    return w.WriteVar(kMaxStreamDataFrame) && w.WriteVar(stream_id) && w.WriteVar(limit);
  });
}

Bytes QuicPacketForge::CloseFrame(std::uint64_t error_code) {
  return Frame(24, [&](quic::QuicFrameWriter& w) { return w.WriteClose(error_code, {}); });
}

}  // namespace morvane::test
