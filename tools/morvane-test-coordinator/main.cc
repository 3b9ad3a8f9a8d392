// morvane-test-coordinator: the test coordinator in the foreground, for the
// namespace lab and benchmarks. Every control message goes to standard
// output with its time; SIGINT or SIGTERM stops it cleanly.
//
//   morvane-test-coordinator --listen 198.51.100.1:49000 --secret TEXT [--prefix N] [--network CIDR]
//                            [--datagram-limit BYTES]
#include <signal.h>

#include <asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/errors.h"
#include "runtime/cancellation.h"
#include "runtime/one_shot.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"

namespace {

// Tells scripts a bad command line (2) from a failure while starting or running (1).
constexpr int kUsageExitCode = 2;
constexpr int kFailureExitCode = 1;

constexpr char kUsage[] =
    "usage: morvane-test-coordinator --listen ADDR:PORT --secret TEXT [--prefix N] [--network CIDR]\n"
    "                                [--datagram-limit BYTES]\n"
    "  --listen   UDP and TCP end point, e.g. 0.0.0.0:49000 or [::]:49000\n"
    "  --secret   the shared secret of the clients\n"
    "  --network  the virtual network of every group (default 10.77.0.0/24)\n"
    "  --prefix   its prefix length, 8 to 30 (overrides the one of --network)\n"
    "  --datagram-limit  the DATAGRAM payload limit offered to clients, 1 to 1336 (default: the\n"
    "             transport's own); a small one keeps tunnel packets off the datagram relay\n";

// A type of its own lets main answer bad arguments with the usage text and exit code 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole decimal number in [low, high]; UsageError `message` otherwise.
int ParseBounded(const std::string& text, int low, int high, const char* message) {
  // If stoi throws, `used` stays 0 and `value` stays -1. "12x" fails because used is 2 and the
  // size is 3; an empty text matches on size (0 == 0) and is rejected only by the range, so `low`
  // must be above -1.
  std::size_t used = 0;
  int value = -1;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || value < low || value > high) throw UsageError(message);
  return value;
}

int ParsePrefix(const std::string& text) { return ParseBounded(text, 8, 30, "the prefix length must be 8 to 30"); }

morvane::p2p::IpEndPoint ParseEndPoint(const std::string& text) {
  // The last colon separates the port, as an IPv6 address has colons of its own: "[::]:49000"
  // splits at index 4 into "[::]" and "49000", and the brackets then come off to leave "::".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw UsageError("--listen needs ADDR:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  std::size_t used = 0;
  int port = -1;
  try {
    port = std::stoi(text.substr(colon + 1), &used);
  } catch (const std::exception&) {
  }
  if (error || used != text.size() - colon - 1 || port < 0 || port > 65535) {
    throw UsageError("--listen needs ADDR:PORT");
  }
  return {address, static_cast<unsigned short>(port)};
}

morvane::test::TestCoordinatorOptions ParseArguments(const std::vector<std::string>& arguments) {
  morvane::test::TestCoordinatorOptions options;
  bool have_listen = false;
  bool have_secret = false;
  std::optional<int> prefix;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (i + 1 >= arguments.size()) throw UsageError(name + " needs a value");
    // Steps onto the value; the loop's own increment then moves to the next name.
    const std::string& value = arguments[++i];
    if (name == "--listen") {
      options.ListenEndPoint = ParseEndPoint(value);
      have_listen = true;
    } else if (name == "--secret") {
      if (value.empty()) throw UsageError("the secret must not be empty");
      options.Secret = value;
      have_secret = true;
    } else if (name == "--prefix") {
      prefix = ParsePrefix(value);
    } else if (name == "--datagram-limit") {
      options.DatagramLimit = ParseBounded(value, 1, 1336, "the datagram limit must be 1 to 1336");
    } else if (name == "--network") {
      const std::size_t slash = value.find('/');
      std::error_code error;
      // Without a slash, `slash` is npos and substr takes the whole text; the prefix length then
      // stays as it was.
      options.Network = asio::ip::make_address_v4(value.substr(0, slash), error);
      if (error) throw UsageError("--network needs an IPv4 CIDR such as 10.77.0.0/24");
      if (slash != std::string::npos) options.PrefixLength = ParsePrefix(value.substr(slash + 1));
    } else {
      throw UsageError("unknown option " + name);
    }
  }
  if (!have_listen) throw UsageError("--listen is required");
  if (!have_secret) throw UsageError("--secret is required");
  if (prefix) options.PrefixLength = *prefix;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // These strings are copies, so hiding the value in argv does not touch what ParseArguments
  // reads.
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The secret leaves the visible command line as soon as it is read.
  morvane::HideOptionValues(argc, argv, "--secret");
  // Help counts only as the sole argument; next to others it goes through ParseArguments and is an
  // unknown option or lacks a value.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  morvane::test::TestCoordinatorOptions options;
  try {
    options = ParseArguments(arguments);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "morvane-test-coordinator: %s\n%s", error.what(), kUsage);
    return kUsageExitCode;
  }
  // The log sink refers to this mutex, so it is declared outside the try block and outlives the
  // coordinator pointer in there.
  std::mutex output;
  options.LogSink = [&output](const std::string& line) {
    // Keeps line and flush together when several threads log at once.
    std::lock_guard lock(output);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  try {
    auto coordinator = morvane::test::TestCoordinator::Start(std::move(options));
    morvane::runtime::OneShot<void> stop;
    asio::signal_set signals(morvane::runtime::ThreadPool::Instance().Executor(), SIGINT, SIGTERM);
    // The wait is armed once. A second signal during Dispose is still caught by the signal set and
    // so does not kill the process halfway. A cancelled wait arrives with an error and leaves
    // `stop` alone.
    signals.async_wait([&stop](const std::error_code& error, int) {
      if (!error) stop.TrySetResult();
    });
    // Blocks the main thread while the pool's threads do the work.
    morvane::runtime::RunSync(stop.WaitAsync());
    coordinator->Dispose();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvane-test-coordinator: %s\n", error.what());
    return kFailureExitCode;
  }
  return 0;
}
