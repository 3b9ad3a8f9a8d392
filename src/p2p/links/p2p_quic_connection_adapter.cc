/*
 * Presents a QuicConnection as an IP2PQuicConnection by forwarding calls and turning the
 * connection's awaitable close into a OneShot signal. Wrap builds the adapter, whose constructor
 * starts a detached task on the thread pool; that task waits for the close and then completes
 * closed_.
 */
#include "p2p/links/p2p_quic_connection_adapter.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/thread_pool.h"

namespace morvane::p2p {
namespace {

// Both pointers are taken by value and the adapter is not touched, so the task can outlive the
// adapter and still have a signal to complete.
asio::awaitable<void> SignalWhenClosedAsync(std::shared_ptr<quic::QuicConnection> connection,
                                            std::shared_ptr<runtime::OneShot<void>> closed) {
  co_await connection->Closed();
  closed->TrySetResult();
}

}  // namespace

std::shared_ptr<IP2PQuicConnection> P2PQuicConnectionAdapter::Wrap(std::shared_ptr<quic::QuicConnection> connection) {
  if (connection == nullptr) return nullptr;
  return std::make_shared<P2PQuicConnectionAdapter>(Private{}, std::move(connection));
}

P2PQuicConnectionAdapter::P2PQuicConnectionAdapter(Private, std::shared_ptr<quic::QuicConnection> connection)
    : connection_(std::move(connection)), closed_(std::make_shared<runtime::OneShot<void>>()) {
  // The members are already initialised here, and the task gets copies of them. Spawning lets the
  // constructor return without waiting for the close.
  asio::co_spawn(runtime::ThreadPool::Instance().Executor(), SignalWhenClosedAsync(connection_, closed_),
                 asio::detached);
}

// Each forwards the connection's own operation without a frame of its own.
asio::awaitable<void> P2PQuicConnectionAdapter::SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel) {
  // No reference to the adapter is added for the operation, and the span is passed on without
  // copying its bytes.
  return connection_->SendDatagramAsync(payload, std::move(cancel));
}

asio::awaitable<quic::QuicDatagram> P2PQuicConnectionAdapter::ReceiveDatagramAsync(runtime::CancellationToken cancel) {
  return connection_->ReceiveDatagramAsync(std::move(cancel));
}

asio::awaitable<void> P2PQuicConnectionAdapter::CloseAsync(std::uint64_t error_code, std::string_view reason,
                                                           runtime::CancellationToken cancel) {
  return connection_->CloseAsync(error_code, reason, std::move(cancel));
}

// Does not complete closed_ itself; that still happens through the spawned task.
asio::awaitable<void> P2PQuicConnectionAdapter::DisposeAsync() { return connection_->DisposeAsync(); }

}  // namespace morvane::p2p
