// morvane-quic-bench: a transport echo server and a goodput client over the
// client's own QUIC transport, for measurements on real sockets.
#include <signal.h>

#include <asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"
#include "tools/morvane-quic-bench/quic_bench_arguments.h"
#include "tools/morvane-quic-bench/quic_bench_client.h"
#include "tools/morvane-quic-bench/quic_bench_server.h"

namespace {

using morvane::runtime::CancellationSource;
using morvane::runtime::ThreadPool;
using morvane::tools::QuicBenchArguments;

// A command line that cannot be run exits with 2 and a run that fails exits with 1, so a calling
// script can tell the two apart.
constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

int RunServer(const QuicBenchArguments& arguments) {
  CancellationSource stop;
  asio::signal_set signals(ThreadPool::Instance().Executor(), SIGINT, SIGTERM);
  // The handler borrows `stop` by reference. A cancelled wait completes with an error set, and the
  // check then keeps the handler away from `stop`, which may be gone by that time.
  signals.async_wait([&stop](const std::error_code& error, int) {
    if (!error) stop.Cancel();
  });
  // This thread blocks here until the server ends. The signal wait completes on the pool's
  // executor, so it can still cancel the token meanwhile.
  morvane::runtime::RunSync(morvane::tools::RunQuicBenchServerAsync(arguments, stop.Token()));
  signals.cancel();
  return 0;
}

int RunClient(const QuicBenchArguments& arguments) {
  morvane::tools::QuicBenchResult result =
      morvane::runtime::RunSync(morvane::tools::RunQuicBenchClientAsync(arguments));
  std::printf("%s\n", morvane::tools::FormatQuicBenchResult(arguments, result).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Copied before any value is hidden in argv, so the parser still sees the whole secret.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The secret leaves the visible command line as soon as it is read.
  morvane::HideOptionValues(argc, argv, "--secret");
  // Help is recognised only as the sole argument; "server --help" reaches the parser and is
  // refused as an unknown option.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(morvane::tools::QuicBenchUsage(), stdout);
    return 0;
  }
  QuicBenchArguments parsed;
  try {
    parsed = morvane::tools::ParseQuicBenchArguments(arguments);
  } catch (const morvane::tools::QuicBenchUsageError& error) {
    std::fprintf(stderr, "morvane-quic-bench: %s\n%s", error.what(), morvane::tools::QuicBenchUsage());
    return kUsageExitCode;
  }
  try {
    return parsed.role == QuicBenchArguments::Role::kServer ? RunServer(parsed) : RunClient(parsed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvane-quic-bench: %s\n", error.what());
    return kFailureExitCode;
  }
}
