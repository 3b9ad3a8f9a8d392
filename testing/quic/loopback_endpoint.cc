#include "testing/quic/loopback_endpoint.h"

#include <asio/ip/udp.hpp>

#include "quic/configuration/quic_server_options.h"
#include "runtime/thread_pool.h"

namespace morvane::test {

void ApplyLinkOptions(quic::QuicEndpointOptions& options, std::shared_ptr<quic::PreSharedKeyProvider> keys,
                      std::chrono::milliseconds shutdown_timeout) {
  options.KeyProvider = std::move(keys);
  options.MaxUdpPayloadSize = 1400;
  options.ConnectionQueueCapacity = 2048;
  options.PacketReceiveQueueCapacity = 8192;
  options.StreamAcceptQueueCapacity = 64;
  options.DatagramQueueCapacity = 8192;
  options.ShutdownTimeout = shutdown_timeout;
}

std::shared_ptr<quic::QuicSharedUdpEndpoint> MakeLoopbackEndpoint(std::shared_ptr<quic::PreSharedKeyProvider> keys,
                                                                  const LoopbackEndpointSettings& settings) {
  auto socket = std::make_shared<asio::ip::udp::socket>(runtime::ThreadPool::Instance().Executor());
  socket->open(asio::ip::udp::v4());
  socket->set_option(asio::socket_base::receive_buffer_size(settings.SocketBufferSize));
  socket->set_option(asio::socket_base::send_buffer_size(settings.SocketBufferSize));
  socket->bind({asio::ip::address_v4::loopback(), 0});
  auto options = std::make_shared<quic::QuicServerOptions>();
  ApplyLinkOptions(*options, std::move(keys), settings.ShutdownTimeout);
  options->ListenEndPoint = socket->local_endpoint();
  if (settings.MaxConnections > 0) options->MaxConnections = settings.MaxConnections;
  options->MaxPendingHandshakes = settings.MaxPendingHandshakes;
  return quic::QuicSharedUdpEndpoint::Create(socket, options, /*owns_socket=*/true);
}

}  // namespace morvane::test
