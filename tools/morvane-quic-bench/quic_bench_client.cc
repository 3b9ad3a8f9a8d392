/*
 * Measures how fast an echo server returns data: one coroutine keeps sending a known byte pattern
 * while another reads the echoes, compares them and counts them. Both share a Run, whose clock
 * starts at the first echo. The reader decides when the run is over, and the writer is stopped
 * after it. Socket and context-switch counters are sampled when the clock starts and subtracted
 * after the run. The endpoint and the key provider are disposed whether the run succeeds or fails.
 */
#include "tools/morvane-quic-bench/quic_bench_client.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors.h"
#include "quic/quic_connection.h"
#include "quic/quic_datagram_priority.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/quic_stream.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "tools/morvane-quic-bench/quic_bench_options.h"

namespace morvane::tools {
namespace {

using Clock = std::chrono::steady_clock;
using quic::QuicConnection;

// Stream bytes follow this pattern by their offset: offset % 251, a period
// that no write or read size lines up with.
constexpr std::size_t kPatternPeriod = 251;
// The most one stream read can return, and so also the least length the pattern must cover.
constexpr std::size_t kReadSize = 64 * 1024;
// The clock starts with the first echo: a new connection's first stream
// bytes can take seconds to come back on a loaded machine (lost opening
// packets wait for their probe time-outs), which is not what a run measures.
constexpr auto kFirstEchoLimit = std::chrono::seconds(60);

std::vector<std::uint8_t> Pattern(std::size_t length) {
  // The extra period lets a span of `length` bytes begin at any phase. With a length of 65536 the
  // buffer has 65787 bytes, and a span starting at phase 250 ends at index 65785.
  std::vector<std::uint8_t> pattern(length + kPatternPeriod);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % kPatternPeriod);
  return pattern;
}

std::uint64_t ContextSwitches() noexcept;

// Reader and writer share this; the fields after `pattern` belong to the
// reader (and the caller once it has ended).
struct Run {
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint;
  // Writers send straight from this buffer, so it must not change or go away during a run; each
  // coroutine's shared pointer to the Run keeps it alive.
  std::vector<std::uint8_t> pattern;
  std::size_t size = 0;
  Clock::duration length{};
  // First the wait for the first echo, from then on the run's deadline.
  runtime::CancellationSource limit;
  // Still false after the reader has ended means that no echo arrived in time.
  bool started = false;
  Clock::time_point start;
  Clock::time_point deadline;
  // Includes the first echo and any late one, unlike `received`, because it locates the next byte
  // in the pattern.
  std::uint64_t offset = 0;  // stream bytes read so far
  std::uint64_t received = 0;
  quic::QuicSharedUdpEndpoint::IoCounts io_before{};
  std::uint64_t switches_before = 0;

  // An echo came back: counts it, or starts the clock with the first one.
  // False once the time is up.
  bool Count(std::size_t n) {
    const Clock::time_point now = Clock::now();
    if (!started) {
      started = true;
      start = now;
      deadline = now + length;
      // The reader took its token before its loop, so the new time limit has to go on this same
      // source to reach it.
      limit.CancelAfter(length);
      io_before = endpoint->GetIoCounts();
      switches_before = ContextSwitches();
      // The first echo is not added to `received`, since it was sent before the clock started.
      // Three timely reads of 1000 bytes therefore count as 2000.
      return true;
    }
    // An echo can arrive after the deadline but ahead of the cancellation; it ends the run
    // uncounted.
    if (now >= deadline) return false;
    received += n;
    return true;
  }
};

// Both writers run until `cancel`, which comes once the reader has ended.
asio::awaitable<void> WriteStreamAsync(std::shared_ptr<Run> run, std::shared_ptr<quic::QuicStream> stream,
                                       runtime::CancellationToken cancel) {
  std::uint64_t offset = 0;
  while (!cancel.IsCancellationRequested()) {
    // Each write resumes the pattern where the last one stopped: with a size of 1000 the second
    // write starts at phase 1000 % 251 = 247.
    co_await stream->WriteAsync(ByteSpan(run->pattern.data() + offset % kPatternPeriod, run->size), cancel);
    offset += run->size;
  }
}

asio::awaitable<void> ReadStreamAsync(std::shared_ptr<Run> run, std::shared_ptr<quic::QuicStream> stream) {
  std::vector<std::uint8_t> buffer(kReadSize);
  const runtime::CancellationToken limit = run->limit.Token();
  while (true) {
    std::size_t n = co_await stream->ReadAsync(buffer, limit);
    // Zero bytes means the stream has ended, which before the deadline is a failure. A close code,
    // if there is one, shows that the whole connection went down.
    if (n == 0) {
      std::optional<std::uint64_t> code = run->connection->CloseCode();
      throw EndOfStreamError(code.has_value() ? "The connection closed with code " + std::to_string(*code) +
                                                    " before the time was up."
                                              : "The server ended the echo stream.");
    }
    // Reads may split the bytes differently from the writes, so the expected phase comes from the
    // running offset. The comparison must precede the advance of that offset.
    if (std::memcmp(buffer.data(), run->pattern.data() + run->offset % kPatternPeriod, n) != 0) {
      throw InvalidDataError("The echoed stream bytes differ from those sent.");
    }
    run->offset += n;
    if (!run->Count(n)) co_return;
  }
}

asio::awaitable<void> WriteDatagramsAsync(std::shared_ptr<Run> run, runtime::CancellationToken cancel) {
  // Every datagram carries the same bytes from the pattern's start, so lost or reordered ones do
  // not upset the comparison; a loss only lowers the count.
  ByteSpan payload(run->pattern.data(), run->size);
  while (!cancel.IsCancellationRequested()) co_await run->connection->SendDatagramAsync(payload, cancel);
}

asio::awaitable<void> ReadDatagramsAsync(std::shared_ptr<Run> run) {
  const runtime::CancellationToken limit = run->limit.Token();
  while (true) {
    quic::QuicDatagram datagram = co_await run->connection->ReceiveDatagramAsync(limit);
    ByteSpan memory = datagram.Memory();
    // The length is compared first, so memcmp stays within both buffers.
    bool intact = memory.size() == run->size && std::memcmp(memory.data(), run->pattern.data(), run->size) == 0;
    // `memory` is a view into the datagram, so the comparison is finished before this. Disposing
    // ahead of the throw releases the datagram on both paths.
    datagram.Dispose();
    if (!intact) throw InvalidDataError("An echoed datagram differs from those sent.");
    if (!run->Count(run->size)) co_return;
  }
}

std::uint64_t ContextSwitches() noexcept {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  // Voluntary and involuntary switches of the whole process, so the pool's threads are included.
  return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
}

// Runs the reader until the deadline and the writer beside it; the first
// failure other than the deadline's cancellation is raised.
asio::awaitable<void> MeasureAsync(asio::awaitable<void> reader, asio::awaitable<void> writer,
                                   runtime::CancellationSource& writer_stop) {
  runtime::TaskGroup writers;
  // The writer gets a strand of its own and runs beside the reader, which is awaited in this
  // coroutine.
  writers.Spawn(runtime::ThreadPool::Instance().MakeStrand(), std::move(writer));
  std::exception_ptr failure;
  try {
    // Running out of time before the first echo also ends in the cancellation swallowed below; the
    // caller tells the two cases apart by `started`.
    co_await std::move(reader);
  } catch (const OperationCanceledError&) {
    // The deadline.
  } catch (...) {
    // Kept for later because a catch block cannot co_await, and the writer has to be stopped
    // before the error leaves.
    failure = std::current_exception();
  }
  // Must come before the wait, since the writers loop until this token is cancelled.
  writer_stop.Cancel();
  co_await writers.WaitAsync(std::chrono::seconds(10));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<QuicBenchResult> RunQuicBenchClientAsync(const QuicBenchArguments& arguments) {
  QuicBenchResult result;
  auto key_provider = MakeQuicBenchKeyProvider(arguments.secret);
  // Any local address of the server's family, with port 0 so that the system picks the port.
  asio::ip::udp::endpoint local(arguments.end_point.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                                      : asio::ip::address(asio::ip::address_v6::any()),
                                0);
  auto socket = OpenQuicBenchSocket(local);
  asio::socket_base::receive_buffer_size receive_buffer;
  asio::socket_base::send_buffer_size send_buffer;
  // Read back from the socket, so the result reports the sizes in effect.
  socket->get_option(receive_buffer);
  socket->get_option(send_buffer);
  result.receive_buffer = receive_buffer.value();
  result.send_buffer = send_buffer.value();
  auto endpoint = quic::QuicSharedUdpEndpoint::Create(
      socket, MakeQuicBenchServerOptions(key_provider, socket->local_endpoint()), /*owns_socket=*/true);

  std::exception_ptr failure;
  try {
    auto run = std::make_shared<Run>();
    run->connection = co_await endpoint->ConnectAsync(MakeQuicBenchClientOptions(key_provider, arguments.end_point));
    run->size = arguments.size;
    // Covers both one write of `size` bytes and one full read: a size of 1000 still gives a
    // pattern for 65536.
    run->pattern = Pattern(std::max(arguments.size, kReadSize));
    const bool datagrams = arguments.mode == QuicBenchArguments::Mode::kDatagram;
    // The limit is asked of the live connection, so this cannot be checked while the command line
    // is parsed.
    if (datagrams && arguments.size > run->connection->MaximumDatagramPayloadSize()) {
      throw ArgumentOutOfRangeError("--size is larger than the largest datagram payload, " +
                                        std::to_string(run->connection->MaximumDatagramPayloadSize()) + " bytes.",
                                    "size");
    }

    runtime::CancellationSource writer_stop;
    // Count() reads the endpoint's counters at the first echo, so this must be set before the
    // reader starts.
    run->endpoint = endpoint;
    run->length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(arguments.seconds));
    // Armed after connecting, so the time the handshake took is not charged to the first echo.
    run->limit.CancelAfter(kFirstEchoLimit);
    if (datagrams) {
      co_await MeasureAsync(ReadDatagramsAsync(run), WriteDatagramsAsync(run, writer_stop.Token()), writer_stop);
    } else {
      std::shared_ptr<quic::QuicStream> stream = run->connection->OpenBidirectionalStream();
      co_await MeasureAsync(ReadStreamAsync(run, stream), WriteStreamAsync(run, stream, writer_stop.Token()),
                            writer_stop);
      co_await stream->DisposeAsync();
    }
    if (!run->started) {
      throw TimeoutError("No echo came back within " + std::to_string(kFirstEchoLimit.count()) + " s.");
    }
    // Sampled once the writer has stopped, so these counters cover slightly more than the timed
    // span, while `received` ends at the deadline.
    const quic::QuicSharedUdpEndpoint::IoCounts io_after = endpoint->GetIoCounts();
    const quic::QuicSharedUdpEndpoint::IoCounts& io_before = run->io_before;
    result.context_switches = ContextSwitches() - run->switches_before;
    result.send_calls = io_after.SendCalls - io_before.SendCalls;
    result.receive_calls = io_after.ReceiveCalls - io_before.ReceiveCalls;
    result.datagrams =
        io_after.DatagramsSent - io_before.DatagramsSent + io_after.DatagramsReceived - io_before.DatagramsReceived;
    result.bytes = run->received;
    // Capped at the deadline, so the time spent stopping the writer does not lower the goodput.
    result.seconds = std::chrono::duration<double>(std::min(Clock::now(), run->deadline) - run->start).count();
    co_await run->connection->DisposeAsync();
  } catch (...) {
    failure = std::current_exception();
  }
  // The endpoint goes first because its options were built with the key provider, which has to
  // outlast it.
  co_await endpoint->DisposeAsync();
  key_provider->Dispose();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

std::string FormatQuicBenchResult(const QuicBenchArguments& arguments, const QuicBenchResult& result) {
  // The mode is one of two fixed words and the other values are numbers, so nothing needs JSON
  // escaping.
  char line[768];
  std::snprintf(line, sizeof line,
                "{\"mode\":\"%s\",\"size\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"goodput\":%.0f,"
                "\"goodput_unit\":\"bit/s\",\"receive_buffer\":%d,\"send_buffer\":%d,\"send_calls\":%llu,"
                "\"receive_calls\":%llu,\"datagrams\":%llu,\"context_switches\":%llu}",
                arguments.mode == QuicBenchArguments::Mode::kStream ? "stream" : "datagram", arguments.size,
                static_cast<unsigned long long>(result.bytes), result.seconds, result.GoodputBitsPerSecond(),
                result.receive_buffer, result.send_buffer, static_cast<unsigned long long>(result.send_calls),
                static_cast<unsigned long long>(result.receive_calls),
                static_cast<unsigned long long>(result.datagrams),
                static_cast<unsigned long long>(result.context_switches));
  return line;
}

}  // namespace morvane::tools
