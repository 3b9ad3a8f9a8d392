// Opens a direct TCP connection to a peer behind a NAT by simultaneous open:
// from one local end point (the node's TCP port, which its listener shares)
// it connects to every candidate end point of the peer at once while the
// peer does the same, runs the caller's validator on each connection as
// soon as it is up, and keeps the first one that is connected and
// validated.
//
//   TcpHolePunchClient client;
//   auto socket = co_await client.ConnectAuthenticatedSocketAsync(
//       local, candidates, 6000, [](auto& s, auto token) { return RunHelloAsync(s, token); }, token);
//
// How it works
// ------------
// Each candidate gets one attempt, a coroutine on its own strand of the
// thread pool: a socket that may share its port (ConfigureReusablePort),
// bound to the local end point, connected, then validated. The attempts
// hand their outcome (a socket or nothing) to one queue, and the call alone
// reads it, so the winner is decided in one place: the first socket to
// arrive wins, the shared cancellation then stops the others, and every
// other socket is closed exactly once. A socket given up is closed with a
// zero linger time, which resets its connection instead of leaving it in
// TIME_WAIT, so that the next attempt to the same candidate a few seconds
// later can bind the same four-tuple again.
//
// Descriptors: one call holds at most kMaximumCandidates sockets. The first
// client raises the process's soft descriptor limit to its hard limit, and
// every attempt of every client takes a slot of one process-wide budget
// (half that limit) before it opens its socket, so many calls at once wait
// for slots rather than fail for want of descriptors.
//
// The class keeps no state between calls; calls may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/cancellation.h"
#include "runtime/timer_source.h"

namespace morvane::p2p {

class TcpHolePunchClient {
 public:
  using Socket = asio::ip::tcp::socket;
  // Decides whether a connected socket reaches the peer. It may read and
  // write the socket; it should end soon after `cancel` fires.
  using Validator = std::function<asio::awaitable<bool>(Socket& socket, runtime::CancellationToken cancel)>;
  // Opens a new stream socket of `protocol` on the thread pool's context.
  using SocketFactory = std::function<Socket(const asio::ip::tcp& protocol)>;

  static constexpr std::size_t kMaximumCandidates = 512;
  static constexpr std::int32_t kMinimumTimeoutMs = 100;

  // `open_socket` replaces how attempts open their sockets (tests open them
  // inside a network namespace, or count them); by default a plain socket
  // of the pool's context. A call's time limit is on `timers`, which must
  // outlive the client.
  explicit TcpHolePunchClient(SocketFactory open_socket = {},
                              runtime::TimerSource& timers = runtime::TimerSource::System());

  // The winning connected and validated socket, or null when every attempt
  // failed, `timeout_ms` passed or `cancel` fired. The caller owns it.
  // ArgumentError naming "validator" when it is empty;
  // ArgumentOutOfRangeError naming "timeoutMs" below kMinimumTimeoutMs.
  // Duplicate candidates are tried once; only the first kMaximumCandidates
  // distinct ones are tried.
  asio::awaitable<std::unique_ptr<Socket>> ConnectAuthenticatedSocketAsync(
      std::optional<asio::ip::tcp::endpoint> local_end_point,
      std::span<const asio::ip::tcp::endpoint> remote_candidates, std::int32_t timeout_ms, Validator validator,
      runtime::CancellationToken cancel = {});

  // One attempt: socket, port sharing, bind (when a local end point is
  // given), connect, validation (none counts as valid). The socket, or null
  // after any failure or cancellation, its socket then closed.
  asio::awaitable<std::unique_ptr<Socket>> ConnectOneAsync(std::optional<asio::ip::tcp::endpoint> local_end_point,
                                                           asio::ip::tcp::endpoint candidate,
                                                           const Validator& validator,
                                                           runtime::CancellationToken cancel) const;

  // Lets many sockets (and the node's listener) use one local port:
  // exclusive address use off, SO_REUSEADDR (raises std::system_error),
  // then port sharing, whose failure is ignored.
  static void ConfigureReusablePort(Socket& socket);
  static void ConfigureReusablePort(asio::ip::tcp::acceptor& listener);

  // Closes a socket given up on, resetting its connection (no TIME_WAIT).
  static void CloseAbortively(Socket& socket) noexcept;

 private:
  asio::awaitable<std::unique_ptr<Socket>> ConnectSocketCoreAsync(
      std::optional<asio::ip::tcp::endpoint> local_end_point,
      std::span<const asio::ip::tcp::endpoint> remote_candidates, std::int32_t timeout_ms, Validator validator,
      runtime::CancellationToken cancel);

  SocketFactory open_socket_;
  runtime::TimerSource* timers_;
};

}  // namespace morvane::p2p
