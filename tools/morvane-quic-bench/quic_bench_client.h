// The measuring side of morvane-quic-bench.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "tools/morvane-quic-bench/quic_bench_arguments.h"

namespace morvane::tools {

struct QuicBenchResult {
  // Bytes that came back from the echo server intact within the time
  // after the first echo.
  std::uint64_t bytes = 0;
  double seconds = 0;
  // Socket buffer sizes the system granted.
  int receive_buffer = 0;
  int send_buffer = 0;
  // This process's system calls on its UDP socket, the datagrams they moved
  // and its context switches (voluntary and involuntary, every thread),
  // over the measured time.
  std::uint64_t send_calls = 0;
  std::uint64_t receive_calls = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t context_switches = 0;

  double GoodputBitsPerSecond() const noexcept { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0; }
};

// Connects to the echo server and sends `size`-byte stream writes or
// datagrams as fast as the connection takes them while counting what comes
// back for the arguments' seconds, which start when the first echo arrives
// (TimeoutError when none comes within 60 s). Echoed bytes that differ from
// what was sent raise InvalidDataError; a datagram size above the
// connection's datagram limit raises ArgumentOutOfRangeError.
asio::awaitable<QuicBenchResult> RunQuicBenchClientAsync(const QuicBenchArguments& arguments);

// {"mode":"stream","size":1200,"bytes":N,"seconds":S,"goodput":B,...}, goodput in bits per second;
// then the socket calls, datagrams and context switches of the client.
std::string FormatQuicBenchResult(const QuicBenchArguments& arguments, const QuicBenchResult& result);

}  // namespace morvane::tools
