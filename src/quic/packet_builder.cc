/*
 * Writes the frame of one send command into a scratch area and later seals it into a protected
 * datagram. Build chooses the frame's bytes and flags; PacketSize and Seal then both branch on
 * Frame.Initial, so a size judged beforehand matches the packet only while the two follow the same
 * layout. A Frame is just a view of its scratch area, so building there again overwrites a frame
 * not yet sealed.
 */
#include "quic/packet_builder.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/errors.h"
#include "common/overloaded.h"
#include "quic/protocol/quic_frame_writer.h"
#include "quic/protocol/quic_var_int.h"
#include "quic/security/protected_packet_codec.h"

namespace morvane::quic {
namespace {

// A 1-RTT packet: first byte, packet number and tag, plus the destination ID.
constexpr std::size_t kOneRttOverhead =
    1 + ProtectedPacketCodec::kPacketNumberLength + AesGcmPacketProtector::kTagLength;

// Frame types written here by hand.
constexpr std::uint64_t kPingFrame = 0x01;
constexpr std::uint64_t kCryptoFrame = 0x06;
constexpr std::uint64_t kMaxDataFrame = 0x10;
constexpr std::uint64_t kMaxStreamDataFrame = 0x11;

// A disposed or never filled segment counts as an empty payload here, where calling Memory on it
// would throw ObjectDisposedError.
ByteSpan PayloadOf(const PooledSegment& segment) { return segment.IsDisposed() ? ByteSpan() : segment.Memory(); }

[[noreturn]] void ThrowTooLarge() { throw InvalidOperationError("A frame does not fit its packet."); }

// The size ProtectedPacketCodec::EncodeInitial gives a packet, padding
// included.
std::size_t InitialPacketSize(std::size_t destination_id_length, std::size_t source_id_length,
                              std::size_t plaintext_length) {
  // The 10 covers the fixed header bytes summed in the return below, 8, plus a two-byte length
  // field.
  const std::size_t header_estimate = destination_id_length + source_id_length + 10;
  // Signed, so IDs too long for the target give a negative number and no padding instead of
  // wrapping. With two 8-byte IDs the estimate is 26 and the target 1200 - 26 - 20 = 1154: a
  // 300-byte plaintext grows to 1154, while one of 1160 keeps its size.
  const std::int64_t padded_target =
      static_cast<std::int64_t>(PacketBuilder::kMinimumInitialSize) - static_cast<std::int64_t>(header_estimate) - 20;
  const std::size_t padded =
      std::max<std::size_t>(plaintext_length, padded_target > 0 ? static_cast<std::size_t>(padded_target) : 0);
  const std::uint64_t length_value =
      ProtectedPacketCodec::kPacketNumberLength + padded + AesGcmPacketProtector::kTagLength;
  const std::size_t length_field = QuicVarInt::EncodedLength(length_value);
  return 1 + 4 + 1 + destination_id_length + 1 + source_id_length + 1 + length_field +
         ProtectedPacketCodec::kPacketNumberLength + padded + AesGcmPacketProtector::kTagLength;
}

}  // namespace

PacketBuilder::PacketBuilder(std::size_t max_udp_payload, StreamDataReader read_stream)
    : max_udp_payload_(max_udp_payload),
      read_stream_(std::move(read_stream)),
      command_area_(PooledArray::Rent(max_udp_payload)),
      probe_area_(PooledArray::Rent(max_udp_payload)),
      ack_area_(PooledArray::Rent(max_udp_payload)),
      stream_area_(PooledArray::Rent(max_udp_payload)) {}

// Return empties each owner, so the member destructors that run afterwards find nothing left to
// give back.
PacketBuilder::~PacketBuilder() {
  command_area_.Return();
  probe_area_.Return();
  ack_area_.Return();
  stream_area_.Return();
}

// The rented array may be longer than asked for, so the view is cut to the payload limit.
MutableByteSpan PacketBuilder::AckArea() const noexcept { return ack_area_.span().first(max_udp_payload_); }

std::size_t PacketBuilder::FrameRoom(std::size_t packet_size, std::size_t destination_id_length) noexcept {
  // Taking the smaller value first keeps the unsigned subtraction from wrapping: a packet no
  // larger than its overhead has room 0.
  return packet_size - std::min(packet_size, kOneRttOverhead + destination_id_length);
}

std::optional<PacketBuilder::Frame> PacketBuilder::Build(const SendCommand& command, std::size_t destination_id_length,
                                                         Area area) {
  const PooledArray& scratch = area == Area::Command ? command_area_ : probe_area_;
  QuicFrameWriter writer(scratch.span().first(FrameRoom(max_udp_payload_, destination_id_length)));
  Frame frame;
  bool data_left = true;
  const bool written = std::visit(
      Overloaded{
          [&](const SendCommand::Stream& stream) {
            frame.Retransmit = true;
            ByteSpan data;
            if (stream.Length != 0) {
              // Guards first() only. The rented area can be larger than a packet, so a length that
              // passes here may still not fit and fail in WriteStream.
              if (stream.Length > stream_area_.size()) ThrowTooLarge();
              const MutableByteSpan out = stream_area_.span().first(stream.Length);
              if (!read_stream_(stream.StreamId, stream.Offset, out)) {
                // Returning false alone would look like a frame that does not fit; data_left tells
                // the two apart after the visit.
                data_left = false;
                return false;
              }
              data = out;
            }
            return writer.WriteStream(stream.StreamId, stream.Offset, data, stream.Fin);
          },
          [&](const SendCommand::Handshake& hello) {
            frame.Retransmit = true;
            frame.Initial = true;
            const ByteSpan bytes = PayloadOf(hello.Payload);
            // The 0 is the CRYPTO offset: the hello goes out whole in one frame.
            return writer.WriteVar(kCryptoFrame) && writer.WriteVar(0) && writer.WriteVar(bytes.size()) &&
                   writer.WriteBytes(bytes);
          },
          [&](const SendCommand::MaxData& limit) {
            frame.Retransmit = true;
            return writer.WriteVar(kMaxDataFrame) && writer.WriteVar(limit.FlowLimit);
          },
          [&](const SendCommand::MaxStreamData& limit) {
            frame.Retransmit = true;
            return writer.WriteVar(kMaxStreamDataFrame) && writer.WriteVar(limit.StreamId) &&
                   writer.WriteVar(limit.FlowLimit);
          },
          [&](const SendCommand::Datagram& datagram) { return writer.WriteDatagram(PayloadOf(datagram.Payload)); },
          [&](const SendCommand::Ping&) { return writer.WriteVar(kPingFrame); },
          [&](const SendCommand::Close& close) {
            // A close asks for no acknowledgement and, with Retransmit left false, is not marked
            // for sending again on loss.
            frame.AckEliciting = false;
            return writer.WriteClose(close.ErrorCode, PayloadOf(close.Payload));
          },
      },
      command.Kind);
  // Bytes already released were acknowledged through another packet.
  if (!data_left) return std::nullopt;
  if (!written) ThrowTooLarge();
  frame.Plaintext = writer.Written();
  return frame;
}

std::size_t PacketBuilder::PacketSize(const Frame& frame, std::size_t destination_id_length,
                                      std::size_t source_id_length) noexcept {
  if (frame.Initial) return InitialPacketSize(destination_id_length, source_id_length, frame.Plaintext.size());
  return kOneRttOverhead + destination_id_length + frame.Plaintext.size();
}

PooledDatagram PacketBuilder::Seal(const Frame& frame, const QuicConnectionId& destination_id,
                                   const QuicConnectionId& source_id, std::uint64_t packet_number,
                                   AesGcmPacketProtector& protector) {
  if (frame.Initial) {
    return ProtectedPacketCodec::EncodeInitial(destination_id, source_id, packet_number, frame.Plaintext, protector,
                                               kMinimumInitialSize);
  }
  return ProtectedPacketCodec::EncodeOneRtt(destination_id, packet_number, frame.Plaintext, protector);
}

}  // namespace morvane::quic
