#include "quic/memory/pooled_datagram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace morvane::quic {
namespace {

TEST(PooledDatagramTest, RentGivesAnEmptyDatagram) {
  PooledDatagram d = PooledDatagram::Rent(1200);
  EXPECT_GE(d.WritableMemory().size(), 1200u);
  EXPECT_EQ(d.Length(), 0u);
  EXPECT_TRUE(d.Memory().empty());
  EXPECT_FALSE(d.RemoteEndPoint().has_value());
  std::memcpy(d.WritableMemory().data(), "abc", 3);
  d.SetLength(3);
  EXPECT_EQ(d.Memory().size(), 3u);
  EXPECT_EQ(d.Memory()[2], 'c');
  d.SetLength(d.WritableMemory().size() + 1);
  try {
    (void)d.Memory();
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "Length");
  }
}

TEST(PooledDatagramTest, ARecycledHolderStartsClean) {
  const asio::ip::udp::endpoint source(asio::ip::make_address("127.0.0.1"), 4242);
  {
    PooledDatagram d = PooledDatagram::Rent(1400);
    d.SetLength(100);
    d.SetRemoteEndPoint(source);
    EXPECT_EQ(*d.RemoteEndPoint(), source);
  }
  for (int i = 0; i < 100; ++i) {
    PooledDatagram d = PooledDatagram::Rent(1400);
    EXPECT_EQ(d.Length(), 0u);
    EXPECT_FALSE(d.RemoteEndPoint().has_value());
  }
}

TEST(PooledDatagramTest, DisposedOwnerRefusesAccess) {
  PooledDatagram d = PooledDatagram::Rent(64);
  d.Dispose();
  EXPECT_TRUE(d.IsDisposed());
  EXPECT_EQ(d.Length(), 0u);
  for (auto access :
       {+[](PooledDatagram& x) { (void)x.Memory(); }, +[](PooledDatagram& x) { (void)x.WritableMemory(); },
        +[](PooledDatagram& x) { x.SetLength(1); }}) {
    try {
      access(d);
      FAIL();
    } catch (const ObjectDisposedError& e) {
      EXPECT_EQ(e.ObjectName(), "PooledDatagram");
    }
  }
  PooledDatagram moved_from = PooledDatagram::Rent(64);
  PooledDatagram target = std::move(moved_from);
  EXPECT_TRUE(moved_from.IsDisposed());  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_FALSE(target.IsDisposed());
}

// Rents idle holders until the pooled count stops falling, and returns the
// count left. Holders cached by other threads (the pool's, from earlier tests
// in the same process) count too but cannot be rented from this one, so the
// count need not reach zero.
int DrainPooledHolders(std::vector<PooledDatagram>& into) {
  int last = PooledDatagram::PooledHolderCount();
  for (int unchanged = 0; last > 0 && unchanged < 64;) {
    into.push_back(PooledDatagram::Rent(16));
    const int now = PooledDatagram::PooledHolderCount();
    unchanged = now < last ? 0 : unchanged + 1;
    last = now;
  }
  return last;
}

TEST(PooledDatagramTest, DoubleDisposePoolsTheHolderOnce) {
  // Drain the idle holders so the count starts from a known value.
  std::vector<PooledDatagram> drain;
  const int idle = DrainPooledHolders(drain);
  PooledDatagram d = PooledDatagram::Rent(16);
  d.Dispose();
  d.Dispose();
  EXPECT_EQ(PooledDatagram::PooledHolderCount(), idle + 1);
  // Two rentals now get two different holders and arrays.
  PooledDatagram a = PooledDatagram::Rent(16);
  PooledDatagram b = PooledDatagram::Rent(16);
  EXPECT_NE(a.WritableMemory().data(), b.WritableMemory().data());
}

TEST(PooledDatagramTest, AtMost4096HoldersStayPooled) {
  std::vector<PooledDatagram> datagrams;
  const int idle = DrainPooledHolders(datagrams);
  ASSERT_LT(idle, PooledDatagram::kMaxPooledHolders);
  while (datagrams.size() < 5000) datagrams.push_back(PooledDatagram::Rent(32));
  EXPECT_EQ(PooledDatagram::PooledHolderCount(), idle);
  datagrams.clear();
  EXPECT_EQ(PooledDatagram::PooledHolderCount(), PooledDatagram::kMaxPooledHolders);
}

// Datagrams rented on one thread and disposed on another, as the receive
// loop and the process loop do.
TEST(PooledDatagramTest, ConcurrentRentAndDisposeAcrossThreads) {
  constexpr int kPerThread = 5000;
  std::mutex mutex;
  std::vector<PooledDatagram> queue;
  std::atomic<bool> done{false};
  std::atomic<int> corrupted{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        PooledDatagram d = PooledDatagram::Rent(1400);
        const std::uint8_t stamp = static_cast<std::uint8_t>(t * 64 + i);
        std::memset(d.WritableMemory().data(), stamp, 32);
        d.SetLength(32);
        std::lock_guard lock(mutex);
        queue.push_back(std::move(d));
      }
    });
  }
  std::thread consumer([&] {
    std::vector<PooledDatagram> batch;
    for (;;) {
      const bool finished = done.load();  // read first: then the queue holds everything
      {
        std::lock_guard lock(mutex);
        batch.swap(queue);
      }
      for (auto& d : batch) {
        const auto memory = d.Memory();
        for (std::uint8_t b : memory) {
          if (b != memory[0]) corrupted++;
        }
        d.Dispose();
      }
      const bool empty = batch.empty();
      batch.clear();
      if (empty && finished) break;
      if (empty) std::this_thread::yield();
    }
  });
  for (auto& p : producers) p.join();
  done = true;
  consumer.join();
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_LE(PooledDatagram::PooledHolderCount(), PooledDatagram::kMaxPooledHolders);
}

}  // namespace
}  // namespace morvane::quic
