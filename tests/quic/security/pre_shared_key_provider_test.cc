/*
 * Tests how a pre-shared secret becomes client and server handshakes, and how disposal and
 * cancellation affect that. The asynchronous factory calls are driven to completion by RunToEnd,
 * which also carries their exceptions back to the test; CreateHandshake is the synchronous route,
 * used where no event loop is wanted. The two roles must hold mirrored key sets, and a handshake
 * must keep its own keys once it exists. A disposed provider refuses new handshakes, and that
 * refusal takes precedence over a cancelled token.
 */
#include "quic/security/pre_shared_key_provider.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "tests/quic/vectors/vector_key_sets.h"

namespace morvane::quic {
namespace {

using vectors::Unhex;

// Runs one coroutine on a private io_context in the calling thread. run() returns once no work is
// left, so the future is ready when get() is called. An exception from the coroutine is stored in
// the future and rethrown by get(), which is what lets EXPECT_THROW wrap these calls.
template <typename T>
T RunToEnd(asio::awaitable<T> operation) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return future.get();
}

TEST(PreSharedKeyProviderTest, NeedsAtLeast32Bytes) {
  try {
    // 31 bytes is one short of the minimum; the provider built after the handler shows that
    // exactly 32 are enough.
    PreSharedKeyProvider provider(Bytes(31, 7));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "secret");
    EXPECT_STREQ(e.what(), "The pre-shared secret must contain at least 32 bytes.");
  }
  PreSharedKeyProvider provider(Bytes(32, 7));
  EXPECT_NE(provider.CreateHandshake(false), nullptr);
}

TEST(PreSharedKeyProviderTest, ClientAndServerSetsAreMirrored) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  std::unique_ptr<IQuicHandshake> client = RunToEnd(provider.CreateClientAsync("p2p-coordinator", {}));
  std::unique_ptr<IQuicHandshake> server = RunToEnd(provider.CreateServerAsync({}));
  // These references point into the handshakes, so client and server must outlive them.
  const QuicKeySet& c = *client->ApplicationKeys();
  const QuicKeySet& s = *server->ApplicationKeys();
  // Ties one key to the reference vector; the mirror checks that follow would also hold if both
  // ends derived the same wrong keys.
  EXPECT_EQ(ToHex(c.SendKey()), vectors::kClientHandshakeSendKey);
  EXPECT_EQ(ToHex(c.SendKey()), ToHex(s.ReceiveKey()));
  EXPECT_EQ(ToHex(c.ReceiveKey()), ToHex(s.SendKey()));
  EXPECT_EQ(ToHex(c.SendIv()), ToHex(s.ReceiveIv()));
  EXPECT_EQ(ToHex(c.ReceiveIv()), ToHex(s.SendIv()));
  EXPECT_EQ(ToHex(c.SendHeaderKey()), ToHex(s.ReceiveHeaderKey()));
  EXPECT_EQ(ToHex(c.ReceiveHeaderKey()), ToHex(s.SendHeaderKey()));
  // Without this check, a provider that used one key for both directions would pass every mirror
  // comparison.
  EXPECT_NE(ToHex(c.SendKey()), ToHex(c.ReceiveKey()));
}

TEST(PreSharedKeyProviderTest, HandshakeDisposalZeroesItsKeys) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  std::unique_ptr<IQuicHandshake> handshake = RunToEnd(provider.CreateServerAsync({}));
  RunToEnd(handshake->DisposeAsync());
  // After disposal ApplicationKeys() still returns a usable pointer; the set behind it reports
  // itself disposed and hands out empty spans.
  EXPECT_TRUE(handshake->ApplicationKeys()->IsDisposed());
  EXPECT_TRUE(handshake->ApplicationKeys()->SendKey().empty());
  // A second disposal must complete without throwing.
  RunToEnd(handshake->DisposeAsync());
}

TEST(PreSharedKeyProviderTest, DisposedProviderRefusesHandshakes) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  provider.Dispose();
  provider.Dispose();
  EXPECT_THROW(RunToEnd(provider.CreateClientAsync("peer", {})), ObjectDisposedError);
  EXPECT_THROW(RunToEnd(provider.CreateServerAsync({})), ObjectDisposedError);
}

TEST(PreSharedKeyProviderTest, CancelledSignalRaisesCancellation) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  runtime::CancellationSource source;
  // Cancelled before either call, so both operations start with a token that is already set.
  source.Cancel();
  EXPECT_THROW(RunToEnd(provider.CreateClientAsync("peer", source.Token())), OperationCanceledError);
  EXPECT_THROW(RunToEnd(provider.CreateServerAsync(source.Token())), OperationCanceledError);
  // Disposal is reported first.
  provider.Dispose();
  EXPECT_THROW(RunToEnd(provider.CreateServerAsync(source.Token())), ObjectDisposedError);
}

// Handshakes made while another thread disposes the provider are either
// complete and correct or refused; never derived from a half-wiped secret.
TEST(PreSharedKeyProviderTest, DisposalRacingCreationNeverYieldsWrongKeys) {
  // A provider can be disposed only once to any effect, so each round builds a new one and gives
  // the race another chance to fall differently. Four threads make 20 attempts each, 80 per round.
  for (int round = 0; round < 20; ++round) {
    PreSharedKeyProvider provider(Unhex(vectors::kSecret));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          try {
            // Even values of i ask for the server role, odd ones for the client role, and the
            // expected key below is chosen by the same test.
            auto handshake = provider.CreateHandshake(i % 2 == 0);
            const std::string expected(i % 2 == 0 ? vectors::kServerHandshakeSendKey
                                                  : vectors::kClientHandshakeSendKey);
            // This read may happen after Dispose() has run on the main thread, so the handshake
            // must not depend on key bytes owned by the provider.
            if (ToHex(handshake->ApplicationKeys()->SendKey()) != expected) bad++;
          } catch (const ObjectDisposedError&) {
          }
        }
      });
    }
    // Nothing holds the workers back until this point, so disposal can land before, between or
    // during their calls. Refusals are expected and are not counted.
    provider.Dispose();
    // The workers capture provider and bad by reference, so they must be joined before the round
    // ends and before bad is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
}  // namespace morvane::quic
