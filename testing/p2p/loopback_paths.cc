/*
 * Builds connected loopback transports synchronously, so a test gets ends that are ready for use.
 * The TCP pair is made with blocking socket calls on the calling thread. The QUIC path runs its
 * handshake and stream setup as one coroutine that Create waits for, with a single key provider
 * shared by both endpoints. Teardown goes in the reverse direction, from connections to endpoints
 * to keys.
 */
#include "testing/p2p/loopback_paths.h"

#include <cstdint>

#include "common/bytes.h"
#include "common/secret_bytes.h"
#include "quic/configuration/quic_client_options.h"
#include "runtime/thread_pool.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane::p2p::testing {

using asio::ip::tcp;
using namespace std::chrono_literals;

std::pair<std::unique_ptr<tcp::socket>, std::unique_ptr<tcp::socket>> MakeTcpSocketPair(int buffer_size) {
  const auto executor = runtime::ThreadPool::Instance().Executor();
  // Port 0 lets the system pick a free port, which local_endpoint() gives back for the connect
  // below.
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto connecting = std::make_unique<tcp::socket>(executor);
  auto accepted = std::make_unique<tcp::socket>(executor);
  connecting->open(tcp::v4());
  if (buffer_size > 0) {
    connecting->set_option(asio::socket_base::send_buffer_size(buffer_size));
    connecting->set_option(asio::socket_base::receive_buffer_size(buffer_size));
    // The accepted socket takes its buffer sizes from the listener, and the connection is set up
    // before accept runs, so they must be set here.
    acceptor.set_option(asio::socket_base::send_buffer_size(buffer_size));
    acceptor.set_option(asio::socket_base::receive_buffer_size(buffer_size));
  }
  // Blocking calls on this thread: the listener already queues the
  // connection before it is accepted.
  connecting->connect(acceptor.local_endpoint());
  acceptor.accept(*accepted);
  return {std::move(connecting), std::move(accepted)};
}

std::unique_ptr<LoopbackQuicPath> LoopbackQuicPath::Create(Settings settings) {
  // Owned from the start: if a later step throws, the destructor disposes whatever has been
  // created by then.
  std::unique_ptr<LoopbackQuicPath> path(new LoopbackQuicPath);
  Bytes secret(32);
  FillRandom(secret);
  path->Keys = std::make_shared<quic::PreSharedKeyProvider>(secret);
  morvane::test::LoopbackEndpointSettings endpoint_settings;
  endpoint_settings.ShutdownTimeout = settings.ShutdownTimeout;
  path->ServerEndpoint = morvane::test::MakeLoopbackEndpoint(path->Keys, endpoint_settings);
  path->ClientEndpoint = morvane::test::MakeLoopbackEndpoint(path->Keys, endpoint_settings);
  auto options = std::make_shared<quic::QuicClientOptions>();
  morvane::test::ApplyLinkOptions(*options, path->Keys, settings.ShutdownTimeout);
  options->RemoteEndPoint = path->ServerEndpoint->LocalEndPoint();
  options->ServerName = "p2p-peer-0000000000000001";
  runtime::RunSync(
      [](LoopbackQuicPath& p, std::shared_ptr<quic::QuicClientOptions> options) -> asio::awaitable<void> {
        // The path comes in as a parameter, not a capture, so the coroutine frame holds the
        // reference itself.
        p.Client = co_await p.ClientEndpoint->ConnectAsync(options);
        p.Server = co_await p.ServerEndpoint->AcceptAsync();
        p.ClientStream = p.Client->OpenBidirectionalStream();
        const std::uint8_t hello = 1;
        // A QUIC peer learns of a stream only when a frame for it arrives; without this byte
        // AcceptStreamAsync would have nothing to accept.
        co_await p.ClientStream->WriteAsync(ByteSpan(&hello, 1));
        p.ServerStream = co_await p.Server->AcceptStreamAsync();
        std::uint8_t got = 0;
        // Takes the byte off again, so a test's first read on the server does not begin with it.
        co_await p.ServerStream->ReadAsync(MutableByteSpan(&got, 1));
      }(*path, options),
      30s);
  return path;
}

LoopbackQuicPath::~LoopbackQuicPath() {
  runtime::RunSync(
      [](LoopbackQuicPath& p) -> asio::awaitable<void> {
        // Connections go before the endpoints that carry them. The null checks cover a path whose
        // setup stopped halfway.
        if (p.Client) co_await p.Client->DisposeAsync();
        if (p.Server) co_await p.Server->DisposeAsync();
        if (p.ClientEndpoint) co_await p.ClientEndpoint->DisposeAsync();
        if (p.ServerEndpoint) co_await p.ServerEndpoint->DisposeAsync();
      }(*this),
      60s);
  if (Keys) Keys->Dispose();
}

}  // namespace morvane::p2p::testing
