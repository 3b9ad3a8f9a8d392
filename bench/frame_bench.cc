// Frame writing and reading on the per-packet paths: WriteAck from a full
// set of 256 ranges, and reading frames per MB of plaintext. A memcpy of
// the same bytes is measured alongside as a reference.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "quic/protocol/ack_range_set.h"
#include "quic/protocol/quic_frame_reader.h"
#include "quic/protocol/quic_frame_writer.h"

namespace {

using morvane::quic::AckRangeSet;
using morvane::quic::QuicFrameReader;
using morvane::quic::QuicFrameView;
using morvane::quic::QuicFrameWriter;

AckRangeSet Set256() {
  AckRangeSet set;
  // Runs of 9 received packets and one lost: 256 ranges, gaps of 1.
  for (std::int64_t n = 0; set.Count() < AckRangeSet::kMaxRanges || set.Floor() < 0; ++n) {
    if (n % 10 != 9) set.Add(100000 + n);
  }
  return set;
}

// room = 0: a buffer large enough for every range.
void BM_WriteAck_256Ranges(benchmark::State& state) {
  AckRangeSet set = Set256();
  std::vector<std::uint8_t> buf(state.range(0) ? static_cast<std::size_t>(state.range(0)) : 4096);
  std::size_t written = 0;
  for (auto _ : state) {
    QuicFrameWriter writer(buf);
    benchmark::DoNotOptimize(writer.WriteAck(set));
    written = writer.BytesWritten();
    benchmark::ClobberMemory();
  }
  state.counters["frame_bytes"] = static_cast<double>(written);
  state.SetItemsProcessed(state.iterations());
}
// 1200-byte packet with a 12-byte connection ID: 1200 - 1 - 12 - 4 - 16.
BENCHMARK(BM_WriteAck_256Ranges)->Arg(0)->Arg(1167);

void BM_Reference_Memcpy_AckSizedBlock(benchmark::State& state) {
  std::vector<std::uint8_t> src(520, 0x5A), dst(520);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_Memcpy_AckSizedBlock);

// 1 MB of plaintext: packets of up to 1200 bytes, each with the frames a
// busy connection carries.
std::vector<std::uint8_t> Plaintext(bool small_frames) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> packet(1200);
  std::vector<std::uint8_t> stream_data(1072, 0x33), datagram(1136, 0x44), small(40, 0x55);
  AckRangeSet acks;
  for (std::int64_t n = 0; n < 40; n += (n % 5 == 4) ? 2 : 1) acks.Add(n);
  std::uint64_t offset = 0;
  for (int i = 0; out.size() < (1u << 20); ++i) {
    QuicFrameWriter w(packet);
    if (small_frames) {
      w.WriteAck(acks);
      w.WriteVar(0x10);
      w.WriteVar(16777216 + static_cast<std::uint64_t>(i));
      w.WriteVar(0x01);
      for (int k = 0; k < 20; ++k) w.WriteDatagram(small);
    } else if (i % 2 == 0) {
      w.WriteAck(acks);
      w.WriteStream(4, offset, stream_data, false);
      offset += stream_data.size();
    } else {
      w.WriteDatagram(datagram);
    }
    out.insert(out.end(), w.Written().begin(), w.Written().end());
  }
  return out;
}

void ReadAll(benchmark::State& state, bool small_frames) {
  const std::vector<std::uint8_t> plaintext = Plaintext(small_frames);
  std::size_t frames = 0;
  for (auto _ : state) {
    QuicFrameReader reader(plaintext);
    QuicFrameView view;
    frames = 0;
    while (reader.TryRead(view)) {
      benchmark::DoNotOptimize(view);
      ++frames;
    }
  }
  state.counters["frames_per_MB"] = static_cast<double>(frames) * (1 << 20) / static_cast<double>(plaintext.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plaintext.size()));
}

void BM_ReadFrames_PerMB_StreamAndDatagram(benchmark::State& state) { ReadAll(state, false); }
BENCHMARK(BM_ReadFrames_PerMB_StreamAndDatagram);

void BM_ReadFrames_PerMB_SmallFrames(benchmark::State& state) { ReadAll(state, true); }
BENCHMARK(BM_ReadFrames_PerMB_SmallFrames);

void BM_Reference_Memcpy_1MB(benchmark::State& state) {
  std::vector<std::uint8_t> src(1u << 20, 0x5A), dst(1u << 20);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_Reference_Memcpy_1MB);

}  // namespace

BENCHMARK_MAIN();
