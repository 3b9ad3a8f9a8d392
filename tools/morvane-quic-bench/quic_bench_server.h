// The echo side of morvane-quic-bench.
#pragma once

#include <asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "tools/morvane-quic-bench/quic_bench_arguments.h"

namespace morvane::tools {

// Listens on the arguments' end point and echoes every stream's bytes and
// every datagram of every connection until `stop` fires; then disposes the
// endpoint (which closes the connections). Prints one JSON line once it
// listens: {"listening":"ADDR:PORT","receive_buffer":N,"send_buffer":N}.
asio::awaitable<void> RunQuicBenchServerAsync(const QuicBenchArguments& arguments, runtime::CancellationToken stop);

}  // namespace morvane::tools
