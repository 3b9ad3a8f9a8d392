/*
 * Checks both directions of TUN segmentation offload against packets forged independently. On the
 * read side, Frame wraps a packet as the kernel would hand it over, a TunOffloadReader loads it,
 * and Drain takes out the pieces for comparison. On the write side, a burst goes packet by packet
 * into a TunOffloadWriter, and the frame taken from it goes back through a reader, which must give
 * the same burst again. The helpers share one flow and its starting numbers, so changing one
 * shifts what several tests expect.
 */
#include "platform/tun_offload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ipv4_packet.h"
#include "testing/packet_forge.h"

namespace morvane::platform {
namespace {

using test::ChecksumErrors;
using test::PacketForge;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;

// A TCP timestamp option, as the kernel's own segments carry.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

Bytes Chunk(const Bytes& payload, std::size_t offset, std::size_t size) {
  return Bytes(payload.begin() + static_cast<std::ptrdiff_t>(offset),
               payload.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Since 13 is odd, the values (5, 18, 31, ...) repeat only after 256 bytes. The segment sizes used
// here are not multiples of 256, so a segment cut at the wrong offset shows up in the comparison.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bytes;
}

// The forge is returned by value, so a caller can change sequence, flags or payload without
// touching another's packet. The twelve option bytes make the TCP header 32 bytes long, which
// catches code that takes it to be 20. Identification starts at 0xFFFE so that the third packet of
// a cut or burst wraps to 0.
PacketForge Flow(bool ipv6) {
  PacketForge forge = ipv6 ? PacketForge::Ipv6("fd00::1", "fd00::2") : PacketForge::Ipv4("10.8.0.2", "10.8.0.5");
  forge.Tcp(40000, 5201).TcpOption(kTimestamps);
  if (!ipv6) forge.Identification(0xFFFE).DontFragment();
  return forge;
}

// What the kernel hands over: the header, then the packet with only the
// pseudo-header's sum in the checksum field (it leaves the rest to us).
Bytes Frame(const VirtioNetHeader& header, Bytes packet) {
  // The packet came in by value: the partial sum goes into this copy, and the caller's packet
  // keeps its finished checksum to compare with.
  Bytes frame(VirtioNetHeader::kSize);
  header.WriteTo(frame);
  const std::size_t field = header.checksum_start + header.checksum_offset;
  // The checksum offsets count from the packet's start, not the frame's. The bound lets a refusal
  // case ask for a checksum beyond the packet's end: the frame is still built, and nothing is
  // written outside the packet.
  if ((header.flags & VirtioNetHeader::kNeedsChecksum) && field + 2 <= packet.size()) {
    const bool ipv6 = (packet[0] >> 4) == 6;
    // The two addresses fill bytes 8 to 39 of an IPv6 header and 12 to 19 of an IPv4 one. Reading
    // the protocol from byte 6 in IPv6 holds only while no extension header is present.
    const ByteSpan addresses = ipv6 ? ByteSpan(packet.data() + 8, 32) : ByteSpan(packet.data() + 12, 8);
    const std::uint8_t protocol = ipv6 ? packet[6] : packet[9];
    const std::uint64_t pseudo =
        AddInternetChecksumWords(addresses, std::uint64_t{protocol} + packet.size() - header.checksum_start);
    // Folded but not complemented, because it is only a seed: whoever finishes the checksum sums
    // the transport bytes with this field included and complements the result.
    WriteU16BE(packet.data() + field, FoldInternetChecksum(pseudo));
  }
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// The ECN bit is set on top of the type, so a reader has to mask it off before it can tell the two
// TCP types apart. The header length is not filled in, so the reader cannot take it from here.
VirtioNetHeader Segmentation(bool ipv6, std::uint16_t segment_size, std::uint16_t transport_start) {
  VirtioNetHeader header;
  header.flags = VirtioNetHeader::kNeedsChecksum;
  header.gso_type = (ipv6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4) | VirtioNetHeader::kGsoEcn;
  header.gso_size = segment_size;
  header.checksum_start = transport_start;
  header.checksum_offset = 16;
  return header;
}

std::vector<Bytes> Drain(TunOffloadReader& reader, std::size_t buffer_size = 65535) {
  std::vector<Bytes> packets;
  Bytes buffer(buffer_size);
  while (reader.Pending()) {
    const std::size_t n = reader.Next(buffer);
    // Next returns the packet's full size even when the buffer is smaller, so n can exceed the
    // buffer; the minimum keeps the copy inside it.
    packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, buffer.size())));
  }
  EXPECT_EQ(reader.Next(buffer), 0u);
  return packets;
}

// One large segment comes out as the packets the kernel would have sent:
// each compared with one built independently, down to every byte (lengths,
// identifications, sequence numbers, flags, both checksums).
TEST(TunOffloadReaderTest, CutsALargeTcpSegmentIntoThePacketsOfItsSegmentSize) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    // 3 * 1148 + 500 = 3944 payload bytes give three full packets and a fourth of 500, so a first,
    // a middle and a shorter last one are all covered.
    constexpr std::size_t kSegment = 1148;
    const Bytes payload = Pattern(3 * kSegment + 500);
    const std::uint32_t sequence = 0xFFFFF000;  // wraps within the segment
    const std::uint8_t flags = kAck | kPsh | kFin | kCwr;
    Bytes large = Flow(ipv6).Sequence(sequence).TcpFlags(flags).Payload(payload).Build();
    const std::uint16_t transport_start = ipv6 ? 40 : 20;
    Bytes frame = Frame(Segmentation(ipv6, kSegment, transport_start), large);

    TunOffloadReader reader;
    ASSERT_TRUE(reader.Load(frame));
    const std::vector<Bytes> packets = Drain(reader);
    ASSERT_EQ(packets.size(), 4u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const bool first = i == 0;
      const bool last = i + 1 == packets.size();
      const std::size_t size = last ? 500 : kSegment;
      std::uint8_t expected_flags = flags;
      // The four flags together are 0x99. FIN and PSH speak of the end of the data, and CWR must
      // reach the peer once, so the first packet carries 0x90, the two middle ones 0x10 and the
      // last 0x19.
      if (!last) expected_flags &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (!first) expected_flags &= static_cast<std::uint8_t>(~kCwr);
      PacketForge expected = Flow(ipv6)
                                 .Sequence(sequence + static_cast<std::uint32_t>(i * kSegment))
                                 .TcpFlags(expected_flags)
                                 .Payload(Chunk(payload, i * kSegment, size));
      if (!ipv6) expected.Identification(static_cast<std::uint16_t>(0xFFFE + i));
      EXPECT_EQ(ChecksumErrors(packets[i]), "");
      EXPECT_EQ(packets[i], expected.Build());
    }
  }
}

// A packet the kernel did not segment: handed out whole, with the
// checksum it left open finished, and untouched when it left none open.
TEST(TunOffloadReaderTest, FinishesTheChecksumOfAWholePacket) {
  struct Case {
    const char* name;
    Bytes packet;
    std::uint16_t transport_start;
    std::uint16_t checksum_offset;
  };
  // transport_start is the length of the IP header; the checksum lies 6 bytes into a UDP header
  // and 16 into a TCP one. The odd payloads (301, 77 and 1) leave a single last byte, which is
  // summed as a word padded with zero.
  const Case cases[] = {
      {"UDP over IPv4", PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Udp(53, 4000).PayloadSize(301).Build(), 20, 6},
      {"TCP over IPv4", Flow(false).Payload(Pattern(90)).Build(), 20, 16},
      {"UDP over IPv6", PacketForge::Ipv6("fd00::1", "fd00::2").Udp(53, 4000).PayloadSize(77).Build(), 40, 6},
      {"TCP over IPv6", Flow(true).Payload(Pattern(1)).Build(), 40, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtioNetHeader header;
    header.flags = VirtioNetHeader::kNeedsChecksum;
    header.checksum_start = c.transport_start;
    header.checksum_offset = c.checksum_offset;
    Bytes frame = Frame(header, c.packet);
    TunOffloadReader reader;
    ASSERT_TRUE(reader.Load(frame));
    EXPECT_EQ(Drain(reader), std::vector<Bytes>{c.packet});

    // Nothing asked: the bytes go through as they came.
    Bytes plain = Frame(VirtioNetHeader{}, c.packet);
    // An arbitrary value in the checksum field shows that the reader leaves it alone when the flag
    // is not set; recomputing it would change these two bytes.
    WriteU16BE(plain.data() + VirtioNetHeader::kSize + c.transport_start + c.checksum_offset, 0xBEEF);
    ASSERT_TRUE(reader.Load(plain));
    EXPECT_EQ(Drain(reader), std::vector<Bytes>{Bytes(plain.begin() + VirtioNetHeader::kSize, plain.end())});
  }
}

// A UDP datagram whose checksum comes to zero is sent with all ones, since
// zero means it has none.
TEST(TunOffloadReaderTest, AZeroUdpChecksumIsSentAsAllOnes) {
  // The packet has 20 + 8 + 10 = 38 bytes. Its last word starts at byte 36, an even distance from
  // the UDP header, so it lines up with the words of the sum and can bring it to a chosen total.
  Bytes packet = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Udp(53, 4000).PayloadSize(10).Build();
  // Adjust the last payload word so that the sum comes to 0xFFFF.
  WriteU16BE(packet.data() + packet.size() - 2, 0);
  WriteU16BE(packet.data() + 26, 0);
  const std::uint32_t pseudo = 0x0A08 + 0x0002 + 0x0A08 + 0x0005 + kIpProtocolUdp + (packet.size() - 20);
  const std::uint16_t sum =
      FoldInternetChecksum(AddInternetChecksumWords(ByteSpan(packet.data() + 20, packet.size() - 20), pseudo));
  // With the last word at zero the rest adds up to sum. Putting in the complement brings the total
  // to 0xFFFF, and the complement of that, the checksum, is 0.
  WriteU16BE(packet.data() + packet.size() - 2, static_cast<std::uint16_t>(~sum));
  VirtioNetHeader header;
  header.flags = VirtioNetHeader::kNeedsChecksum;
  header.checksum_start = 20;
  header.checksum_offset = 6;
  Bytes frame = Frame(header, packet);
  TunOffloadReader reader;
  ASSERT_TRUE(reader.Load(frame));
  const std::vector<Bytes> packets = Drain(reader);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(ReadU16BE(packets[0].data() + 26), 0xFFFF);
  EXPECT_EQ(ChecksumErrors(packets[0]), "");
}

// One reader serves all the parts, so each Load also starts from the state the part before it
// left.
TEST(TunOffloadReaderTest, EdgesOfSegmentation) {
  TunOffloadReader reader;
  SCOPED_TRACE("a payload of exactly one segment, and a segment of no payload, are one packet each");
  for (const std::size_t size : {std::size_t{600}, std::size_t{0}}) {
    const Bytes packet = Flow(false).TcpFlags(kAck | kPsh).Payload(Pattern(size)).Build();
    Bytes frame = Frame(Segmentation(false, 600, 20), packet);
    ASSERT_TRUE(reader.Load(frame));
    const std::vector<Bytes> packets = Drain(reader);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], packet);
  }

  SCOPED_TRACE("a buffer too small for one segment loses that one only");
  const Bytes payload = Pattern(3 * 500);
  Bytes frame = Frame(Segmentation(false, 500, 20), Flow(false).Sequence(0).Payload(payload).Build());
  ASSERT_TRUE(reader.Load(frame));
  Bytes small(100);
  // The result is the size the segment needs, 20 + 32 + 500 = 552, although the buffer has 100
  // bytes; a result larger than the buffer tells the caller of the loss. The lost segment has
  // still used up its numbers, so the next one carries identification 0xFFFF and sequence 500.
  EXPECT_EQ(reader.Next(small), 20u + 32u + 500u);
  const std::vector<Bytes> rest = Drain(reader);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], Flow(false).Identification(0xFFFF).Sequence(500).Payload(Chunk(payload, 500, 500)).Build());

  SCOPED_TRACE("a new frame replaces what was left of the last one");
  ASSERT_TRUE(reader.Load(frame));
  ASSERT_TRUE(reader.Pending());
  Bytes plain = Frame(VirtioNetHeader{}, PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Icmp(8, 0).Build());
  ASSERT_TRUE(reader.Load(plain));
  EXPECT_EQ(Drain(reader).size(), 1u);
}

// Frames the reader cannot cut are refused and leave nothing pending.
TEST(TunOffloadReaderTest, RefusesFramesItCannotCut) {
  const Bytes tcp4 = Flow(false).Payload(Pattern(3000)).Build();
  const Bytes tcp6 = Flow(true).Payload(Pattern(3000)).Build();
  const Bytes udp4 = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Udp(1, 2).PayloadSize(3000).Build();
  const auto with = [](VirtioNetHeader header, auto change) {
    change(header);
    return header;
  };
  const VirtioNetHeader tso4 = Segmentation(false, 1000, 20);
  Bytes truncated_tcp_header = Frame(tso4, tcp4);
  truncated_tcp_header.resize(VirtioNetHeader::kSize + 20 + 16);
  Bytes long_tcp_offset = Frame(tso4, tcp4);
  long_tcp_offset[VirtioNetHeader::kSize + 20 + 12] = 0xF0;  // 60 bytes claimed; fine only if present
  // The fixed 20 bytes are all there, but only 40 of the 60 claimed, so the claimed length has to
  // be checked against the packet's end as well.
  long_tcp_offset.resize(VirtioNetHeader::kSize + 20 + 40);
  struct Case {
    const char* name;
    Bytes frame;
  };
  // Types 3 and 5 are virtio's UDP fragmentation and UDP segmentation, and the reader below is
  // made without the UDP grant. In the two cases with the wrong IP version, header and packet are
  // each well formed but do not belong together, so the version in the packet must be looked at
  // besides the type.
  const Case cases[] = {
      {"shorter than the header", Bytes(VirtioNetHeader::kSize - 1, 0)},
      {"the header alone", Bytes(VirtioNetHeader::kSize, 0)},
      {"UDP fragmentation (not asked for)", Frame(with(tso4, [](auto& h) { h.gso_type = 3; }), udp4)},
      {"UDP segmentation (not asked for)", Frame(with(tso4, [](auto& h) { h.gso_type = 5; }), udp4)},
      {"a segment size of zero", Frame(with(tso4, [](auto& h) { h.gso_size = 0; }), tcp4)},
      {"IPv4 segmentation of an IPv6 packet", Frame(tso4, tcp6)},
      {"IPv6 segmentation of an IPv4 packet", Frame(Segmentation(true, 1000, 40), tcp4)},
      {"TCP segmentation of UDP", Frame(with(tso4, [](auto& h) { h.checksum_offset = 6; }), udp4)},
      {"a TCP header cut short", truncated_tcp_header},
      {"a TCP header longer than the packet", long_tcp_offset},
      {"a checksum past the packet's end", Frame(with(VirtioNetHeader{},
                                                      [](auto& h) {
                                                        h.flags = VirtioNetHeader::kNeedsChecksum;
                                                        // The UDP packet has 20 + 8 + 3000 = 3028 bytes. The
                                                        // checksum's first byte, at 20 + 3007 = 3027, is the
                                                        // last one there, and its second lies outside, so a
                                                        // check of the start alone would let this through.
                                                        h.checksum_start = 20;
                                                        h.checksum_offset = 3007;  // its last byte is one past the end
                                                      }),
                                                 udp4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.frame;
    TunOffloadReader reader;
    // Something left from a good frame must not survive a bad one.
    Bytes good = Frame(tso4, tcp4);
    ASSERT_TRUE(reader.Load(good));
    EXPECT_FALSE(reader.Load(frame));
    EXPECT_FALSE(reader.Pending());
    Bytes buffer(65535);
    EXPECT_EQ(reader.Next(buffer), 0u);
  }
}

// A burst of one flow's segments, as the peer's kernel cut it.
std::vector<Bytes> Burst(bool ipv6, std::size_t count, std::size_t segment, std::size_t last_size) {
  // count must be at least 1, since count - 1 is unsigned and would wrap.
  std::vector<Bytes> burst;
  const Bytes payload = Pattern((count - 1) * segment + last_size);
  for (std::size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    // Starting 0x100 below the top, the sequence number passes zero inside the burst: with
    // segments of 1148 bytes the second starts at 0x37C. Joining must therefore compare sequence
    // numbers modulo 2^32.
    PacketForge forge = Flow(ipv6)
                            .Sequence(0xFFFFFF00 + static_cast<std::uint32_t>(i * segment))
                            .Acknowledgement(77)
                            .TcpFlags(last ? kAck | kPsh : kAck)
                            .Payload(Chunk(payload, i * segment, last ? last_size : segment));
    if (!ipv6) forge.Identification(static_cast<std::uint16_t>(0xFFFE + i));
    burst.push_back(forge.Build());
  }
  return burst;
}

// Joined and cut again, a burst comes back byte for byte: the joined
// segment says what the kernel needs to take it as the burst it was.
TEST(TunOffloadWriterTest, JoinsABurstThatCutsBackIntoTheSamePackets) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    const std::vector<Bytes> burst = Burst(ipv6, 5, 1148, 321);
    TunOffloadWriter writer;
    for (const Bytes& packet : burst) ASSERT_TRUE(writer.TryAppend(packet));
    EXPECT_EQ(writer.Count(), 5u);
    const ByteSpan frame = writer.TakeFrame();
    EXPECT_TRUE(writer.Empty());
    const VirtioNetHeader header = *VirtioNetHeader::Parse(frame);
    EXPECT_EQ(header.gso_type, ipv6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4);
    // The size is that of the full segments. The 321-byte tail needs no field of its own, because
    // it is what remains after four cuts of 1148.
    EXPECT_EQ(header.gso_size, 1148);
    EXPECT_EQ(header.flags, VirtioNetHeader::kNeedsChecksum);
    Bytes copy(frame.begin(), frame.end());
    TunOffloadReader reader;
    ASSERT_TRUE(reader.Load(copy));
    EXPECT_EQ(Drain(reader), burst);
  }
}

TEST(TunOffloadWriterTest, ASinglePacketGoesAsItCame) {
  const Bytes packet = Burst(false, 1, 0, 500)[0];
  TunOffloadWriter writer;
  ASSERT_TRUE(writer.TryAppend(packet));
  const ByteSpan frame = writer.TakeFrame();
  // A header of zeros asks for neither a checksum nor a cut, so the packet's own checksum has to
  // be complete already.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + VirtioNetHeader::kSize), Bytes(VirtioNetHeader::kSize, 0));
  EXPECT_EQ(Bytes(frame.begin() + VirtioNetHeader::kSize, frame.end()), packet);
}

// What the kernel would not join is not joined: the writer refuses it and
// keeps what it holds as it was.
TEST(TunOffloadWriterTest, RefusesWhatDoesNotJoin) {
  const std::vector<Bytes> burst = Burst(false, 3, 1000, 1000);
  // Edits the bytes of a finished packet, so its checksums go stale unless the change mends them.
  // Packets built through the forge get fresh ones, and a refusal there has another ground.
  const auto changed = [&](std::size_t index, auto change) {
    Bytes packet = burst[index];
    change(packet);
    return packet;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> held;
    Bytes next;
  };
  // The burst's second segment, built again with one thing changed.
  const auto second = [](PacketForge forge) {
    return forge.Sequence(0xFFFFFF00 + 1000).Acknowledgement(77).Identification(0xFFFF).PayloadSize(1000);
  };
  const PacketForge other_port = PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Tcp(40001, 5201).TcpOption(kTimestamps);
  // The joined frame names one segment size, so each segment but the last must have it. That rules
  // out one larger than the first, and anything after a short one: following 500 + 400 bytes, the
  // segment at +900 is in sequence and is still turned away.
  const Case cases[] = {
      {"another flow", {burst[0]}, second(other_port).Build()},
      {"out of sequence", {burst[0]}, burst[2]},
      {"the same segment again", {burst[0]}, burst[0]},
      {"another acknowledgement", {burst[0]}, second(Flow(false)).Acknowledgement(78).Build()},
      {"another window", {burst[0]}, second(Flow(false)).Window(1000).Build()},
      {"a FIN", {burst[0]}, second(Flow(false)).TcpFlags(kAck | kFin).Build()},
      {"larger than the first", {Burst(false, 2, 500, 500)[0]}, Burst(false, 2, 500, 1000)[1]},
      {"after a short segment",
       {Burst(false, 2, 500, 400)[0], Burst(false, 2, 500, 400)[1]},
       Flow(false).Sequence(0xFFFFFF00 + 900).Acknowledgement(77).Identification(0).PayloadSize(400).Build()},
      {"a bad checksum", {burst[0]}, changed(1, [](Bytes& p) { p.back() ^= 1; })},
      {"a changed TOS",
       {burst[0]},
       changed(1,
               [](Bytes& p) {
                 p[1] = 2;  // ECT(0), with the header checksum mended
                 // The field is zeroed first because the header checksum is computed with it at
                 // zero. Once it is valid again, the changed TOS is what the writer has to notice.
                 WriteU16BE(p.data() + 10, 0);
                 WriteU16BE(p.data() + 10, ComputeInternetChecksum(ByteSpan(p.data(), 20)));
               })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunOffloadWriter writer;
    for (const Bytes& packet : c.held) ASSERT_TRUE(writer.TryAppend(packet));
    EXPECT_FALSE(writer.TryAppend(c.next));
    EXPECT_EQ(writer.Count(), c.held.size());
  }

  SCOPED_TRACE("what cannot start a join");
  const Case starts[] = {
      {"UDP", {}, PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Udp(1, 2).PayloadSize(100).Build()},
      {"a SYN", {}, Flow(false).TcpFlags(0x02).Build()},
      {"no payload", {}, Flow(false).Build()},
      {"a fragment", {}, PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Tcp(1, 2).MoreFragments().PayloadSize(64).Build()},
      {"an ECN echo", {}, Flow(false).TcpFlags(kAck | 0x40).PayloadSize(64).Build()},
      {"a bad checksum", {}, changed(0, [](Bytes& p) { p.back() ^= 1; })},
      {"padding past its length",
       {},
       [&] {
         // The IP header still gives 20 + 32 + 1000 = 1052 bytes while the buffer holds 1053;
         // joining by buffer size would carry the extra byte into the payload.
         Bytes p = burst[0];
         p.push_back(0);
         return p;
       }()},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    TunOffloadWriter writer;
    EXPECT_FALSE(writer.TryAppend(c.next));
    EXPECT_TRUE(writer.Empty());
  }

  SCOPED_TRACE("no larger than one IP packet can be");
  TunOffloadWriter writer;
  const std::vector<Bytes> long_burst = Burst(false, 60, 1148, 1148);
  std::size_t joined = 0;
  while (joined < long_burst.size() && writer.TryAppend(long_burst[joined])) ++joined;
  // The joined packet has one IP and one TCP header, 20 + 32 = 52 bytes, and its 16-bit length
  // field ends at 65535. So 57 segments make 65488 bytes and a 58th would go over; the burst of 60
  // is long enough to get there.
  EXPECT_EQ(joined, (65535 - 52) / 1148);
}

// A burst of one UDP flow's datagrams, as the peer's application sent them.
std::vector<Bytes> UdpBurst(bool ipv6, std::size_t count, std::size_t size, std::size_t last_size) {
  // As in Burst, count must be at least 1. UDP has no sequence number, so the order of the
  // datagrams shows in their payload and, over IPv4, in the identification.
  std::vector<Bytes> burst;
  const Bytes payload = Pattern((count - 1) * size + last_size);
  for (std::size_t i = 0; i < count; ++i) {
    PacketForge forge = ipv6 ? PacketForge::Ipv6("fd00::1", "fd00::2") : PacketForge::Ipv4("10.8.0.2", "10.8.0.5");
    forge.Udp(40000, 5201);
    if (!ipv6) forge.Identification(static_cast<std::uint16_t>(0xFFFE + i)).DontFragment();
    burst.push_back(forge.Payload(Chunk(payload, i * size, i + 1 == count ? last_size : size)).Build());
  }
  return burst;
}

// With UDP segmentation granted, one large datagram comes out as the
// datagrams its sender handed the kernel, and a burst joined by the writer
// cuts back into itself; without it (as by default) neither reader nor
// writer takes UDP on.
TEST(TunOffloadUdpTest, JoinsAndCutsUdpDatagramsOnlyWhenGranted) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    const std::vector<Bytes> burst = UdpBurst(ipv6, 4, 1172, 300);
    TunOffloadWriter writer(/*join_udp=*/true);
    for (const Bytes& packet : burst) ASSERT_TRUE(writer.TryAppend(packet));
    const ByteSpan frame = writer.TakeFrame();
    const VirtioNetHeader header = *VirtioNetHeader::Parse(frame);
    EXPECT_EQ(header.gso_type, VirtioNetHeader::kGsoUdpL4);
    EXPECT_EQ(header.gso_size, 1172);
    // One IP and one UDP header stand for the whole burst: 28 bytes over IPv4 and 48 over IPv6.
    EXPECT_EQ(header.header_length, (ipv6 ? 40 : 20) + 8);
    EXPECT_EQ(header.checksum_offset, 6);
    const Bytes joined(frame.begin(), frame.end());
    EXPECT_EQ(joined.size(), VirtioNetHeader::kSize + (ipv6 ? 40 : 20) + 8 + 3 * 1172 + 300);

    Bytes copy = joined;
    TunOffloadReader reader(/*udp_segmentation=*/true);
    ASSERT_TRUE(reader.Load(copy));
    const std::vector<Bytes> packets = Drain(reader);
    ASSERT_EQ(packets.size(), burst.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      EXPECT_EQ(ChecksumErrors(packets[i]), "");
      EXPECT_EQ(packets[i], burst[i]);
    }

    copy = joined;
    TunOffloadReader plain_reader;
    EXPECT_FALSE(plain_reader.Load(copy));
    TunOffloadWriter plain_writer;
    EXPECT_FALSE(plain_writer.TryAppend(burst[0]));
  }
}

TEST(TunOffloadUdpTest, RefusesDatagramsThatDoNotJoin) {
  const std::vector<Bytes> burst = UdpBurst(false, 3, 1000, 1000);
  const auto forged = [](std::uint16_t source_port, std::size_t size) {
    return PacketForge::Ipv4("10.8.0.2", "10.8.0.5").Udp(source_port, 5201).DontFragment().PayloadSize(size).Build();
  };
  Bytes no_checksum = burst[1];
  // Byte 26 is the checksum field, 20 + 6. Zero is legal there for UDP over IPv4 and means no
  // checksum, which leaves the writer nothing to verify the datagram by.
  WriteU16BE(no_checksum.data() + 26, 0);
  Bytes bad_checksum = burst[1];
  // Flipping a payload bit makes the stored checksum stale. The writer must notice, because the
  // packets cut from a joined frame get new checksums, which would hide the damage.
  bad_checksum.back() ^= 1;
  Bytes tcp_after_udp = Burst(false, 2, 1000, 1000)[0];
  struct Case {
    const char* name;
    std::vector<Bytes> held;
    Bytes next;
  };
  const Case cases[] = {
      {"another flow", {burst[0]}, forged(40001, 1000)},
      {"larger than the first", {burst[0]}, forged(40000, 1001)},
      {"after a short datagram", {burst[0], forged(40000, 10)}, burst[2]},
      {"no checksum", {burst[0]}, no_checksum},
      {"a bad checksum", {burst[0]}, bad_checksum},
      {"TCP after UDP", {burst[0]}, tcp_after_udp},
      {"UDP after TCP", {tcp_after_udp}, burst[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunOffloadWriter writer(/*join_udp=*/true);
    for (const Bytes& packet : c.held) ASSERT_TRUE(writer.TryAppend(packet));
    EXPECT_FALSE(writer.TryAppend(c.next));
    EXPECT_EQ(writer.Count(), c.held.size());
  }

  SCOPED_TRACE("at most as many datagrams as the kernel cuts one into");
  TunOffloadWriter writer(/*join_udp=*/true);
  // The same datagram joins again and again, as UDP has no sequence number to give a repeat away.
  // A hundred of them carry only 10000 payload bytes, so the count is what stops the loop; the cap
  // of 100 must stay above kMaximumUdpSegments for that to show.
  std::size_t joined = 0;
  while (joined < 100 && writer.TryAppend(forged(40000, 100))) ++joined;
  EXPECT_EQ(joined, TunOffloadWriter::kMaximumUdpSegments);

  SCOPED_TRACE("no larger than one IP packet can be");
  TunOffloadWriter large(/*join_udp=*/true);
  joined = 0;
  while (joined < 100 && large.TryAppend(forged(40000, 1400))) ++joined;
  // The shared headers take 20 + 8 = 28 bytes, so the division gives 46 datagrams. Size is what
  // stops this loop only while kMaximumUdpSegments is greater than 46.
  EXPECT_EQ(joined, (65535 - 28) / 1400);
}

}  // namespace
}  // namespace morvane::platform
