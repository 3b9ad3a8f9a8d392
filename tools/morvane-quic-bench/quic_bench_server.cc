/*
 * Runs an echo server over one shared UDP endpoint until the stop token fires. The accept loop
 * starts one coroutine per connection, which in turn starts one for its datagrams and one per
 * accepted stream, each on its own strand and all in one task group. On stop the endpoint is
 * disposed first, which lets the connection coroutines finish, and only then is the group waited
 * for.
 */
#include "tools/morvane-quic-bench/quic_bench_server.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "common/errors.h"
#include "quic/quic_connection.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/quic_stream.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "tools/morvane-quic-bench/quic_bench_options.h"

namespace morvane::tools {
namespace {

using quic::QuicConnection;
using quic::QuicStream;

std::string Text(const asio::ip::udp::endpoint& end_point) {
  std::ostringstream out;
  out << end_point;
  return out.str();
}

// Holding `connection` in the coroutine frame keeps it alive for as long as its stream is being
// echoed.
asio::awaitable<void> EchoStreamAsync([[maybe_unused]] std::shared_ptr<QuicConnection> connection,
                                      std::shared_ptr<QuicStream> stream, runtime::CancellationToken stop) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  try {
    while (true) {
      std::size_t n = co_await stream->ReadAsync(buffer, stop);
      if (n == 0) break;
      // The next read starts only after this write completes, so a stream holds at most 64 KiB
      // here and a slow receiver slows the reading.
      co_await stream->WriteAsync(ByteSpan(buffer.data(), n), stop);
    }
  } catch (const std::exception&) {
    // The connection closed or the server stops.
  }
  // Placed after the try block so that end of stream, failure and stop all reach it; co_await is
  // not allowed inside a catch handler.
  co_await stream->DisposeAsync();
}

asio::awaitable<void> EchoDatagramsAsync(std::shared_ptr<QuicConnection> connection, runtime::CancellationToken stop) {
  try {
    while (true) {
      quic::QuicDatagram datagram = co_await connection->ReceiveDatagramAsync(stop);
      co_await connection->SendDatagramAsync(datagram.Memory(), stop);
      // Released only after the awaited send, which reads the datagram's memory.
      datagram.Dispose();
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> ServeConnectionAsync(std::shared_ptr<QuicConnection> connection,
                                           std::shared_ptr<runtime::TaskGroup> tasks, runtime::CancellationToken stop) {
  tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), EchoDatagramsAsync(connection, stop));
  try {
    while (true) {
      std::shared_ptr<QuicStream> stream = co_await connection->AcceptStreamAsync(stop);
      tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), EchoStreamAsync(connection, stream, stop));
    }
  } catch (const std::exception&) {
  }
  // After a stop, this wait ends once RunQuicBenchServerAsync disposes the endpoint, which closes
  // the connections.
  co_await connection->Closed();
  co_await connection->DisposeAsync();
}

}  // namespace

asio::awaitable<void> RunQuicBenchServerAsync(const QuicBenchArguments& arguments, runtime::CancellationToken stop) {
  auto key_provider = MakeQuicBenchKeyProvider(arguments.secret);
  auto socket = OpenQuicBenchSocket(arguments.end_point);
  // Read back from the socket because port 0 in the arguments lets the system choose the port.
  const asio::ip::udp::endpoint bound = socket->local_endpoint();
  asio::socket_base::receive_buffer_size receive_buffer;
  asio::socket_base::send_buffer_size send_buffer;
  socket->get_option(receive_buffer);
  socket->get_option(send_buffer);
  auto endpoint = quic::QuicSharedUdpEndpoint::Create(socket, MakeQuicBenchServerOptions(key_provider, bound),
                                                      /*owns_socket=*/true);
  std::printf("{\"listening\":\"%s\",\"receive_buffer\":%d,\"send_buffer\":%d}\n", Text(bound).c_str(),
              receive_buffer.value(), send_buffer.value());
  // Output to a pipe is block-buffered, so a script waiting for this line would not see it without
  // the flush.
  std::fflush(stdout);

  auto tasks = std::make_shared<runtime::TaskGroup>();
  try {
    while (true) {
      std::shared_ptr<QuicConnection> connection = co_await endpoint->AcceptAsync(stop);
      tasks->Spawn(runtime::ThreadPool::Instance().MakeStrand(), ServeConnectionAsync(connection, tasks, stop));
    }
  } catch (const OperationCanceledError&) {
  }
  co_await endpoint->DisposeAsync();
  // Waits at most 10 s; the key provider is disposed after that because the connections use it.
  co_await tasks->WaitAsync(std::chrono::seconds(10));
  key_provider->Dispose();
}

}  // namespace morvane::tools
