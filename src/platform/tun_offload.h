// What a TUN descriptor with offloads hands over, cut back into IP packets.
//
// With the virtio-net header on (IFF_VNET_HDR) and checksum and TCP
// segmentation offload granted (TUNSETOFFLOAD), the kernel skips work it
// would otherwise do per packet: one read returns a 10-byte header and then
// either one packet whose TCP or UDP checksum is left for us to finish, or
// one TCP segment of up to 64 KiB that we cut into segments of the size the
// header names. Fewer, larger reads are the point: a bulk TCP flow through
// the tunnel costs one read per ~40 packets instead of one per packet.
//
//   TunOffloadReader reader;
//   if (reader.Load(frame)) {                       // frame: header + packet, as read
//     while (reader.Pending()) send(reader.Next(buffer));
//   }
//
// The packets that come out are what the kernel would have sent without
// offloads: whole IPv4 or IPv6 packets with correct checksums, none larger
// than the interface's MTU unless the kernel sent it that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace morvane::platform {

// The header of the virtio-net device (the "legacy" layout TUN uses by
// default), in the byte order of the machine.
struct VirtioNetHeader {
  static constexpr std::size_t kSize = 10;
  // flags
  static constexpr std::uint8_t kNeedsChecksum = 1;
  // gso_type
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;

  static std::optional<VirtioNetHeader> Parse(ByteSpan bytes) noexcept;
  // Writes the header into the first kSize bytes of `out`.
  void WriteTo(MutableByteSpan out) const noexcept;
};

class TunOffloadReader {
 public:
  // `udp_segmentation`: the kernel was granted UDP segmentation offload, so
  // frames of that type are cut too (otherwise they are refused).
  explicit TunOffloadReader(bool udp_segmentation = false) noexcept : udp_segmentation_(udp_segmentation) {}

  // Takes what one read returned; the bytes must stay where they are until
  // the last packet is out, and are changed in place. False, with nothing
  // pending, when the frame is not one this reader can cut (a short or
  // inconsistent header, a segmentation type it did not ask for).
  bool Load(MutableByteSpan frame) noexcept;

  bool Pending() const noexcept { return remaining_ > 0 || whole_; }

  // Writes the next packet to the start of `out` and returns its length.
  // When it is longer than `out`, the length returned says so and the
  // packet is lost. 0 when nothing is pending.
  std::size_t Next(MutableByteSpan out) noexcept;

 private:
  bool LoadWhole(MutableByteSpan packet, const VirtioNetHeader& header) noexcept;
  bool LoadSegments(MutableByteSpan packet, const VirtioNetHeader& header) noexcept;

  // A packet handed out as it is.
  bool whole_ = false;
  MutableByteSpan packet_;
  bool udp_segmentation_ = false;
  // The segmentation state: the headers (IP and TCP or UDP), the payload,
  // the segment size and how much payload is left.
  bool ipv6_ = false;
  bool udp_ = false;
  std::size_t ip_header_length_ = 0;
  std::size_t headers_length_ = 0;
  std::size_t segment_size_ = 0;
  std::size_t offset_ = 0;
  std::size_t remaining_ = 0;
  std::uint16_t next_identification_ = 0;
};

// The other way: consecutive segments of one TCP flow, as a burst arrives
// from the tunnel, joined into one large segment that one write hands to
// the kernel (which then takes it as one packet through its stack, as if
// its own receive offload had joined them); with UDP joining on, also
// consecutive datagrams of one UDP flow, joined into one datagram the kernel
// cuts again into the same datagrams (UDP segmentation offload) before any
// socket sees them.
//
//   TunOffloadWriter writer;
//   for (packet : burst) {
//     if (!writer.TryAppend(packet)) {
//       if (!writer.Empty()) write(writer.TakeFrame());
//       if (!writer.TryAppend(packet)) write(header of zeros + packet);
//     }
//   }
//   if (!writer.Empty()) write(writer.TakeFrame());
//
// Only what the kernel's own receive offload would join is joined: TCP
// segments (ACK, with PSH on the last only) of one flow, in sequence, with
// headers alike in every byte but the lengths, identification, sequence
// number and checksums, each of the same size but the last, and each with a
// correct checksum (the joined segment's checksum is then left to the
// kernel, which trusts it). UDP datagrams join on the same terms: one flow,
// headers alike but for lengths, identification and checksums, each of the
// same size but the last (which ends the run when shorter), each with a
// correct, non-zero checksum, and at most kMaximumUdpSegments of them.
class TunOffloadWriter {
 public:
  // The most datagrams the kernel cuts one UDP datagram into.
  static constexpr std::size_t kMaximumUdpSegments = 64;

  explicit TunOffloadWriter(bool join_udp = false);

  // Adds the packet to what is held: false when it cannot be joined to it
  // (or, with nothing held, cannot start a join), and nothing changes.
  bool TryAppend(ByteSpan packet) noexcept;
  bool Empty() const noexcept { return count_ == 0; }
  // Packets held.
  std::size_t Count() const noexcept { return count_; }

  // The frame (header and packet) to write for what is held, which is then
  // no longer held; valid until the next call on the writer.
  ByteSpan TakeFrame() noexcept;

 private:
  bool CanStart(ByteSpan packet, std::size_t& ip_header, std::size_t& headers, bool& udp) const noexcept;

  bool join_udp_ = false;
  Bytes frame_;
  std::size_t count_ = 0;
  std::size_t length_ = 0;  // of the packet held, without the header
  bool ipv6_ = false;
  bool udp_ = false;
  bool closed_ = false;
  std::size_t ip_header_length_ = 0;
  std::size_t headers_length_ = 0;
  std::size_t segment_size_ = 0;
  std::uint32_t next_sequence_ = 0;
};

}  // namespace morvane::platform
