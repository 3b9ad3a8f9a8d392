/*
 * Builds server endpoints on a UDP socket that is either opened through asio or created by a raw
 * system call inside a named network namespace. Both kinds then take one path, which sizes the
 * buffers, binds, fills in the server options and hands the socket to the endpoint. Socket work
 * runs on the shared thread pool's executor.
 */
#include "testing/quic/loopback_endpoint.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "quic/configuration/quic_server_options.h"
#include "runtime/thread_pool.h"
#include "testing/netns.h"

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

namespace {

// Sizes the buffers of an open socket, binds it and makes the endpoint.
std::shared_ptr<quic::QuicSharedUdpEndpoint> EndpointOn(std::shared_ptr<asio::ip::udp::socket> socket,
                                                        const asio::ip::udp::endpoint& at,
                                                        std::shared_ptr<quic::PreSharedKeyProvider> keys,
                                                        const LoopbackEndpointSettings& settings) {
  // Sized before the bind, so no datagram can arrive while the default buffers are still in place.
  // Linux caps the size at a system limit without an error, so less may be in effect.
  socket->set_option(asio::socket_base::receive_buffer_size(settings.SocketBufferSize));
  socket->set_option(asio::socket_base::send_buffer_size(settings.SocketBufferSize));
  socket->bind(at);
  auto options = std::make_shared<quic::QuicServerOptions>();
  ApplyLinkOptions(*options, std::move(keys), settings.ShutdownTimeout);
  // Read back from the socket because `at` may carry port 0, for which the kernel picks a free
  // port during the bind.
  options->ListenEndPoint = socket->local_endpoint();
  if (settings.MaxConnections > 0) options->MaxConnections = settings.MaxConnections;
  options->MaxPendingHandshakes = settings.MaxPendingHandshakes;
  return quic::QuicSharedUdpEndpoint::Create(socket, options, /*owns_socket=*/true);
}

}  // namespace

std::shared_ptr<quic::QuicSharedUdpEndpoint> MakeLoopbackEndpoint(std::shared_ptr<quic::PreSharedKeyProvider> keys,
                                                                  const LoopbackEndpointSettings& settings) {
  auto socket = std::make_shared<asio::ip::udp::socket>(runtime::ThreadPool::Instance().Executor());
  socket->open(asio::ip::udp::v4());
  return EndpointOn(std::move(socket), {asio::ip::address_v4::loopback(), 0}, std::move(keys), settings);
}

std::shared_ptr<quic::QuicSharedUdpEndpoint> MakeEndpointInNamespace(const std::string& netns,
                                                                     const asio::ip::udp::endpoint& at,
                                                                     std::shared_ptr<quic::PreSharedKeyProvider> keys,
                                                                     const LoopbackEndpointSettings& settings) {
  // A socket stays in the namespace it was created in, whichever thread uses it later, so only
  // this call has to run inside `netns`.
  const int fd = RunInNamespace(netns, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  auto socket = std::make_shared<asio::ip::udp::socket>(runtime::ThreadPool::Instance().Executor());
  // Once assigned, the asio socket owns the descriptor and closes it, also when a later setup step
  // throws.
  socket->assign(asio::ip::udp::v4(), fd);
  return EndpointOn(std::move(socket), at, std::move(keys), settings);
}

}  // namespace morvane::test
