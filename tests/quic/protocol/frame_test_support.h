// Helpers for the frame tests: hex input, readable views, and the ACK
// range walk a receiver performs on a frame's pairs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "quic/protocol/ack_range_set.h"
#include "quic/protocol/quic_frame_view.h"
#include "quic/protocol/quic_var_int.h"

namespace morvane::quic::testing {

inline Bytes Hex(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  Bytes out;
  EXPECT_TRUE(TryParseHex(compact, out)) << text;
  return out;
}

inline bool SameView(const QuicFrameView& a, const QuicFrameView& b) {
  return a.Type == b.Type && a.Value1 == b.Value1 && a.Value2 == b.Value2 && a.Value3 == b.Value3 && a.Flag == b.Flag &&
         Bytes(a.Data.begin(), a.Data.end()) == Bytes(b.Data.begin(), b.Data.end());
}

inline std::string Describe(const QuicFrameView& f) {
  return "type " + std::to_string(static_cast<int>(f.Type)) + " v1 " + std::to_string(f.Value1) + " v2 " +
         std::to_string(f.Value2) + " v3 " + std::to_string(f.Value3) + " flag " + std::to_string(f.Flag) + " data " +
         ToHex(f.Data);
}

// The ranges an ACK view acknowledges, highest first, read as RFC 9000
// section 19.3.1 reads them: Largest 10, First ACK Range 2 and the pair
// (Gap 1, Length 2) acknowledge 8..10 and 3..5.
inline std::vector<AckRangeSet::Range> AckedRanges(const QuicFrameView& ack) {
  std::vector<AckRangeSet::Range> out;
  std::int64_t high = static_cast<std::int64_t>(ack.Value1);
  std::int64_t low = high - static_cast<std::int64_t>(ack.Value3);
  out.push_back({low, high});
  std::size_t pos = 0;
  std::uint64_t gap = 0;
  std::uint64_t length = 0;
  while (pos < ack.Data.size()) {
    if (!QuicVarInt::TryRead(ack.Data, pos, gap) || !QuicVarInt::TryRead(ack.Data, pos, length)) break;
    if (static_cast<std::uint64_t>(low) < gap + 2) break;
    high = low - static_cast<std::int64_t>(gap) - 2;
    if (static_cast<std::uint64_t>(high) < length) break;
    low = high - static_cast<std::int64_t>(length);
    out.push_back({low, high});
  }
  return out;
}

}  // namespace morvane::quic::testing
