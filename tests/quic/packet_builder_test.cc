// What each kind of command becomes on the wire, and the ACK-only frame.
#include "quic/packet_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_writer.h"
#include "quic/recovery/ack_tracker.h"
#include "quic/security/protected_packet_codec.h"
#include "tests/quic/vectors/vector_key_sets.h"

namespace morvane::quic {
namespace {

constexpr std::size_t kMaxUdp = 1200;

// Values count up from first and wrap at 256, so a copy from the wrong offset shows as wrong bytes
// unless the error is a multiple of 256.
Bytes Sequence(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

SendCommand Of(SendCommand::Kinds kind) { return SendCommand{.Kind = std::move(kind)}; }

// A client's builder whose streams hold `stream_data_` at offset 1000 of
// stream 4, and the server side that opens what it seals.
class PacketBuilderTest : public ::testing::Test, protected vectors::VectorConnectionEnds {
 protected:
  // Index 0 of stream_data_ stands for this stream offset; reads below it are refused.
  static constexpr std::uint64_t kStreamBase = 1000;

  // The callback uses stream_data_ and reads_, which are declared below and so constructed later;
  // it must not run before the fixture is complete. Returning false makes Build yield an empty
  // result.
  PacketBuilder builder_{
      kMaxUdp, [this](std::uint64_t id, std::uint64_t offset, MutableByteSpan out) {
        reads_.push_back({id, offset, out.size()});
        // The base is tested before the unsigned subtraction: offset 999 with 10 bytes would
        // otherwise wrap to an end of 9 and pass. A read of 500 at 2000 ends at 1000 + 500 = 1500,
        // inside the 3000 bytes held.
        if (id != 4 || offset < kStreamBase || offset - kStreamBase + out.size() > stream_data_.size()) {
          return false;
        }
        std::copy_n(stream_data_.begin() + static_cast<std::ptrdiff_t>(offset - kStreamBase), out.size(), out.begin());
        return true;
      }};
  Bytes stream_data_ = Sequence(3000, 0);
  struct Read {
    std::uint64_t Id, Offset;
    std::size_t Length;
  };
  std::vector<Read> reads_;

  std::optional<PacketBuilder::Frame> Build(const SendCommand& command,
                                            PacketBuilder::Area area = PacketBuilder::Area::Command) {
    return builder_.Build(command, server_id_.Length(), area);
  }

  // Seals the frame as packet 7, opens it as the server would and returns
  // the plaintext; checks the size the gate was told.
  Bytes SealAndOpen(const PacketBuilder::Frame& frame, QuicPacketHeader& header) {
    PooledDatagram datagram = PacketBuilder::Seal(frame, server_id_, client_id_, 7, client_);
    EXPECT_EQ(datagram.Length(), PacketBuilder::PacketSize(frame, server_id_.Length(), client_id_.Length()));
    Bytes plaintext(2048);
    std::uint64_t pn = 0;
    int length = 0;
    // A 1-RTT header does not state the length of its connection ID, so the receiver passes the
    // length of its own. The checks are EXPECTs because ASSERT returns void and cannot be used in
    // a function that returns bytes.
    EXPECT_TRUE(ProtectedPacketCodec::TryDecode(datagram.Memory(), static_cast<int>(server_id_.Length()), server_, 7,
                                                plaintext, header, pn, length));
    EXPECT_EQ(pn, 7u);
    plaintext.resize(static_cast<std::size_t>(std::max(length, 0)));
    return plaintext;
  }
};

// One frame, then at most padding.
QuicFrameView OnlyFrame(ByteSpan plaintext) {
  QuicFrameReader reader(plaintext);
  QuicFrameView frame;
  EXPECT_TRUE(reader.TryRead(frame));
  QuicFrameView rest;
  while (reader.TryRead(rest)) EXPECT_EQ(rest.Type, QuicFrameType::Padding);
  // The loop ends on malformed bytes as well as at the end of the plaintext; only a remainder of
  // zero tells the two apart.
  EXPECT_EQ(reader.Remaining(), 0u);
  return frame;
}

Bytes DataOf(const QuicFrameView& frame) { return Bytes(frame.Data.begin(), frame.Data.end()); }

// Each row is built, checked for flags and type byte, sealed, opened on the server side and parsed
// back. The meaning of value1 to value3 changes with the frame type.
TEST_F(PacketBuilderTest, EachKindBuildsItsFrame) {
  const Bytes hello = Sequence(40, 0x30);
  const Bytes datagram = Sequence(100, 0x50);
  const std::string reason = "going away";
  struct Case {
    const char* name;
    SendCommand command;
    std::uint8_t wire_type;
    QuicFrameType type;
    std::uint64_t value1, value2, value3;
    bool flag;
    Bytes data;
    bool ack_eliciting, retransmit, initial;
  };
  std::vector<Case> cases;
  // Offset 1010 is index 10 of the stream data, hence bytes 10 to 29. Type 0x0E is the STREAM base
  // 0x08 with the offset bit 0x04 and the length bit 0x02; Fin adds 0x01.
  cases.push_back({"stream", Of(SendCommand::Stream{.StreamId = 4, .Offset = 1010, .Length = 20}), 0x0E,
                   QuicFrameType::Stream, 4, 1010, 20, false,
                   Bytes(stream_data_.begin() + 10, stream_data_.begin() + 30), true, true, false});
  cases.push_back({"stream with fin", Of(SendCommand::Stream{.StreamId = 4, .Offset = 1000, .Length = 3, .Fin = true}),
                   0x0F, QuicFrameType::Stream, 4, 1000, 3, true, Bytes{0, 1, 2}, true, true, false});
  // An empty write reads nothing from the stream.
  cases.push_back({"empty stream", Of(SendCommand::Stream{.StreamId = 8, .Offset = 77}), 0x0E, QuicFrameType::Stream, 8,
                   77, 0, false, Bytes{}, true, true, false});
  cases.push_back({"handshake", Of(SendCommand::Handshake{PooledSegment::CopyFrom(hello)}), 0x06, QuicFrameType::Crypto,
                   0, hello.size(), 0, false, hello, true, true, true});
  cases.push_back({"max data", Of(SendCommand::MaxData{.FlowLimit = 25165824}), 0x10, QuicFrameType::MaxData, 25165824,
                   0, 0, false, Bytes{}, true, true, false});
  cases.push_back({"max stream data", Of(SendCommand::MaxStreamData{.StreamId = 9, .FlowLimit = 3145728}), 0x11,
                   QuicFrameType::MaxStreamData, 9, 3145728, 0, false, Bytes{}, true, true, false});
  // A lost DATAGRAM is not sent again, so it elicits an ACK without asking for retransmission;
  // PING below follows the same pattern.
  cases.push_back({"datagram", Of(SendCommand::Datagram{PooledSegment::CopyFrom(datagram)}), 0x31,
                   QuicFrameType::Datagram, datagram.size(), 0, 0, false, datagram, true, false, false});
  cases.push_back(
      {"ping", Of(SendCommand::Ping{}), 0x01, QuicFrameType::Ping, 0, 0, 0, false, Bytes{}, true, false, false});
  // CONNECTION_CLOSE neither elicits an ACK nor is retransmitted. Its second value, the frame type
  // tied to the error, is 0, and the third is the length of the reason, 10.
  cases.push_back({"close",
                   Of(SendCommand::Close{.ErrorCode = 0x202, .Payload = PooledSegment::CopyFrom(AsBytes(reason))}),
                   0x1C, QuicFrameType::ConnectionClose, 0x202, 0, reason.size(), false,
                   Bytes(reason.begin(), reason.end()), false, false, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PacketBuilder::Frame> frame = Build(c.command);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->AckEliciting, c.ack_eliciting);
    EXPECT_EQ(frame->Retransmit, c.retransmit);
    EXPECT_EQ(frame->Initial, c.initial);
    ASSERT_FALSE(frame->Plaintext.empty());
    // The types in the table are below 64 and fit a one-byte varint, so the first byte is the
    // whole type.
    EXPECT_EQ(frame->Plaintext[0], c.wire_type);
    QuicPacketHeader header;
    const Bytes plaintext = SealAndOpen(*frame, header);
    EXPECT_EQ(header.Type, c.initial ? QuicPacketType::Initial : QuicPacketType::OneRtt);
    if (c.initial) {
      // The hello's Initial is padded to the minimum size whatever the frame.
      EXPECT_EQ(PacketBuilder::PacketSize(*frame, server_id_.Length(), client_id_.Length()),
                static_cast<std::size_t>(PacketBuilder::kMinimumInitialSize));
    } else {
      // Nothing but the frame: no padding in a 1-RTT packet.
      EXPECT_EQ(plaintext.size(), frame->Plaintext.size());
    }
    const QuicFrameView view = OnlyFrame(plaintext);
    EXPECT_EQ(view.Type, c.type);
    EXPECT_EQ(view.Value1, c.value1);
    EXPECT_EQ(view.Value2, c.value2);
    EXPECT_EQ(view.Value3, c.value3);
    EXPECT_EQ(view.Flag, c.flag);
    EXPECT_EQ(DataOf(view), c.data);
  }
}

// A stream command names a range and carries no bytes, so the same command can succeed at first
// and yield nothing once the data is gone.
TEST_F(PacketBuilderTest, StreamDataIsReadWhenTheFrameIsBuilt) {
  const SendCommand command = Of(SendCommand::Stream{.StreamId = 4, .Offset = 2000, .Length = 500});
  ASSERT_TRUE(Build(command).has_value());
  ASSERT_EQ(reads_.size(), 1u);
  EXPECT_EQ(reads_[0].Id, 4u);
  EXPECT_EQ(reads_[0].Offset, 2000u);
  EXPECT_EQ(reads_[0].Length, 500u);
  // Acknowledged meanwhile through another packet: nothing is left to send.
  stream_data_.resize(1200);
  // The range still ends at index 1500, now past the 1200 bytes held, so the callback refuses and
  // Build returns an empty optional instead of throwing. Stream 12 is refused for its ID.
  EXPECT_FALSE(Build(command).has_value());
  EXPECT_FALSE(Build(Of(SendCommand::Stream{.StreamId = 12, .Offset = 0, .Length = 10})).has_value());
}

TEST_F(PacketBuilderTest, FrameLargerThanThePacketIsRefused) {
  // 1200 bytes of packet leave 1167 for the frame (21 + a 12-byte ID);
  // DATAGRAM adds 3 bytes of type and length.
  const std::size_t room = PacketBuilder::FrameRoom(kMaxUdp, server_id_.Length());
  ASSERT_EQ(room, 1167u);
  // A payload of 1164 bytes needs a two-byte length, since one byte reaches only 63: 1 + 2 + 1164
  // = 1167, exactly the room.
  const SendCommand fits = Of(SendCommand::Datagram{PooledSegment::CopyFrom(Bytes(room - 3, 1))});
  const std::optional<PacketBuilder::Frame> frame = Build(fits);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(PacketBuilder::PacketSize(*frame, server_id_.Length(), client_id_.Length()), kMaxUdp);
  // One byte more makes 1168 against 1167. An oversized frame throws, unlike the empty result that
  // means nothing is left to send.
  const SendCommand too_large = Of(SendCommand::Datagram{PooledSegment::CopyFrom(Bytes(room - 2, 1))});
  EXPECT_THROW(Build(too_large), InvalidOperationError);
}

TEST_F(PacketBuilderTest, ProbeAreaLeavesTheWaitingPacketAlone) {
  const std::optional<PacketBuilder::Frame> waiting =
      Build(Of(SendCommand::Stream{.StreamId = 4, .Offset = 1000, .Length = 1000}));
  ASSERT_TRUE(waiting.has_value());
  // Plaintext is a view, so the bytes are copied now; comparing the view with itself later would
  // hide an overwrite by a probe.
  const Bytes before(waiting->Plaintext.begin(), waiting->Plaintext.end());
  // A probe that passes it, with stream data of its own.
  ASSERT_TRUE(Build(Of(SendCommand::Stream{.StreamId = 4, .Offset = 2500, .Length = 500}), PacketBuilder::Area::Probe)
                  .has_value());
  ASSERT_TRUE(Build(Of(SendCommand::Ping{}), PacketBuilder::Area::Probe).has_value());
  EXPECT_EQ(Bytes(waiting->Plaintext.begin(), waiting->Plaintext.end()), before);
  EXPECT_NE(waiting->Plaintext.data(), builder_.AckArea().data());
}

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The ACK frame the ACK-only packet of an area of `area` bytes carries, as
// the connection builds it: the tracker writes into the frame's room.
ByteSpan WriteAckFrame(MutableByteSpan area, std::size_t destination_id_length, const Ranges& received) {
  AckTracker tracker;
  for (const auto& [low, high] : received) {
    for (std::int64_t n = low; n <= high; ++n) tracker.OnPacketReceived(n);
  }
  // Limiting the writer to the frame's room reserves the bytes the packet adds around it: an area
  // of 60 with a 12-byte ID leaves 60 - 21 - 12 = 27.
  QuicFrameWriter writer(area.first(PacketBuilder::FrameRoom(area.size(), destination_id_length)));
  if (!tracker.WriteAckFrame(writer)) {
    EXPECT_TRUE(writer.Written().empty());
    return {};
  }
  return writer.Written();
}

TEST_F(PacketBuilderTest, AckFrameIsTrimmedToThePacket) {
  // Ranges 0-2, 4-4, ..., every fourth number missing, 200 ranges.
  Ranges many;
  // The last range is 796-798, so 798 is the largest. One missing number is encoded as Gap 0,
  // because the next range ends at low - Gap - 2: 796 - 0 - 2 = 794.
  for (std::int64_t i = 0; i < 200; ++i) many.emplace_back(i * 4, i * 4 + 2);
  struct Case {
    const char* name;
    Ranges received;
    std::size_t area;
    bool written;
    std::uint64_t largest, first_range, pairs;
    // Every pair's Gap; each range is 3 numbers long (Length 2).
    std::uint8_t gap;
  };
  std::vector<Case> cases;
  cases.push_back({"one range", {{3, 10}}, kMaxUdp, true, 10, 7, 0, 0});
  // Largest 10, first range 8-10 (2), then Gap 1, Length 2: 3-5.
  cases.push_back({"two ranges", {{3, 5}, {8, 10}}, kMaxUdp, true, 10, 2, 1, 1});
  // The newest range is the First ACK Range, leaving 199 pairs: 398 bytes after 7 bytes of other
  // fields. In the 27-byte case below those fields take 6, as the pair count shrinks to one byte,
  // and the 21 left hold 10 whole pairs.
  cases.push_back({"many ranges in a full packet", many, kMaxUdp, true, 798, 2, 199, 0});
  // 60 bytes of packet leave 27 for the frame: the newest ranges that fit.
  cases.push_back({"many ranges in a small packet", many, 60, true, 798, 2, 10, 0});
  // 0-300: the whole range takes 7 bytes (two-byte largest and first
  // range), the largest alone 6.
  cases.push_back({"largest alone", {{0, 300}}, 21 + 12 + 6, true, 300, 0, 0, 0});
  // One byte short of the smallest form: type 1, largest 2, delay 1, count 1 and first range 1
  // make 6, and only 5 are available.
  cases.push_back({"no room", {{0, 300}}, 21 + 12 + 5, false, 0, 0, 0, 0});
  cases.push_back({"nothing received", {}, kMaxUdp, false, 0, 0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MutableByteSpan area = builder_.AckArea().first(c.area);
    const ByteSpan frame = WriteAckFrame(area, server_id_.Length(), c.received);
    if (!c.written) {
      EXPECT_TRUE(frame.empty());
      continue;
    }
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.data(), area.data());
    EXPECT_LE(frame.size(), PacketBuilder::FrameRoom(c.area, server_id_.Length()));
    const PacketBuilder::Frame packet{.Plaintext = frame, .AckEliciting = false};
    EXPECT_LE(PacketBuilder::PacketSize(packet, server_id_.Length(), client_id_.Length()), c.area);
    QuicFrameReader reader(frame);
    QuicFrameView view;
    ASSERT_TRUE(reader.TryRead(view));
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(view.Type, QuicFrameType::Ack);
    EXPECT_EQ(view.Value1, c.largest);
    EXPECT_EQ(view.Value2, 0u);  // ACK delay
    EXPECT_EQ(view.Value3, c.first_range);
    // One byte each for Gap and Length here.
    ASSERT_EQ(view.Data.size(), 2 * c.pairs);
    for (std::size_t i = 0; i < view.Data.size(); i += 2) {
      EXPECT_EQ(view.Data[i], c.gap) << i;
      EXPECT_EQ(view.Data[i + 1], 2) << i;
    }
  }
}

}  // namespace
}  // namespace morvane::quic
