/*
 * Adapts a shared QUIC UDP endpoint to the puncher's channel interface by forwarding each call to
 * the endpoint's raw datagram operations. Errors and cancellation reach the caller as the endpoint
 * raises them.
 */
#include "p2p/punching/ip2p_punch_datagram_channel.h"

#include <utility>

namespace morvane::p2p {
namespace {

class SharedEndpointChannel final : public IP2PPunchDatagramChannel {
 public:
  explicit SharedEndpointChannel(std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}

  asio::ip::udp::endpoint LocalEndPoint() const override { return endpoint_->LocalEndPoint(); }

  asio::awaitable<quic::QuicUdpDatagram> ReceiveAsync(runtime::CancellationToken cancel) override {
    co_return co_await endpoint_->ReceiveRawDatagramAsync(std::move(cancel));
  }

  asio::awaitable<void> SendAsync(ByteSpan datagram, asio::ip::udp::endpoint remote,
                                  runtime::CancellationToken cancel) override {
    co_await endpoint_->SendRawDatagramAsync(datagram, remote, std::move(cancel));
  }

 private:
  // Keeps the endpoint object itself valid for as long as the channel exists, even after its maker
  // has disposed it.
  const std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint_;
};

}  // namespace

std::shared_ptr<IP2PPunchDatagramChannel> MakeRawDatagramChannel(
    std::shared_ptr<quic::QuicSharedUdpEndpoint> endpoint) {
  return std::make_shared<SharedEndpointChannel>(std::move(endpoint));
}

}  // namespace morvane::p2p
