// morvane-tunnel-peer: one session and one tunnel over a TUN device and real
// links to one peer, for tests and measurements across network namespaces.
#include <signal.h>

#include <asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "runtime/cancellation.h"
#include "runtime/thread_pool.h"
#include "tools/morvane-tunnel-peer/tunnel_peer.h"
#include "tools/morvane-tunnel-peer/tunnel_peer_arguments.h"

namespace {

using morvane::runtime::CancellationSource;
using morvane::runtime::ThreadPool;

constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

int Run(const morvane::tools::TunnelPeerArguments& arguments) {
  std::shared_ptr<morvane::tools::TunnelPeer> peer = morvane::tools::TunnelPeer::Create(arguments);
  CancellationSource stop;
  asio::signal_set signals(ThreadPool::Instance().Executor(), SIGINT, SIGTERM, SIGUSR1);
  std::function<void(const std::error_code&, int)> on_signal = [&](const std::error_code& error, int number) {
    if (error) return;
    if (number == SIGUSR1) {
      peer->PrintCounters();
      signals.async_wait(on_signal);
    } else {
      stop.Cancel();
    }
  };
  signals.async_wait(on_signal);
  morvane::runtime::RunSync(peer->RunAsync(stop.Token()));
  std::error_code ignored;
  signals.cancel(ignored);
  // The handler may still be queued; let it run out before on_signal goes.
  signals.clear(ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The secret leaves the visible command line as soon as it is read.
  morvane::HideOptionValues(argc, argv, "--secret");
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(morvane::tools::TunnelPeerUsage(), stdout);
    return 0;
  }
  morvane::tools::TunnelPeerArguments parsed;
  try {
    parsed = morvane::tools::ParseTunnelPeerArguments(arguments);
  } catch (const morvane::tools::TunnelPeerUsageError& error) {
    std::fprintf(stderr, "morvane-tunnel-peer: %s\n%s", error.what(), morvane::tools::TunnelPeerUsage());
    return kUsageExitCode;
  }
  try {
    return Run(parsed);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvane-tunnel-peer: %s\n", error.what());
    return kFailureExitCode;
  }
}
