/*
 * Checks the frame writer by writing frames into fixed-size buffers and reading them back through
 * QuicFrameReader, so the two sides are tested against each other. Hex literals in some tests pin
 * the wire form on its own, which a round trip alone could not do. Refusal is the other theme: a
 * single write that lacks room or gets a value out of range returns false and leaves the write
 * position where it was. An ACK built from a range set differs, since it drops its oldest ranges
 * to fit. WriteCases supplies one table of writes and expected views to both the round-trip test
 * and the too-small-buffer test.
 */
#include "quic/protocol/quic_frame_writer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/protocol/ack_range_set.h"
#include "quic/protocol/quic_frame_reader.h"
#include "tests/quic/protocol/frame_test_support.h"

namespace morvane::quic {
namespace {

using testing::AckedRanges;
using testing::Describe;
using testing::Hex;
using testing::SameView;
using Range = AckRangeSet::Range;
using T = QuicFrameType;

// The largest variable-length integer, 2^62 - 1: two bits of the first byte give the length, so
// eight bytes leave 62 for the value. kVarMax + 1 is therefore the smallest value to be refused.
constexpr std::uint64_t kVarMax = QuicVarInt::kMax;

// Adds packet by packet with both ends included, so {10, 12} adds 10, 11 and 12. The cost grows
// with the width of the ranges; keep them narrow.
AckRangeSet SetOf(const std::vector<Range>& ranges) {
  AckRangeSet set;
  for (const Range& r : ranges) {
    for (std::int64_t n = r.Start; n <= r.End; ++n) set.Add(n);
  }
  return set;
}

// Index 0 is the range with the highest packet numbers, so the first n are the newest. An n above
// Count() gives the whole set.
std::vector<Range> FirstRanges(const AckRangeSet& set, std::size_t n) {
  std::vector<Range> out;
  for (std::size_t i = 0; i < n && i < set.Count(); ++i) out.push_back(set[i]);
  return out;
}

TEST(QuicFrameWriterTest, AckFromRangesHasTheDocumentedBytes) {
  // Packets 8 and 9 are missing between the ranges. The wire gap is one less than the number
  // missing: 10 - 7 - 2 = 1.
  AckRangeSet set = SetOf({{10, 12}, {5, 7}});
  std::array<std::uint8_t, 64> buf{};
  QuicFrameWriter writer(buf);
  ASSERT_TRUE(writer.WriteAck(set));
  // Largest 12, delay 0, count 1, first range 2, gap 1, length 2.
  EXPECT_EQ(ToHex(writer.Written()), "020c0001020102");

  QuicFrameReader reader(writer.Written());
  QuicFrameView view;
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(AckedRanges(view), (std::vector<Range>{{10, 12}, {5, 7}}));
}

TEST(QuicFrameWriterTest, AckRangesAreReadAsTheReceiverReadsThem) {
  // Largest 10, First ACK Range 2, (Gap 1, Length 2): 8..10 and 3..5.
  Bytes bytes = Hex("02 0a 00 01 02 01 02");
  QuicFrameReader reader(bytes);
  QuicFrameView view;
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(AckedRanges(view), (std::vector<Range>{{8, 10}, {3, 5}}));

  // And the writer produces exactly these bytes for those two ranges.
  std::array<std::uint8_t, 16> buf{};
  QuicFrameWriter writer(buf);
  ASSERT_TRUE(writer.WriteAck(SetOf({{8, 10}, {3, 5}})));
  EXPECT_EQ(Bytes(writer.Written().begin(), writer.Written().end()), bytes);
}

TEST(QuicFrameWriterTest, AckIsTrimmedToTheRoomKeepingTheNewestRanges) {
  // The first range sits in the five-byte fixed part, so the ranges kept are 1 + (room - 5) / 2,
  // at most 5. Room 8 gives 1 + 1 = 2 and leaves one byte unused; below 5 not even the first range
  // fits.
  AckRangeSet set = SetOf({{40, 41}, {30, 31}, {20, 21}, {10, 11}, {0, 1}});
  // Fixed part 02 28 00 | count | 01, then pairs of two bytes each.
  struct Row {
    std::size_t room;
    std::size_t ranges;  // 0: nothing written
  };
  const Row rows[] = {{0, 0}, {4, 0}, {5, 1}, {6, 1}, {7, 2}, {8, 2}, {9, 3}, {11, 4}, {13, 5}, {200, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.room);
    // The 0xEE fill makes a stray byte visible when the write is refused; a zeroed buffer would
    // hide a written 0.
    std::vector<std::uint8_t> buf(row.room, 0xEE);
    QuicFrameWriter writer(buf);
    EXPECT_EQ(writer.WriteAck(set), row.ranges > 0);
    if (row.ranges == 0) {
      EXPECT_EQ(writer.BytesWritten(), 0u);
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
      continue;
    }
    QuicFrameReader reader(writer.Written());
    QuicFrameView view;
    ASSERT_TRUE(reader.TryRead(view));
    // Nothing may be left over: the count field has to match the pairs written after trimming, not
    // the size of the set.
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(AckedRanges(view), FirstRanges(set, row.ranges));
  }
}

TEST(QuicFrameWriterTest, RangeCountGrowsToTwoBytesAtSixtyFour) {
  AckRangeSet set;
  for (std::int64_t n = 0; n < 2 * 100; n += 2) set.Add(n);  // 100 single ranges
  // Fixed: 02, largest 198 (2 bytes), 00, first range 00 = 5 bytes; each
  // pair is 01 00. With 63 pairs the count is one byte: 5 + 1 + 126 = 132.
  // The 64th pair needs 2 more bytes and a two-byte count: 5 + 2 + 128 = 135.
  for (const auto& [room, taken] :
       std::vector<std::pair<std::size_t, std::size_t>>{{132, 63}, {133, 63}, {134, 63}, {135, 64}, {137, 65}}) {
    SCOPED_TRACE(room);
    std::vector<std::uint8_t> buf(room);
    // Room 134 is the telling row. With a one-byte count 64 pairs would fit, 5 + 1 + 128 = 134,
    // but the value 64 needs two bytes, so the writer has to stay at 63. Room 137 holds 5 + 2 +
    // 130, which is 65 pairs.
    QuicFrameWriter writer(buf);
    ASSERT_TRUE(writer.WriteAck(set));
    EXPECT_LE(writer.BytesWritten(), room);
    QuicFrameReader reader(writer.Written());
    QuicFrameView view;
    ASSERT_TRUE(reader.TryRead(view));
    // `taken` counts the pairs after the first range, and the first range is in the fixed part,
    // hence the + 1.
    EXPECT_EQ(AckedRanges(view).size(), taken + 1);
    EXPECT_EQ(AckedRanges(view), FirstRanges(set, taken + 1));
  }
}

TEST(QuicFrameWriterTest, AckOfAnEmptySetWritesNothing) {
  AckRangeSet set;
  std::array<std::uint8_t, 32> buf{};
  QuicFrameWriter writer(buf);
  // An empty set has no largest packet number to report, so there is no frame to write even with
  // ample room.
  EXPECT_FALSE(writer.WriteAck(set));
  EXPECT_EQ(writer.BytesWritten(), 0u);
}

TEST(QuicFrameWriterTest, FullSetRoundTripsThroughTheReader) {
  std::mt19937_64 rng(7);
  AckRangeSet set;
  std::int64_t n = 0;
  // Goes on adding until the set holds kMaxRanges ranges and Floor() is no longer negative. The
  // fixed seed gives the same set in each run.
  while (set.Count() < AckRangeSet::kMaxRanges || set.Floor() < 0) {
    // Three times in four the step is 1 and extends the current range; otherwise it is 1 to 300,
    // and a step above 1 opens a new range.
    n += 1 + static_cast<std::int64_t>(rng() % 4 == 0 ? rng() % 300 : 0);
    set.Add(n);
  }
  // The buffer must take the whole set, because the comparison below allows no trimming.
  std::vector<std::uint8_t> buf(4096);
  QuicFrameWriter writer(buf);
  ASSERT_TRUE(writer.WriteAck(set));
  QuicFrameReader reader(writer.Written());
  QuicFrameView view;
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(AckedRanges(view), FirstRanges(set, set.Count()));
}

TEST(QuicFrameWriterTest, SingleRangeAck) {
  std::array<std::uint8_t, 16> buf{};
  QuicFrameWriter writer(buf);
  // 1000 is 0x3e8, above 63, so it takes the two-byte form 43e8. Delay, range count and first
  // range follow as three zero bytes.
  ASSERT_TRUE(writer.WriteAck(1000, 0));
  EXPECT_EQ(ToHex(writer.Written()), "0243e8000000");
  QuicFrameReader reader(writer.Written());
  QuicFrameView view;
  ASSERT_TRUE(reader.TryRead(view));
  EXPECT_EQ(AckedRanges(view), (std::vector<Range>{{1000, 1000}}));

  // A new writer over the same buffer starts again at position 0, so the count checked below
  // covers the two refused writes alone.
  QuicFrameWriter refused(buf);
  EXPECT_FALSE(refused.WriteAck(3, 4));  // a range below packet 0
  EXPECT_FALSE(refused.WriteAck(kVarMax + 1, 0));
  EXPECT_EQ(refused.BytesWritten(), 0u);
}

// Every kind the writer produces, as a write and the view it reads back as.
struct WriteCase {
  const char* what;
  std::function<bool(QuicFrameWriter&)> write;
  // The numbers are positional and differ by kind: a stream has ID, offset and length, a datagram
  // its length first, an ACK its largest packet, delay and first range. Data stays empty here and
  // is filled from `data` by the test.
  QuicFrameView expected;
  // What the view's Data must hold. For an ACK from a set that is the encoded pairs after the
  // first range.
  Bytes data;
};

std::vector<WriteCase> WriteCases() {
  // Static, so the lambdas can use these without capturing them and they still exist when the
  // lambdas run, after this function has returned.
  static const Bytes kPayload = Hex("00112233445566778899");
  static const Bytes kBig(3000, 0x5A);
  static const Bytes kReason = {'b', 'y', 'e'};
  static const Bytes kHello = Hex("5643483280ffffff80200000410040404470");
  std::vector<WriteCase> cases = {
      {"stream",
       [](QuicFrameWriter& w) { return w.WriteStream(4, 0, kPayload, false); },
       {T::Stream, 4, 0, 10, false, {}},
       kPayload},
      {"stream with fin and large numbers",
       [](QuicFrameWriter& w) { return w.WriteStream(kVarMax, (std::uint64_t{1} << 40), kBig, true); },
       {T::Stream, kVarMax, std::uint64_t{1} << 40, 3000, true, {}},
       kBig},
      {"empty stream",
       [](QuicFrameWriter& w) { return w.WriteStream(2, 77, {}, true); },
       {T::Stream, 2, 77, 0, true, {}},
       {}},
      {"datagram",
       [](QuicFrameWriter& w) { return w.WriteDatagram(kPayload); },
       {T::Datagram, 10, 0, 0, false, {}},
       kPayload},
      {"empty datagram", [](QuicFrameWriter& w) { return w.WriteDatagram({}); }, {T::Datagram, 0, 0, 0, false, {}}, {}},
      {"close",
       [](QuicFrameWriter& w) { return w.WriteClose(0x202, kReason); },
       {T::ConnectionClose, 0x202, 0, 3, false, {}},
       kReason},
      {"close with the largest code",
       [](QuicFrameWriter& w) { return w.WriteClose(kVarMax, {}); },
       {T::ConnectionClose, kVarMax, 0, 0, false, {}},
       {}},
      {"single-range ack", [](QuicFrameWriter& w) { return w.WriteAck(500, 20); }, {T::Ack, 500, 0, 20, false, {}}, {}},
      {"ack from a set",
       [](QuicFrameWriter& w) {
         // The first range, 10..12, is in the view's numbers; only gap 1 and length 2 for 5..7
         // remain as Data, hence 0102.
         return w.WriteAck(SetOf({{10, 12}, {5, 7}}));
       },
       {T::Ack, 12, 0, 2, false, {}},
       Hex("0102")},
      // Frames the send path composes from integers and bytes.
      {"ping", [](QuicFrameWriter& w) { return w.WriteVar(0x01); }, {T::Ping, 0, 0, 0, false, {}}, {}},
      {"max data",
       [](QuicFrameWriter& w) { return w.WriteVar(0x10) && w.WriteVar(16777216); },
       {T::MaxData, 16777216, 0, 0, false, {}},
       {}},
      {"max stream data",
       [](QuicFrameWriter& w) { return w.WriteVar(0x11) && w.WriteVar(8) && w.WriteVar(2097152); },
       {T::MaxStreamData, 8, 2097152, 0, false, {}},
       {}},
      {"crypto",
       [](QuicFrameWriter& w) {
         // The && chain writes type, offset, length and bytes in wire order and stops at the first
         // write refused. What was written before that stays in the buffer.
         return w.WriteVar(0x06) && w.WriteVar(0) && w.WriteVar(kHello.size()) && w.WriteBytes(kHello);
       },
       {T::Crypto, 0, kHello.size(), 0, false, {}},
       kHello},
  };
  return cases;
}

TEST(QuicFrameWriterTest, EveryWrittenKindReadsBackEqual) {
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> buf(4096);
    QuicFrameWriter writer(buf);
    ASSERT_TRUE(c.write(writer));
    QuicFrameReader reader(writer.Written());
    QuicFrameView view;
    ASSERT_TRUE(reader.TryRead(view));
    QuicFrameView expected = c.expected;
    // Attached to a copy, since the table entry is const.
    expected.Data = c.data;
    EXPECT_TRUE(SameView(view, expected)) << Describe(view);
    EXPECT_EQ(reader.Remaining(), 0u);
  }
}

TEST(QuicFrameWriterTest, AWriteThatDoesNotFitWritesNothing) {
  for (const WriteCase& c : WriteCases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> big(4096);
    QuicFrameWriter sizing(big);
    ASSERT_TRUE(c.write(sizing));
    // Measured rather than listed in the table, so a new case needs no size of its own.
    const std::size_t needed = sizing.BytesWritten();
    // The integer compositions are several writes, and the ACK from a set
    // is trimmed rather than refused (tested above).
    const std::string what = c.what;
    // With room 1, "max data" writes its type byte and is refused only at the value, so
    // BytesWritten() would be 1 and the checks below would fail. A new case made of several writes
    // has to be added to this list.
    if (what == "max data" || what == "max stream data" || what == "crypto" || what == "ack from a set") continue;
    for (std::size_t room = 0; room < needed; ++room) {
      std::vector<std::uint8_t> buf(room, 0xEE);
      QuicFrameWriter writer(buf);
      EXPECT_FALSE(c.write(writer)) << room;
      EXPECT_EQ(writer.BytesWritten(), 0u);
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xEE; })) << room;
    }
    // An exact fit has to succeed. With the loop above this shows that `needed` is the smallest
    // room that works.
    std::vector<std::uint8_t> exact(needed);
    QuicFrameWriter writer(exact);
    EXPECT_TRUE(c.write(writer));
    EXPECT_EQ(writer.Remaining(), 0u);
  }
}

TEST(QuicFrameWriterTest, ValuesBeyondTheIntegerRangeAreRefused) {
  std::array<std::uint8_t, 64> buf{};
  QuicFrameWriter writer(buf);
  // The 64 bytes are ample and the payloads empty, so the value is the sole reason for refusal.
  // All the calls share one writer, and the final hex shows that the accepted value starts at
  // position 0.
  EXPECT_FALSE(writer.WriteVar(kVarMax + 1));
  EXPECT_FALSE(writer.WriteStream(kVarMax + 1, 0, {}, false));
  EXPECT_FALSE(writer.WriteStream(0, kVarMax + 1, {}, false));
  EXPECT_FALSE(writer.WriteClose(kVarMax + 1, {}));
  EXPECT_EQ(writer.BytesWritten(), 0u);
  ASSERT_TRUE(writer.WriteVar(kVarMax));
  EXPECT_EQ(ToHex(writer.Written()), "ffffffffffffffff");
}

TEST(QuicFrameWriterTest, ShortestFormsOnTheWire) {
  std::array<std::uint8_t, 64> buf{};
  QuicFrameWriter writer(buf);
  const Bytes payload = {0xAB};
  // The values sit on the edges of the integer forms: 63 is the last to take one byte (3f), 64 the
  // first to take two (4040), and 16384 the first to take four (80004000).
  ASSERT_TRUE(writer.WriteStream(63, 64, payload, false));
  ASSERT_TRUE(writer.WriteDatagram(payload));
  ASSERT_TRUE(writer.WriteClose(16384, {}));
  EXPECT_EQ(ToHex(writer.Written()),
            "0e3f404001ab"
            "3101ab"
            "1c8000400000"
            "00");
}

TEST(QuicFrameWriterTest, RandomFrameSequencesReadBackEqual) {
  std::mt19937_64 rng(99);
  // Picks a magnitude first, so short forms come up often. A plain draw from the full range would
  // nearly always need eight bytes.
  auto value = [&rng] {
    switch (rng() % 4) {
      case 0:
        return rng() % 64;
      case 1:
        return rng() % 16384;
      case 2:
        return rng() % (std::uint64_t{1} << 30);
      default:
        return rng() % (kVarMax + 1);
    }
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> buf(1200);
    QuicFrameWriter writer(buf);
    std::vector<Bytes> payloads;
    std::vector<QuicFrameView> expected;
    // Fills the buffer until a frame no longer fits; the refusal is the normal way out.
    for (;;) {
      Bytes payload(rng() % 80);
      for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
      QuicFrameView v;
      bool ok = false;
      switch (rng() % 4) {
        case 0: {
          std::uint64_t id = value(), offset = value();
          bool fin = rng() % 2;
          ok = writer.WriteStream(id, offset, payload, fin);
          v = {T::Stream, id, offset, payload.size(), fin, {}};
          break;
        }
        case 1:
          ok = writer.WriteDatagram(payload);
          v = {T::Datagram, payload.size(), 0, 0, false, {}};
          break;
        case 2: {
          std::uint64_t code = value();
          ok = writer.WriteClose(code, payload);
          v = {T::ConnectionClose, code, 0, payload.size(), false, {}};
          break;
        }
        default: {
          std::uint64_t largest = value();
          // Keeps the range from reaching below packet 0. A larger value would be refused, and the
          // round would end as if the buffer were full.
          std::uint64_t first = largest == 0 ? 0 : rng() % (largest + 1);
          ok = writer.WriteAck(largest, first);
          v = {T::Ack, largest, 0, first, false, {}};
          // The random payload was not written for an ACK, so the expected Data must be empty.
          payload.clear();
          break;
        }
      }
      // The refused frame is not recorded; the reader must find just the frames before it.
      if (!ok) break;
      payloads.push_back(std::move(payload));
      expected.push_back(v);
    }
    QuicFrameReader reader(writer.Written());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      QuicFrameView view;
      ASSERT_TRUE(reader.TryRead(view)) << "round " << round << " frame " << i;
      // Set only now, when `payloads` no longer grows and its elements stay in place.
      expected[i].Data = payloads[i];
      ASSERT_TRUE(SameView(view, expected[i])) << Describe(view) << " vs " << Describe(expected[i]);
    }
    // Also shows that the refused last write added no bytes.
    EXPECT_EQ(reader.Remaining(), 0u);
  }
}

}  // namespace
}  // namespace morvane::quic
