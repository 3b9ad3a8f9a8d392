/*
 * Checks an arena with a fixed number of equal blocks that serves requests which fit from those
 * blocks and the others from the heap. Owns tells the two apart, so the tests learn whether a
 * block is free by allocating and asking Owns about the result. Each Deallocate repeats the size
 * and alignment of its Allocate. The last test binds the arena to Asio operations and watches its
 * single block being taken and returned.
 */
#include "runtime/handler_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace morvane::runtime {
namespace {

bool IsAligned(const void* pointer, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(pointer) % alignment == 0;
}

TEST(HandlerArenaTest, ABlockGivenBackIsTheNextTaken) {
  HandlerArena arena(2);
  void* first = arena.Allocate(64, 8);
  ASSERT_TRUE(arena.Owns(first));
  arena.Deallocate(first, 64, 8);
  // Two blocks are free here, so getting the same address back shows that the last one returned
  // goes out first. It served 64 bytes before and now serves a full-size request.
  void* again = arena.Allocate(HandlerArena::kBlockSize, HandlerArena::kBlockAlignment);
  EXPECT_EQ(again, first);
  arena.Deallocate(again, HandlerArena::kBlockSize, HandlerArena::kBlockAlignment);
}

TEST(HandlerArenaTest, HandsOutEveryBlockOnceThenFallsBackUntilOneReturns) {
  HandlerArena arena(3);
  std::vector<void*> taken;
  for (std::size_t i = 0; i < arena.Blocks(); ++i) {
    taken.push_back(arena.Allocate(32, 8));
    ASSERT_TRUE(arena.Owns(taken.back()));
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(taken[j], taken.back());
    std::memset(taken.back(), 0xAB, HandlerArena::kBlockSize);  // a whole block is usable
  }
  // All three blocks are held, so this fourth request is still met, but from outside the arena.
  void* overflow = arena.Allocate(32, 8);
  EXPECT_FALSE(arena.Owns(overflow));
  std::memset(overflow, 0xCD, 32);
  arena.Deallocate(overflow, 32, 8);

  // Returning the middle block leaves exactly one free, so the next request has to get that
  // address and not the heap memory released just before.
  arena.Deallocate(taken[1], 32, 8);
  void* returned = arena.Allocate(32, 8);
  EXPECT_EQ(returned, taken[1]);
  taken[1] = returned;
  for (void* p : taken) arena.Deallocate(p, 32, 8);
}

TEST(HandlerArenaTest, RequestsThatNoBlockFitsComeFromTheHeap) {
  struct Case {
    const char* name;
    std::size_t blocks;
    std::size_t size;
    std::size_t alignment;
  };
  // Each case rules out the blocks for one reason alone: the size, the alignment, or there being
  // none.
  const Case cases[] = {
      {"larger than a block", 4, HandlerArena::kBlockSize + 1, 8},
      {"more strictly aligned than a block", 4, 64, HandlerArena::kBlockAlignment * 4},
      {"arena without blocks", 0, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerArena arena(c.blocks);
    void* pointer = arena.Allocate(c.size, c.alignment);
    ASSERT_NE(pointer, nullptr);
    EXPECT_FALSE(arena.Owns(pointer));
    EXPECT_TRUE(IsAligned(pointer, c.alignment));
    std::memset(pointer, 0x5A, c.size);
    arena.Deallocate(pointer, c.size, c.alignment);
    // The blocks are all still free.
    std::vector<void*> blocks;
    // Four owned results in a row mean that the heap request used up no block; with 0 blocks these
    // loops do nothing.
    for (std::size_t i = 0; i < c.blocks; ++i) blocks.push_back(arena.Allocate(8, 8));
    for (void* p : blocks) EXPECT_TRUE(arena.Owns(p));
    for (void* p : blocks) arena.Deallocate(p, 8, 8);
  }
}

// Threads take and give back blocks at once; each fills what it holds with
// its own mark and checks the mark before giving it back, so a block handed
// to two holders at a time shows as a changed mark.
TEST(HandlerArenaTest, ThreadsNeverShareABlock) {
  // Four threads compete for three blocks, so a request may also land on the heap; the mark check
  // covers that memory too.
  HandlerArena arena(3);
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::vector<int> corrupted(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&arena, &corrupted, t] {
      const auto mark = static_cast<unsigned char>(0x10 + t);
      for (int round = 0; round < kRounds; ++round) {
        auto* block = static_cast<unsigned char*>(arena.Allocate(HandlerArena::kBlockSize, 8));
        std::memset(block, mark, HandlerArena::kBlockSize);
        // Yielding between the fill and the check gives another holder of the same block time to
        // overwrite it.
        std::this_thread::yield();
        for (std::size_t i = 0; i < HandlerArena::kBlockSize; ++i) {
          if (block[i] != mark) {
            // One count per round is enough. Each thread writes only its own element, so the
            // vector needs no lock.
            ++corrupted[static_cast<std::size_t>(t)];
            break;
          }
        }
        arena.Deallocate(block, HandlerArena::kBlockSize, 8);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupted[static_cast<std::size_t>(t)], 0) << "thread " << t;
  // Every block came back.
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < arena.Blocks(); ++i) blocks.push_back(arena.Allocate(8, 8));
  for (void* p : blocks) EXPECT_TRUE(arena.Owns(p));
  for (void* p : blocks) arena.Deallocate(p, 8, 8);
}

// An Asio operation with the arena's allocator bound keeps its operation in
// a block while it is pending and gives it back when it completes.
TEST(HandlerArenaTest, AsioOperationsTakeTheirMemoryFromTheBoundArena) {
  struct Case {
    const char* name;
    void (*start)(asio::io_context& io, asio::steady_timer& timer, HandlerArena& arena, bool& done);
  };
  const Case cases[] = {
      {"timer wait",
       [](asio::io_context&, asio::steady_timer& timer, HandlerArena& arena, bool& done) {
         // Although the wait expires at once, Asio never calls the handler from inside async_wait,
         // so the operation is still pending when the test probes the arena.
         timer.expires_after(std::chrono::seconds(0));
         timer.async_wait(
             asio::bind_allocator(HandlerAllocator<void>(arena), [&done](std::error_code) { done = true; }));
       }},
      {"post",
       [](asio::io_context& io, asio::steady_timer&, HandlerArena& arena, bool& done) {
         asio::post(io, asio::bind_allocator(HandlerAllocator<void>(arena), [&done] { done = true; }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::steady_timer timer(io);
    // With a single block one probe settles the matter: it falls to the heap while the operation
    // is pending and gets the block after io.run().
    HandlerArena arena(1);
    bool done = false;
    c.start(io, timer, arena, done);
    // The only block is the pending operation's.
    void* probe = arena.Allocate(8, 8);
    EXPECT_FALSE(arena.Owns(probe));
    arena.Deallocate(probe, 8, 8);

    io.run();
    EXPECT_TRUE(done);
    probe = arena.Allocate(8, 8);
    EXPECT_TRUE(arena.Owns(probe));
    arena.Deallocate(probe, 8, 8);
  }
}

}  // namespace
}  // namespace morvane::runtime
