#include "p2p/punching/tcp_hole_punch_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "platform/socket_options.h"
#include "quic/configuration/option_checks.h"
#include "runtime/async_queue.h"
#include "runtime/async_semaphore.h"
#include "runtime/thread_pool.h"

namespace morvane::p2p {
namespace {

using Socket = TcpHolePunchClient::Socket;
using tcp = asio::ip::tcp;

// Slots for the sockets that attempts hold, across every client of the
// process: half the descriptor limit, so that the rest of the process keeps
// room while many attempts run.
runtime::AsyncSemaphore& SocketBudget() {
  static runtime::AsyncSemaphore* budget = [] {
    const long limit = platform::RaiseOpenFileLimit();
    const long slots = std::clamp<long>(limit / 2, 64, 1L << 20);
    return new runtime::AsyncSemaphore(static_cast<int>(slots), static_cast<int>(slots));
  }();
  return *budget;
}

Socket OpenPlainSocket(const tcp& protocol) {
  Socket socket(runtime::ThreadPool::Instance().Executor());
  socket.open(protocol);
  return socket;
}

// An attempt's outcome on its way to the call: a socket nobody takes is
// closed when the outcome goes.
struct Outcome {
  Outcome() noexcept = default;
  explicit Outcome(std::unique_ptr<Socket> s) noexcept : socket(std::move(s)) {}
  Outcome(Outcome&&) noexcept = default;
  Outcome& operator=(Outcome&& other) noexcept {
    if (this != &other) {
      Drop();
      socket = std::move(other.socket);
    }
    return *this;
  }
  ~Outcome() { Drop(); }

  void Drop() noexcept {
    if (socket != nullptr) TcpHolePunchClient::CloseAbortively(*socket);
    socket.reset();
  }

  std::unique_ptr<Socket> socket;
};

// What the attempts of one call share with it. Held by every attempt, so a
// call that is torn down early leaves nothing dangling.
struct CallState {
  TcpHolePunchClient::SocketFactory open_socket;
  TcpHolePunchClient::Validator validator;
  runtime::AsyncQueue<Outcome> outcomes;
};

asio::awaitable<std::unique_ptr<Socket>> ConnectOne(const TcpHolePunchClient::SocketFactory& open_socket,
                                                    std::optional<tcp::endpoint> local_end_point,
                                                    tcp::endpoint candidate,
                                                    const TcpHolePunchClient::Validator& validator,
                                                    runtime::CancellationToken cancel) {
  std::unique_ptr<Socket> socket;
  try {
    socket = std::make_unique<Socket>(open_socket(candidate.protocol()));
    socket->set_option(tcp::no_delay(true));
    TcpHolePunchClient::ConfigureReusablePort(*socket);
    if (local_end_point) socket->bind(*local_end_point);
    co_await socket->async_connect(candidate, runtime::WithCancellation(cancel));
    const bool valid = !validator || co_await validator(*socket, cancel);
    // A validation that ends after the time limit or the caller's
    // cancellation does not count.
    if (valid && !cancel.IsCancellationRequested()) co_return socket;
  } catch (...) {
    // Refused, unreachable, cancelled, a bind conflict, a failed validation:
    // this attempt gives nothing.
  }
  if (socket != nullptr) TcpHolePunchClient::CloseAbortively(*socket);
  co_return nullptr;
}

// One attempt of a call, with its slot of the socket budget.
asio::awaitable<void> RunAttempt(std::shared_ptr<CallState> state, std::optional<tcp::endpoint> local_end_point,
                                 tcp::endpoint candidate, runtime::CancellationToken cancel) {
  std::unique_ptr<Socket> socket;
  bool has_slot = false;
  try {
    co_await SocketBudget().WaitAsync(cancel);
    has_slot = true;
    socket = co_await ConnectOne(state->open_socket, local_end_point, candidate, state->validator, cancel);
  } catch (...) {
    // Cancelled while waiting for a slot.
  }
  // The slot goes back as the outcome is handed on; the call closes a
  // losing socket as soon as it takes it.
  if (has_slot) SocketBudget().Release();
  state->outcomes.TryWrite(Outcome(std::move(socket)));
}

void ConfigurePortSharing(int socket) {
  platform::DisableExclusiveAddressUse(socket);
  platform::EnableAddressReuse(socket);
  platform::TryEnableSharedUnicastPort(socket);
}

}  // namespace

TcpHolePunchClient::TcpHolePunchClient(SocketFactory open_socket, runtime::TimerSource& timers)
    : open_socket_(open_socket ? std::move(open_socket) : SocketFactory(OpenPlainSocket)), timers_(&timers) {
  SocketBudget();
}

void TcpHolePunchClient::ConfigureReusablePort(Socket& socket) { ConfigurePortSharing(socket.native_handle()); }

void TcpHolePunchClient::ConfigureReusablePort(tcp::acceptor& listener) {
  ConfigurePortSharing(listener.native_handle());
}

void TcpHolePunchClient::CloseAbortively(Socket& socket) noexcept {
  if (!socket.is_open()) return;
  platform::SetAbortiveClose(socket.native_handle());
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<std::unique_ptr<Socket>> TcpHolePunchClient::ConnectAuthenticatedSocketAsync(
    std::optional<tcp::endpoint> local_end_point, std::span<const tcp::endpoint> remote_candidates,
    std::int32_t timeout_ms, Validator validator, runtime::CancellationToken cancel) {
  if (!validator) quic::option_checks::ThrowMissing("validator");
  co_return co_await ConnectSocketCoreAsync(local_end_point, remote_candidates, timeout_ms, std::move(validator),
                                            std::move(cancel));
}

asio::awaitable<std::unique_ptr<Socket>> TcpHolePunchClient::ConnectOneAsync(
    std::optional<tcp::endpoint> local_end_point, tcp::endpoint candidate, const Validator& validator,
    runtime::CancellationToken cancel) const {
  co_return co_await ConnectOne(open_socket_, local_end_point, candidate, validator, std::move(cancel));
}

asio::awaitable<std::unique_ptr<Socket>> TcpHolePunchClient::ConnectSocketCoreAsync(
    std::optional<tcp::endpoint> local_end_point, std::span<const tcp::endpoint> remote_candidates,
    std::int32_t timeout_ms, Validator validator, runtime::CancellationToken cancel) {
  if (timeout_ms < kMinimumTimeoutMs) quic::option_checks::ThrowOutOfRange("timeoutMs");
  std::vector<tcp::endpoint> candidates;
  for (const tcp::endpoint& candidate : remote_candidates) {
    if (candidates.size() == kMaximumCandidates) break;
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(candidate);
    }
  }
  if (candidates.empty()) co_return nullptr;

  auto state = std::make_shared<CallState>();
  state->open_socket = open_socket_;
  state->validator = std::move(validator);
  auto limit = timers_->CreateTimeout({cancel}, std::chrono::milliseconds(timeout_ms));
  const runtime::CancellationToken token = limit.Token();
  // Whatever ends this call, the attempts stop.
  struct StopAttempts {
    ~StopAttempts() {
      try {
        source.Cancel();
      } catch (...) {
      }
      source.Dispose();
    }
    runtime::CancellationSource& source;
  } stop{limit};

  runtime::ThreadPool& pool = runtime::ThreadPool::Instance();
  for (const tcp::endpoint& candidate : candidates) {
    asio::co_spawn(asio::make_strand(pool.Executor()), RunAttempt(state, local_end_point, candidate, token),
                   [](std::exception_ptr) {});
  }

  // The first socket to arrive wins; then the rest are stopped, and their
  // sockets (should one still connect) closed as they come in.
  std::unique_ptr<Socket> winner;
  for (std::size_t pending = candidates.size(); pending > 0; --pending) {
    Outcome outcome = co_await state->outcomes.ReadAsync();
    if (winner == nullptr && outcome.socket != nullptr) {
      winner = std::move(outcome.socket);
      limit.Cancel();
    }
  }
  co_return winner;
}

}  // namespace morvane::p2p
