// Turns one send command into the plaintext of one packet, and numbers and
// protects it once the send loop lets it go. No I/O and no locks: the caller
// hands in what the frame needs (the received ranges of an ACK, a reader for
// stream data) and decides when a packet leaves.
//
// Every packet carries exactly one frame; the hello travels in an Initial
// padded to 1200 bytes, everything else in a 1-RTT packet. Frames are
// written into scratch areas rented once per send loop, so building
// allocates nothing:
//   command area  the packet of the command being sent; it stays here while
//                 the packet waits at the congestion gate;
//   probe area    a probe sent past that waiting packet;
//   ACK area      ACK-only packets, built while a packet waits;
//   stream area   a STREAM frame's bytes, read from the stream's send buffer
//                 just before the frame is written.
// Used by the send loop only (one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/bytes.h"
#include "quic/memory/pooled_array.h"
#include "quic/memory/pooled_datagram.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/send_command.h"

namespace morvane::quic {

class PacketBuilder {
 public:
  // The datagram size of every packet that carries a hello, at least.
  static constexpr int kMinimumInitialSize = 1200;

  // Copies `out.size()` bytes of a stream's send buffer from `offset`; false
  // when they are not there any more (acknowledged through another packet,
  // or the stream is gone), and the command has nothing left to send.
  using StreamDataReader = std::function<bool(std::uint64_t stream_id, std::uint64_t offset, MutableByteSpan out)>;

  enum class Area { Command, Probe };

  // One packet's frame, before it has a number.
  struct Frame {
    ByteSpan Plaintext{};
    // Counted in flight, held at the congestion gate and recorded.
    bool AckEliciting = true;
    // Sent again under a new number when the packet is lost.
    bool Retransmit = false;
    // An Initial packet (the hello); otherwise 1-RTT.
    bool Initial = false;
  };

  // Rents the areas, `max_udp_payload` bytes each.
  PacketBuilder(std::size_t max_udp_payload, StreamDataReader read_stream);
  // Returns the areas.
  ~PacketBuilder();
  PacketBuilder(const PacketBuilder&) = delete;
  PacketBuilder& operator=(const PacketBuilder&) = delete;

  // The frame of `command` for a packet to a destination ID of
  // `destination_id_length` bytes, written in `area`; it stays valid until
  // the next build in the same area. Nothing when a STREAM command's data is
  // gone. InvalidOperationError "A frame does not fit its packet." when the
  // frame is larger than the packet's room.
  std::optional<Frame> Build(const SendCommand& command, std::size_t destination_id_length, Area area);

  // Where ACK-only packets are built.
  MutableByteSpan AckArea() const noexcept;

  // The datagram `frame` becomes, padding included: the congestion gate
  // judges a packet before it is numbered (the number is part of its
  // encryption).
  static std::size_t PacketSize(const Frame& frame, std::size_t destination_id_length,
                                std::size_t source_id_length) noexcept;

  // Numbers and protects the packet of `frame`.
  static PooledDatagram Seal(const Frame& frame, const QuicConnectionId& destination_id,
                             const QuicConnectionId& source_id, std::uint64_t packet_number,
                             AesGcmPacketProtector& protector);

  // Room for frames in a 1-RTT packet of `packet_size` bytes.
  static std::size_t FrameRoom(std::size_t packet_size, std::size_t destination_id_length) noexcept;

 private:
  const std::size_t max_udp_payload_;
  StreamDataReader read_stream_;
  PooledArray command_area_;
  PooledArray probe_area_;
  PooledArray ack_area_;
  PooledArray stream_area_;
};

}  // namespace morvane::quic
