// IP2PQuicConnection over a real QuicConnection. Each member forwards to
// the connection; Closed is a signal of the adapter's own, completed by a
// small task that waits for the connection's close (the task keeps the
// connection until then).
#pragma once

#include <memory>

#include "p2p/links/ip2p_quic_connection.h"
#include "quic/quic_connection.h"

namespace morvane::p2p {

class P2PQuicConnectionAdapter final : public IP2PQuicConnection {
 public:
  // Null for a null connection, so that callers can report the missing
  // argument themselves.
  static std::shared_ptr<IP2PQuicConnection> Wrap(std::shared_ptr<quic::QuicConnection> connection);

  const std::shared_ptr<quic::QuicConnection>& Connection() const noexcept { return connection_; }

  bool IsConnected() const noexcept override { return connection_->IsConnected(); }
  runtime::OneShot<void>& Closed() noexcept override { return *closed_; }
  std::optional<IpEndPoint> LocalEndPoint() const override { return connection_->LocalEndPoint(); }
  IpEndPoint RemoteEndPoint() const override { return connection_->RemoteEndPoint(); }
  std::uint64_t MaximumDatagramPayloadSize() const noexcept override {
    return connection_->MaximumDatagramPayloadSize();
  }
  bool TrySendDatagram(ByteSpan payload, quic::QuicDatagramPriority priority) override {
    return connection_->TrySendDatagram(payload, priority);
  }
  bool TryQueueDatagram(ByteSpan payload, quic::QuicDatagramPriority priority) override {
    return connection_->TryQueueDatagram(payload, priority);
  }
  void FlushQueuedDatagrams() noexcept override { connection_->FlushQueuedDatagrams(); }
  asio::awaitable<void> SendDatagramAsync(ByteSpan payload, runtime::CancellationToken cancel) override;
  asio::awaitable<quic::QuicDatagram> ReceiveDatagramAsync(runtime::CancellationToken cancel) override;
  asio::awaitable<void> CloseAsync(std::uint64_t error_code, std::string_view reason,
                                   runtime::CancellationToken cancel) override;
  void CloseNow(std::uint64_t error_code) override { connection_->CloseNow(error_code); }
  asio::awaitable<void> DisposeAsync() override;

 private:
  struct Private {};

 public:
  // Use Wrap.
  P2PQuicConnectionAdapter(Private, std::shared_ptr<quic::QuicConnection> connection);

 private:
  const std::shared_ptr<quic::QuicConnection> connection_;
  const std::shared_ptr<runtime::OneShot<void>> closed_;
};

}  // namespace morvane::p2p
