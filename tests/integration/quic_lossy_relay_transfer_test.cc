// Two shared endpoints on loopback talking through the lossy UDP relay: a
// whole stream transfer must arrive intact despite loss, duplication,
// reordering and a rebinding of the relay's client-facing port mid-transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/secret_bytes.h"
#include "quic/configuration/quic_client_options.h"
#include "quic/configuration/quic_server_options.h"
#include "quic/quic_connection.h"
#include "quic/quic_shared_udp_endpoint.h"
#include "quic/quic_stream.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/task_group.h"
#include "runtime/thread_pool.h"
#include "testing/lossy_udp_relay.h"
#include "testing/quic/loopback_endpoint.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using quic::QuicConnection;
using quic::QuicSharedUdpEndpoint;
using test::LossyUdpRelay;

// Sends 16 MiB over one QUIC stream from a client to a server with a faulty relay between them.
// Two coroutines on the thread pool send and receive, while the test thread watches their shared
// progress and moves the relay's port part-way through. The data is a repeating pattern, so the
// receiver can check a block from its stream offset alone. At the end the relay's counters must
// show that the faults really happened.
constexpr std::size_t kTransferSize = 16 * 1024 * 1024;
// 251 is prime and shares no factor with block sizes that are powers of two, so a misplaced block
// shows up as wrong bytes. A shift by 64 KiB, for instance, moves the pattern by 25 positions.
constexpr std::size_t kPatternPeriod = 251;

std::vector<std::uint8_t> Pattern(std::size_t length) {
  // The extra period lets a block of the full length start at any phase from 0 to 250 without
  // running past the end.
  std::vector<std::uint8_t> pattern(length + kPatternPeriod);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % kPatternPeriod);
  return pattern;
}

// Shared by both coroutines and the test thread, hence the atomics. The pattern is not changed
// after construction and can be read without a lock.
struct Transfer {
  std::vector<std::uint8_t> pattern = Pattern(64 * 1024);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> corrupt{false};
  std::atomic<bool> done{false};
};

asio::awaitable<void> SendAsync(std::shared_ptr<QuicSharedUdpEndpoint> endpoint,
                                std::shared_ptr<quic::QuicClientOptions> options, std::shared_ptr<Transfer> transfer) {
  std::shared_ptr<QuicConnection> connection = co_await endpoint->ConnectAsync(options);
  std::shared_ptr<quic::QuicStream> stream = connection->OpenBidirectionalStream();
  constexpr std::size_t kWrite = 48 * 1024;
  for (std::size_t offset = 0; offset < kTransferSize; offset += kWrite) {
    // The size is not a multiple of 48 KiB: after 341 full writes, 16 KiB remain for the last one.
    std::size_t n = std::min(kWrite, kTransferSize - offset);
    // The phase follows from the stream offset, so the second write, at offset 49152, starts at
    // pattern byte 207.
    co_await stream->WriteAsync(ByteSpan(transfer->pattern.data() + offset % kPatternPeriod, n));
  }
  // Keep the connection until the receiver has everything.
  while (!transfer->done.load()) co_await runtime::Delay(10ms);
  co_await connection->DisposeAsync();
}

asio::awaitable<void> ReceiveAsync(std::shared_ptr<QuicSharedUdpEndpoint> endpoint,
                                   std::shared_ptr<Transfer> transfer) {
  std::shared_ptr<QuicConnection> connection = co_await endpoint->AcceptAsync();
  std::shared_ptr<quic::QuicStream> stream = co_await connection->AcceptStreamAsync();
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t received = 0;
  while (received < kTransferSize) {
    std::size_t n = co_await stream->ReadAsync(buffer);
    // An early end of the stream leaves the count short, which the test's final comparison of
    // sizes reports.
    if (n == 0) break;
    // Reads may split the stream differently from the writes, so the comparison starts at the
    // phase of the bytes received so far. A surplus beyond the expected size also counts as
    // corruption.
    if (received + n > kTransferSize ||
        std::memcmp(buffer.data(), transfer->pattern.data() + received % kPatternPeriod, n) != 0) {
      transfer->corrupt.store(true);
      break;
    }
    received += n;
    transfer->received.store(received);
  }
  // Set after a short or corrupt transfer as well, since the sender waits for this flag before it
  // closes its connection.
  transfer->done.store(true);
  co_await connection->DisposeAsync();
}

// Polls on the calling thread, which it blocks, so the work being waited for must run elsewhere.
// The condition is tested before the clock, and one that already holds succeeds even with no time
// left.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(QuicLossyRelayTransferTest, SixteenMebibytesArriveIntactThroughLossReorderingDuplicationAndARebinding) {
  Bytes secret(32);
  FillRandom(secret);
  auto keys = std::make_shared<quic::PreSharedKeyProvider>(secret);
  auto server = test::MakeLoopbackEndpoint(keys);
  auto client = test::MakeLoopbackEndpoint(keys);

  LossyUdpRelay::Options relay_options;
  relay_options.Server = server->LocalEndPoint();
  relay_options.LossRate = 0.05;
  relay_options.DuplicationRate = 0.02;
  relay_options.ReorderRate = 0.02;
  relay_options.Seed = 20261215;
  relay_options.Lifetime = 240s;
  relay_options.MaxDatagrams = 5'000'000;
  LossyUdpRelay relay(relay_options);

  auto client_options = std::make_shared<quic::QuicClientOptions>();
  test::ApplyLinkOptions(*client_options, keys, std::chrono::seconds(2));
  // The client is given the relay's address and not the server's, which puts its traffic through
  // the faults.
  client_options->RemoteEndPoint = relay.ClientFacingEndPoint();
  client_options->ServerName = "p2p-coordinator";

  auto transfer = std::make_shared<Transfer>();
  runtime::TaskGroup tasks;
  tasks.Spawn(runtime::ThreadPool::Instance().MakeStrand(), ReceiveAsync(server, transfer));
  tasks.Spawn(runtime::ThreadPool::Instance().MakeStrand(), SendAsync(client, client_options, transfer));

  // Rebind once a quarter of the data is through, so that the rest travels
  // after the client has had to follow the server to the new port.
  ASSERT_TRUE(Eventually(
      [&] {
        // A finished or failed transfer ends the wait too, so an early error is reported at once
        // instead of after 180 seconds. The normal trigger is 4 MiB received.
        return transfer->received.load() >= kTransferSize / 4 || transfer->done.load() ||
               tasks.FirstException() != nullptr;
      },
      180s));
  if (auto failure = tasks.FirstException()) {
    try {
      // Rethrowing is the way to get at the message inside an exception_ptr. FAIL then leaves the
      // test before the rebinding.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << "the transfer failed: " << e.what();
    }
  }
  relay.Rebind();

  const bool ended = tasks.Wait(180s);
  EXPECT_TRUE(ended) << "received " << transfer->received.load();
  EXPECT_EQ(tasks.FirstException(), nullptr);
  EXPECT_FALSE(transfer->corrupt.load());
  EXPECT_EQ(transfer->received.load(), kTransferSize);

  LossyUdpRelay::Counts counts = relay.GetCounts();
  // The relay must still be running, which shows that neither its lifetime nor its datagram limit
  // cut the transfer short.
  EXPECT_EQ(relay.Reason(), LossyUdpRelay::StopReason::Running);
  EXPECT_EQ(counts.Rebinds, 1u);
  // Without these counts an intact transfer would prove little, as the relay might have passed
  // everything through untouched.
  EXPECT_GT(counts.ClientToServer.Lost, 0u);
  EXPECT_GT(counts.ClientToServer.Duplicated, 0u);
  EXPECT_GT(counts.ClientToServer.Reordered, 0u);
  EXPECT_GT(counts.ServerToClient.Lost, 0u);
  // The client followed the server's packets to the new port.
  EXPECT_GT(counts.ClientOnCurrentPort, 0u);

  // The endpoints are passed as parameters because a coroutine keeps its parameters in its own
  // frame, whereas captures would stay in the temporary lambda object. The keys are disposed of
  // only after both endpoints are down.
  runtime::RunSync(
      [](auto a, auto b) -> asio::awaitable<void> {
        co_await a->DisposeAsync();
        co_await b->DisposeAsync();
      }(client, server),
      60s);
  keys->Dispose();
}

}  // namespace
}  // namespace morvane
