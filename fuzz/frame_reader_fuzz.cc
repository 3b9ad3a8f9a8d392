// Reads arbitrary plaintext as frames. Every view must lie inside the
// input, the cursor must only move forward, and every frame of a kind the
// writer produces must survive a write and a second read unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_writer.h"

namespace {

using morvane::ByteSpan;
using morvane::quic::QuicFrameReader;
using morvane::quic::QuicFrameType;
using morvane::quic::QuicFrameView;
using morvane::quic::QuicFrameWriter;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same(const QuicFrameView& a, const QuicFrameView& b) {
  return a.Type == b.Type && a.Value1 == b.Value1 && a.Value2 == b.Value2 && a.Value3 == b.Value3 && a.Flag == b.Flag &&
         a.Data.size() == b.Data.size() && std::equal(a.Data.begin(), a.Data.end(), b.Data.begin());
}

// Writes `view` again when the writer has a form for it; false otherwise.
bool Rewrite(const QuicFrameView& view, QuicFrameWriter& writer) {
  switch (view.Type) {
    case QuicFrameType::Stream:
      return writer.WriteStream(view.Value1, view.Value2, view.Data, view.Flag);
    case QuicFrameType::Datagram:
      return writer.WriteDatagram(view.Data);
    case QuicFrameType::ConnectionClose:
      return !view.Flag && view.Value2 == 0 && writer.WriteClose(view.Value1, view.Data);
    case QuicFrameType::Ack:
      return !view.Flag && view.Value2 == 0 && view.Data.empty() && writer.WriteAck(view.Value1, view.Value3);
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan input(data, size);
  QuicFrameReader reader(input);
  std::vector<std::uint8_t> scratch(size + 64);
  QuicFrameView view;
  std::size_t last = 0;
  while (reader.TryRead(view)) {
    Check(reader.Position() > last);
    last = reader.Position();
    if (!view.Data.empty()) {
      Check(view.Data.data() >= data && view.Data.data() + view.Data.size() <= data + size);
    }
    if (view.Type == QuicFrameType::Stream) Check(view.Value3 == view.Data.size());
    if (view.Type == QuicFrameType::Ack) Check(view.Value3 <= view.Value1);

    QuicFrameWriter writer(scratch);
    if (Rewrite(view, writer)) {
      QuicFrameReader again(writer.Written());
      QuicFrameView copy;
      Check(again.TryRead(copy));
      Check(again.Remaining() == 0);
      // A stream frame without an offset reads as offset 0, and the
      // writer always writes offset and length: the views still agree.
      Check(Same(view, copy));
    }
  }
  // A failed read leaves the cursor at the frame it could not read.
  Check(reader.Position() == last);
  return 0;
}
