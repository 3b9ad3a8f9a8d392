// Packet protection per packet: seal+mask (EncodeOneRtt) and unmask+open
// (TryDecode) at 64 and 1400 plaintext bytes, each beside the bare OpenSSL
// AES-128-GCM seal/open of the same bytes with the same associated data, in
// the same run; plus the heap allocations per packet, counted by replacing
// malloc and friends in this binary.
//
//   build/release/morvane_bench_packet_protection
//
// Without arguments every benchmark runs 10 times, interleaved at random,
// and the summary compares the fastest repetitions (CPU time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "quic/security/aes_gcm_packet_protector.h"
#include "quic/security/protected_packet_codec.h"
#include "tests/quic/vectors/vector_key_sets.h"

#include "bench/malloc_counter.h"

using morvane::bench::g_allocations;

namespace {

using morvane::Bytes;
using morvane::ByteSpan;
using morvane::quic::AesGcmPacketProtector;
using morvane::quic::ProtectedPacketCodec;
using morvane::quic::QuicConnectionId;
using morvane::quic::QuicPacketHeader;
namespace vectors = morvane::quic::vectors;

constexpr std::size_t kIdLength = 12;
// 1 first byte + 12 bytes of connection id + 4 bytes of packet number = 17 bytes.
constexpr std::size_t kHeaderLength = 1 + kIdLength + 4;  // the 1-RTT header is the associated data

// Keys and protectors shared by the benchmarks. Members are initialized in declaration order, so
// each key set must stay above the protector built from it. The raw key and iv feed the bare
// OpenSSL runs, while the client and server protectors form the two ends of the protected path.
struct Fixture {
  morvane::quic::QuicKeySet client_keys = vectors::ClientConnectionKeys();
  morvane::quic::QuicKeySet server_keys = vectors::ServerConnectionKeys();
  AesGcmPacketProtector client{client_keys};
  AesGcmPacketProtector server{server_keys};
  QuicConnectionId server_id = vectors::UnhexId(vectors::kServerConnectionId);
  Bytes key = vectors::Unhex(vectors::kClientConnectionSendKey);
  Bytes iv = vectors::Unhex(vectors::kClientConnectionSendIv);
};

// Built on first use and kept until the process ends, so key setup happens once. Callers fetch it
// before their timed loop.
Fixture& Shared() {
  static Fixture* const fixture = new Fixture();
  return *fixture;
}

// Fills the buffer with a repeatable pattern, reduced modulo 256: index 0 gives 1, index 1 gives
// 14, index 20 gives 261 - 256 = 5.
Bytes Plaintext(std::size_t size) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return p;
}

// before must be read right before the timed loop, because everything allocated in the process
// since then is charged to the packets: 500 allocations over 1000 iterations report 0.5. The byte
// rate counts plaintext only, without header or tag.
void ReportAllocations(benchmark::State& state, std::uint64_t before) {
  const double allocations = static_cast<double>(g_allocations.load() - before);
  state.counters["allocs/pkt"] = benchmark::Counter(allocations / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// A bare AES-GCM context keyed once, as the protector's are.
struct BareGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets cipher and key but passes no nonce; the nonce follows per packet. That keeps the key
  // schedule out of the timed loops.
  BareGcm(const Bytes& key, bool encrypt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (encrypt) {
      EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    } else {
      EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
    }
    // The context holds its own reference to the fetched cipher after the init call, so this one
    // can be released here.
    EVP_CIPHER_free(cipher);
  }
  ~BareGcm() { EVP_CIPHER_CTX_free(ctx); }
};

void BM_SealAndMask(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  std::uint64_t pn = 1;
  // Runs 1000 packets before the count starts, so allocations made only by the first calls are not
  // charged to the measured packets. The timed loop then begins at packet number 1001.
  for (int i = 0; i < 1000; ++i) ProtectedPacketCodec::EncodeOneRtt(f.server_id, pn++, plain, f.client);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    morvane::quic::PooledDatagram packet = ProtectedPacketCodec::EncodeOneRtt(f.server_id, pn++, plain, f.client);
    benchmark::DoNotOptimize(packet.Memory().data());
  }
  ReportAllocations(state, before);
}

void BM_BareGcmSeal(benchmark::State& state) {
  Fixture& f = Shared();
  BareGcm gcm(f.key, true);
  const Bytes plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  Bytes header(kHeaderLength, 0x43);
  // Room for the ciphertext, which is as long as the plaintext in GCM, plus the 16-byte tag.
  Bytes out(plain.size() + 16);
  std::uint64_t pn = 1;
  std::uint8_t nonce[12];
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    AesGcmPacketProtector::BuildNonce(f.iv, pn++, nonce);
    int n = 0;
    // Null cipher and key keep those set in the constructor; only the nonce changes, and the
    // context is ready for a new message.
    EVP_EncryptInit_ex2(gcm.ctx, nullptr, nullptr, nonce, nullptr);
    // A null output buffer marks the input as associated data: it is authenticated but not
    // encrypted, and must come before the plaintext.
    EVP_EncryptUpdate(gcm.ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
    EVP_EncryptUpdate(gcm.ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // GCM has no padding, so this writes no bytes; it completes the tag, which can be read only
    // afterwards. With 64 plaintext bytes, the tag lands at offsets 64 to 79.
    EVP_EncryptFinal_ex(gcm.ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(gcm.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}

// Seals one packet with the client's protector and opens that same datagram with the server's on
// each iteration, so sealing stays outside the timing.
void BM_UnmaskAndOpen(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  morvane::quic::PooledDatagram packet = ProtectedPacketCodec::EncodeOneRtt(f.server_id, 1000, plain, f.client);
  const Bytes datagram(packet.Memory().begin(), packet.Memory().end());
  Bytes out(2048);
  QuicPacketHeader header;
  std::uint64_t pn = 0;
  int length = 0;
  // Proves that the packet opens before anything is timed, since a rejected packet could leave
  // early and look fast. It also makes the first call happen ahead of the allocation count.
  if (!ProtectedPacketCodec::TryDecode(datagram, kIdLength, f.server, 1000, out, header, pn, length)) std::abort();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    bool ok = ProtectedPacketCodec::TryDecode(datagram, kIdLength, f.server, 1000, out, header, pn, length);
    benchmark::DoNotOptimize(ok);
  }
  ReportAllocations(state, before);
}

// Opens one message sealed in advance. The nonce is fixed because the same ciphertext is opened
// each time, so unlike the seal loop this one does not build a nonce per packet.
void BM_BareGcmOpen(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  Bytes header(kHeaderLength, 0x43);
  Bytes sealed(plain.size() + 16);
  std::uint8_t nonce[12];
  AesGcmPacketProtector::BuildNonce(f.iv, 1000, nonce);
  {
    // A separate encrypting context, needed only to produce the input; the block frees it before
    // the measurement.
    BareGcm seal(f.key, true);
    int n = 0;
    EVP_EncryptInit_ex2(seal.ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(seal.ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
    EVP_EncryptUpdate(seal.ctx, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(seal.ctx, sealed.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(seal.ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plain.size());
  }
  BareGcm gcm(f.key, false);
  Bytes out(plain.size());
  std::uint8_t tag[16];
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    int n = 0;
    // The tag is the last 16 bytes of the sealed message: offsets 1400 to 1415 for a 1400-byte
    // plaintext.
    std::copy_n(sealed.data() + plain.size(), 16, tag);
    EVP_DecryptInit_ex2(gcm.ctx, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(gcm.ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
    EVP_DecryptUpdate(gcm.ctx, out.data(), &n, sealed.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(gcm.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    // The final call compares the computed tag with the expected one, which therefore has to be
    // set before it. A result of 0 or less means the message did not authenticate, and the run
    // aborts instead of timing failures.
    bool ok = EVP_DecryptFinal_ex(gcm.ctx, out.data() + n, &n) > 0;
    if (!ok) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}

// Has no bare cipher counterpart, so the summary prints its time and allocations with dashes in
// the comparison columns.
void BM_SealInitial(benchmark::State& state) {
  Fixture& f = Shared();
  const Bytes plain = Plaintext(static_cast<std::size_t>(state.range(0)));
  const QuicConnectionId client_id = vectors::UnhexId(vectors::kClientConnectionId);
  for (int i = 0; i < 1000; ++i) ProtectedPacketCodec::EncodeInitial(f.server_id, client_id, 0, plain, f.client, 1200);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto packet = ProtectedPacketCodec::EncodeInitial(f.server_id, client_id, 0, plain, f.client, 1200);
    benchmark::DoNotOptimize(packet.Memory().data());
  }
  ReportAllocations(state, before);
}

// The fastest repetition is the least disturbed by other work on the
// machine; the summary compares those.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The function names and sizes registered here are also the lookup keys in SideBySideReporter, and
// "min" is the aggregate it keeps. Renaming one or changing an Arg without updating the reporter
// makes the row vanish silently.
BENCHMARK(BM_SealAndMask)->Arg(64)->Arg(1400)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_BareGcmSeal)->Arg(64)->Arg(1400)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_UnmaskAndOpen)->Arg(64)->Arg(1400)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_BareGcmOpen)->Arg(64)->Arg(1400)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_SealInitial)->Arg(44)->ComputeStatistics("min", Fastest);

// Prints the usual table, then each protected path beside its bare cipher.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Drops mean, median and the other aggregates. Plain runs still pass, so the summary also
      // has values when there is only one repetition; for the same key, the last run reported
      // wins.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      // Built from the parts of the run name, without repetition or aggregate suffixes, giving
      // keys such as "BM_SealAndMask/64".
      std::string name = run.run_name.function_name + "/" + run.run_name.args;
      Result& r = results_[name];
      // The value is in the benchmark's time unit. The registrations keep the default,
      // nanoseconds, which the column titles and the ns field rely on.
      r.ns = run.GetAdjustedCPUTime();
      auto it = run.counters.find("allocs/pkt");
      r.allocations = it == run.counters.end() ? 0 : it->second.value;
    }
  }

  // Runs after the last benchmark has been reported, when results_ is complete and both halves of
  // each pair can be compared.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %7s %12s %12s %7s %11s\n", "path", "bytes", "protected ns", "bare GCM ns", "ratio",
                "allocs/pkt");
    for (const char* size : {"64", "1400"}) {
      Row("seal+mask", "BM_SealAndMask", "BM_BareGcmSeal", size);
      Row("unmask+open", "BM_UnmaskAndOpen", "BM_BareGcmOpen", size);
    }
    auto initial = results_.find("BM_SealInitial/44");
    if (initial != results_.end()) {
      std::printf("%-22s %7s %12.1f %12s %7s %11.3f\n", "Initial seal (1200 B)", "44", initial->second.ns, "-", "-",
                  initial->second.allocations);
    }
  }

 private:
  struct Result {
    double ns = 0;
    double allocations = 0;
  };

  // Prints nothing unless both results exist, for example when a filter left one out. The ratio is
  // protected time over bare time: 300 ns against 200 ns prints 1.50x. The allocation column
  // belongs to the protected path alone.
  void Row(const char* label, const char* ours, const char* bare, const char* size) {
    auto a = results_.find(std::string(ours) + "/" + size);
    auto b = results_.find(std::string(bare) + "/" + size);
    if (a == results_.end() || b == results_.end()) return;
    std::printf("%-22s %7s %12.1f %12.1f %6.2fx %11.3f\n", label, size, a->second.ns, b->second.ns,
                a->second.ns / b->second.ns, a->second.allocations);
  }

  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // These strings are locals of main because args stores pointers into them, which must stay valid
  // while the flags are parsed.
  std::string repetitions = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  // Any argument turns off all three defaults together: passing just a filter gives a single
  // repetition, with no "min" aggregate, unless the repetition flag is given too.
  if (argc == 1) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  // Initialize removes the flags it recognizes and lowers count to match, so whatever remains
  // after the program name is unknown and ends the run with status 1.
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
