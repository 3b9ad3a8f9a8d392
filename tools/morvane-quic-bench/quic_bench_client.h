// The measuring side of morvane-quic-bench.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "tools/morvane-quic-bench/quic_bench_arguments.h"

namespace morvane::tools {

struct QuicBenchResult {
  // Bytes that came back from the echo server intact within the time.
  std::uint64_t bytes = 0;
  double seconds = 0;
  // Socket buffer sizes the system granted.
  int receive_buffer = 0;
  int send_buffer = 0;

  double GoodputBitsPerSecond() const noexcept { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0; }
};

// Connects to the echo server and, for the arguments' seconds, sends
// `size`-byte stream writes or datagrams as fast as the connection takes
// them while counting what comes back. Echoed bytes that differ from what
// was sent raise InvalidDataError; a datagram size above the connection's
// datagram limit raises ArgumentOutOfRangeError.
asio::awaitable<QuicBenchResult> RunQuicBenchClientAsync(const QuicBenchArguments& arguments);

// {"mode":"stream","size":1200,"bytes":N,"seconds":S,"goodput":B,...}, goodput in bits per second.
std::string FormatQuicBenchResult(const QuicBenchArguments& arguments, const QuicBenchResult& result);

}  // namespace morvane::tools
