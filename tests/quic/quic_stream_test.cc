// One stream on its own, with fake send and consumed callbacks: reassembly,
// the bounds of its receive queue and reorder buffer, reads, writes and
// their errors.
#include "quic/quic_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/errors.h"
#include "runtime/thread_pool.h"
#include "tests/quic/connection_test_support.h"

namespace morvane::quic {
namespace {

using namespace std::chrono_literals;
using test_support::ExpectError;
using test_support::Pattern;

// Errors come back as fresh copies made on the test thread (see
// ConnectionPair::Run).
template <typename T>
T Await(asio::awaitable<T> work) {
  return test::ConnectionPair::Run(std::move(work), std::chrono::seconds(10));
}

struct Fake {
  std::mutex mutex;
  std::vector<std::int64_t> consumed;
  // (offset, length) of each write as the send callback saw it.
  std::vector<std::pair<std::int64_t, std::size_t>> writes;
  bool fail_send = false;
};

std::shared_ptr<QuicStream> MakeStream(Fake& fake, std::int64_t window = 2097152, std::size_t capacity = 1965,
                                       bool can_read = true, bool can_write = true) {
  QuicStream::SendCallback send = [&fake](QuicStream& stream, ByteSpan data, bool,
                                          runtime::CancellationToken) -> asio::awaitable<void> {
    const std::int64_t offset = stream.WrittenBytes();
    {
      std::lock_guard lock(fake.mutex);
      if (fake.fail_send) throw TimeoutError();
      fake.writes.emplace_back(offset, data.size());
    }
    // A write that takes a while, so that an overlapping one would show.
    co_await runtime::Delay(5ms);
    std::lock_guard lock(fake.mutex);
    fake.writes.emplace_back(offset + static_cast<std::int64_t>(data.size()), 0);
  };
  QuicStream::ConsumedCallback consumed = [&fake](QuicStream&, std::int64_t n) {
    std::lock_guard lock(fake.mutex);
    fake.consumed.push_back(n);
  };
  return std::make_shared<QuicStream>(0, can_read, can_write, capacity, window, std::move(send), std::move(consumed));
}

Bytes ReadAll(QuicStream& stream, std::size_t buffer_size = 4096) {
  Bytes all;
  Bytes buffer(buffer_size);
  for (;;) {
    const std::size_t n = Await(stream.ReadAsync(buffer));
    if (n == 0) return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

std::vector<std::size_t> ReadSizes(QuicStream& stream) {
  std::vector<std::size_t> sizes;
  Bytes buffer(4096);
  for (;;) {
    const std::size_t n = Await(stream.ReadAsync(buffer));
    if (n == 0) return sizes;
    sizes.push_back(n);
  }
}

// One frame: offset, length (data is Pattern(length, offset)), FIN; the
// expected answer and new bytes.
struct FrameCase {
  std::uint64_t offset;
  std::size_t length;
  bool fin;
  bool accepted;
  std::uint64_t new_bytes;
};

struct ReassemblyCase {
  std::string name;
  std::vector<FrameCase> frames;
  // Read sizes (4096-byte reads) once the receive side is complete (a FIN
  // is sent last when the case has none of its own), or none when a frame
  // was refused.
  std::vector<std::size_t> reads;
};

TEST(QuicStreamTest, ReassemblyTable) {
  const std::vector<ReassemblyCase> cases = {
      {"in order", {{0, 100, false, true, 100}, {100, 100, false, true, 100}}, {200}},
      {"reversed", {{100, 100, false, true, 100}, {0, 100, false, true, 100}}, {200}},
      {"trimmed", {{0, 100, false, true, 100}, {50, 100, false, true, 50}}, {150}},
      {"overlap", {{100, 100, false, true, 100}, {150, 100, false, false, 0}}, {}},
      {"overlap before", {{100, 100, false, true, 100}, {50, 100, false, false, 0}}, {}},
      {"exact duplicate",
       {{100, 100, false, true, 100}, {100, 100, false, true, 0}, {0, 100, false, true, 100}},
       {200}},
      {"same start, other length", {{100, 100, false, true, 100}, {100, 50, false, false, 0}}, {}},
      {"duplicate adds a FIN", {{100, 100, false, true, 100}, {100, 100, true, false, 0}}, {}},
      {"already delivered", {{0, 100, false, true, 100}, {0, 100, false, true, 0}}, {100}},
      {"conflicting final size", {{0, 200, true, true, 200}, {200, 100, true, false, 0}}, {}},
      {"empty FIN completes", {{0, 100, false, true, 100}, {100, 0, true, true, 0}}, {100}},
      {"beyond the limit", {{2097100, 100, false, false, 0}}, {}},
      {"up to the limit", {{2097052, 100, false, true, 100}, {0, 2097052, false, true, 2097052}}, {}},
  };
  for (const ReassemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    auto stream = MakeStream(fake);
    bool refused = false;
    std::uint64_t end = 0;
    bool has_fin = false;
    for (const FrameCase& f : c.frames) {
      std::uint64_t new_bytes = 99;
      const Bytes data = Pattern(f.length, static_cast<std::uint8_t>(f.offset));
      EXPECT_EQ(stream->TryReceive(f.offset, data, f.fin, new_bytes), f.accepted);
      if (f.accepted) {
        EXPECT_EQ(new_bytes, f.new_bytes);
      }
      refused = refused || !f.accepted;
      end = std::max<std::uint64_t>(end, f.offset + f.length);
      has_fin = has_fin || f.fin;
    }
    if (refused || c.reads.empty()) continue;
    std::uint64_t new_bytes = 0;
    if (!has_fin) {
      ASSERT_TRUE(stream->TryReceive(end, {}, true, new_bytes));
    }
    EXPECT_EQ(ReadSizes(*stream), c.reads);
  }
}

TEST(QuicStreamTest, ReadsDrainSeveralFramesAtOnceAndReportEachRead) {
  // Three frames (1072, 5 and 300 bytes) and the FIN are queued before the
  // first read; a read takes as much as its buffer holds, across frames.
  struct ReadCase {
    std::size_t buffer;
    std::vector<std::size_t> reads;
  };
  std::vector<std::size_t> tens(137, 10);
  tens.push_back(7);
  const std::vector<ReadCase> cases = {
      {4096, {1377}}, {1377, {1377}}, {1077, {1077, 300}}, {1000, {1000, 377}}, {10, tens},
  };
  const Bytes first = Pattern(1072, 3);
  const Bytes second = Pattern(5, 4);
  const Bytes third = Pattern(300, 5);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  for (const ReadCase& c : cases) {
    SCOPED_TRACE("buffer of " + std::to_string(c.buffer));
    Fake fake;
    auto stream = MakeStream(fake);
    std::uint64_t new_bytes = 0;
    ASSERT_TRUE(stream->TryReceive(0, first, false, new_bytes));
    // Out of order: the last frame waits for the one before it.
    ASSERT_TRUE(stream->TryReceive(1077, third, true, new_bytes));
    ASSERT_TRUE(stream->TryReceive(1072, second, false, new_bytes));
    EXPECT_EQ(stream->QueuedBytes(), all.size());
    Bytes got;
    Bytes buffer(c.buffer);
    std::vector<std::size_t> sizes;
    for (;;) {
      const std::size_t n = Await(stream->ReadAsync(buffer));
      if (n == 0) break;
      sizes.push_back(n);
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(sizes, c.reads);
    EXPECT_EQ(got, all);
    // Each read is reported once, with its size.
    EXPECT_EQ(fake.consumed, std::vector<std::int64_t>(c.reads.begin(), c.reads.end()));
    EXPECT_EQ(Await(stream->ReadAsync(buffer)), 0u);
    EXPECT_EQ(stream->QueuedBytes(), 0u);
  }
}

TEST(QuicStreamTest, InOrderFrameFillsTheGapBeforeAFullReorderBuffer) {
  // The reorder buffer holds its 1024 segments; the frame that fills the
  // gap before them is taken, and delivers them all.
  Fake fake;
  auto stream = MakeStream(fake, 16384, 24);
  std::uint64_t new_bytes = 0;
  for (std::uint64_t i = 1; i <= 1024; ++i) {
    ASSERT_TRUE(stream->TryReceive(i * 2, Bytes{2, 2}, false, new_bytes)) << i;
  }
  EXPECT_FALSE(stream->TryReceive(3000, Bytes{1}, false, new_bytes));
  ASSERT_TRUE(stream->TryReceive(0, Bytes{1, 1}, false, new_bytes));
  EXPECT_EQ(new_bytes, 2u);
  EXPECT_EQ(stream->BufferedSegments(), 0u);
  EXPECT_EQ(stream->QueuedBytes(), 2050u);
  ASSERT_TRUE(stream->TryReceive(2050, {}, true, new_bytes));
  Bytes expected(2050, 2);
  expected[0] = expected[1] = 1;
  EXPECT_EQ(ReadAll(*stream), expected);
}

TEST(QuicStreamTest, ManySmallFramesWithinTheWindowAreNeverRefused) {
  // A queue sized for 16 chunks takes 20000 four-byte frames (80000 bytes,
  // well within the window) while nothing is read: the count of chunks
  // stays bounded and every byte arrives in order.
  Fake fake;
  auto stream = MakeStream(fake, 2097152, 16);
  Bytes sent;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    const Bytes frame = Pattern(4, static_cast<std::uint8_t>(i));
    std::uint64_t new_bytes = 0;
    ASSERT_TRUE(stream->TryReceive(i * 4, frame, false, new_bytes)) << i;
    sent.insert(sent.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(stream->QueuedBytes(), 80000u);
  EXPECT_LE(stream->QueuedChunks(), 16u + 2u);
  std::uint64_t new_bytes = 0;
  ASSERT_TRUE(stream->TryReceive(80000, {}, true, new_bytes));
  EXPECT_EQ(ReadAll(*stream, 1000), sent);
  EXPECT_EQ(stream->QueuedBytes(), 0u);
}

TEST(QuicStreamTest, ReorderBufferGrowsWithTheWindow) {
  EXPECT_EQ(QuicStream::MaxBufferedSegments(16384), 1024u);
  EXPECT_EQ(QuicStream::MaxBufferedSegments(2097152), 32768u);
  {
    // Two thousand segments behind one missing frame, with the default
    // window: more than a fixed limit of 1024 would hold.
    Fake fake;
    auto stream = MakeStream(fake);
    for (std::uint64_t i = 1; i <= 2000; ++i) {
      std::uint64_t new_bytes = 0;
      ASSERT_TRUE(stream->TryReceive(i * 1000, Pattern(1000, static_cast<std::uint8_t>(i)), false, new_bytes)) << i;
    }
    EXPECT_EQ(stream->BufferedSegments(), 2000u);
    std::uint64_t new_bytes = 0;
    ASSERT_TRUE(stream->TryReceive(0, Pattern(1000, 0), false, new_bytes));
    EXPECT_EQ(stream->BufferedSegments(), 0u);
    ASSERT_TRUE(stream->TryReceive(2001000, {}, true, new_bytes));
    const Bytes all = ReadAll(*stream);
    ASSERT_EQ(all.size(), 2001000u);
    for (std::uint64_t i = 0; i <= 2000; ++i) {
      ASSERT_EQ(Bytes(all.begin() + static_cast<std::ptrdiff_t>(i * 1000),
                      all.begin() + static_cast<std::ptrdiff_t>(i * 1000 + 1000)),
                Pattern(1000, static_cast<std::uint8_t>(i)));
    }
  }
  {
    // A small window keeps the floor of 1024 segments.
    Fake fake;
    auto stream = MakeStream(fake, 16384, 24);
    std::uint64_t new_bytes = 0;
    for (std::uint64_t i = 1; i <= 1024; ++i) ASSERT_TRUE(stream->TryReceive(i * 2, Bytes{1}, false, new_bytes));
    EXPECT_FALSE(stream->TryReceive(3000, Bytes{1}, false, new_bytes));
  }
}

TEST(QuicStreamTest, StreamsSharingAReorderBudgetAreRefusedWhenItIsSpent) {
  // Room for ten one-byte segments in all; each stream alone could buffer
  // a thousand.
  using Budget = QuicStream::ReorderBudget;
  auto budget = std::make_shared<Budget>(10 * Budget::Charge(1));
  const auto make = [&](std::uint64_t id) {
    return std::make_shared<QuicStream>(id, true, true, 1965, 2097152, nullptr, nullptr, budget);
  };
  auto first = make(0);
  auto second = make(4);
  std::uint64_t new_bytes = 0;
  for (std::uint64_t i = 1; i <= 6; ++i) ASSERT_TRUE(first->TryReceive(2 * i, Bytes{1}, false, new_bytes)) << i;
  for (std::uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(second->TryReceive(2 * i, Bytes{2}, false, new_bytes)) << i;
  EXPECT_EQ(budget->Used(), 10 * Budget::Charge(1));
  EXPECT_FALSE(second->TryReceive(100, Bytes{2}, false, new_bytes));
  // In-order data is delivered at once and needs no room.
  ASSERT_TRUE(second->TryReceive(0, Bytes{2, 2}, false, new_bytes));
  EXPECT_EQ(budget->Used(), 9 * Budget::Charge(1));
  // Delivering, disposing and destroying each give back what was taken.
  ASSERT_TRUE(first->TryReceive(0, Bytes{1, 1}, false, new_bytes));
  EXPECT_EQ(first->BufferedSegments(), 5u);
  EXPECT_EQ(budget->Used(), 8 * Budget::Charge(1));
  Await(first->DisposeAsync());
  EXPECT_EQ(budget->Used(), 3 * Budget::Charge(1));
  ASSERT_TRUE(second->TryReceive(100, Bytes{2}, false, new_bytes));
  second.reset();
  EXPECT_EQ(budget->Used(), 0);
}

TEST(QuicStreamTest, CancelledReadLosesNothing) {
  Fake fake;
  auto stream = MakeStream(fake);
  Bytes buffer(100);
  runtime::CancellationSource cancel;
  cancel.CancelAfter(20ms);
  EXPECT_THROW(Await(stream->ReadAsync(buffer, cancel.Token())), OperationCanceledError);
  std::uint64_t new_bytes = 0;
  ASSERT_TRUE(stream->TryReceive(0, Pattern(150, 1), false, new_bytes));
  Bytes got(100);
  ASSERT_EQ(Await(stream->ReadAsync(got)), 100u);
  // The rest of the chunk, on another thread; then a read that waits is
  // woken by new data.
  auto waiting = std::async(std::launch::async, [&] {
    Bytes rest(100);
    const std::size_t n = Await(stream->ReadAsync(rest));
    return Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
  });
  const Bytes all = Pattern(150, 1);
  EXPECT_EQ(waiting.get(), Bytes(all.begin() + 100, all.end()));
  auto later = std::async(std::launch::async, [&] { return Await(stream->ReadAsync(got)); });
  ASSERT_TRUE(stream->TryReceive(150, Pattern(7, 2), false, new_bytes));
  EXPECT_EQ(later.get(), 7u);
}

TEST(QuicStreamTest, AbortDrainsThenEndsAndRefusesWrites) {
  Fake fake;
  auto stream = MakeStream(fake);
  std::uint64_t new_bytes = 0;
  ASSERT_TRUE(stream->TryReceive(0, Pattern(30, 1), false, new_bytes));
  auto waiting_reader = MakeStream(fake);
  auto waiting = std::async(std::launch::async, [&] {
    Bytes buffer(10);
    return Await(waiting_reader->ReadAsync(buffer));
  });
  stream->Abort();
  waiting_reader->Abort();
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_TRUE(stream->IsAborted());
  EXPECT_EQ(ReadAll(*stream), Pattern(30, 1));
  // New data cannot be queued any more.
  EXPECT_FALSE(stream->TryReceive(30, Pattern(5, 1), false, new_bytes));
  ExpectError<InvalidOperationError>([&] { Await(stream->WriteAsync(Pattern(5, 1))); }, "Writes are completed.");
  EXPECT_TRUE(fake.writes.empty());
}

TEST(QuicStreamTest, ErrorsOfStreamsThatCannotReadOrWriteOrAreDisposed) {
  Fake fake;
  Bytes buffer(10);
  auto write_only = MakeStream(fake, 2097152, 1965, false, true);
  ExpectError<InvalidOperationError>([&] { Await(write_only->ReadAsync(buffer)); }, "The stream is write-only.");
  auto read_only = MakeStream(fake, 2097152, 1965, true, false);
  ExpectError<InvalidOperationError>([&] { Await(read_only->WriteAsync(buffer)); }, "The stream is read-only.");

  auto stream = MakeStream(fake);
  std::uint64_t new_bytes = 0;
  ASSERT_TRUE(stream->TryReceive(0, Pattern(30, 1), false, new_bytes));
  ASSERT_TRUE(stream->TryReceive(100, Pattern(30, 1), false, new_bytes));
  auto waiting_reader = MakeStream(fake);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      Bytes b(10);
      Await(waiting_reader->ReadAsync(b));
      return std::string("no error");
    } catch (const ObjectDisposedError& e) {
      return e.ObjectName();
    }
  });
  Await(stream->DisposeAsync());
  Await(stream->DisposeAsync());  // does nothing
  Await(waiting_reader->DisposeAsync());
  EXPECT_EQ(waiting.get(), "QuicStream");
  for (auto read : {true, false}) {
    try {
      if (read) {
        Await(stream->ReadAsync(buffer));
      } else {
        Await(stream->WriteAsync(buffer));
      }
      ADD_FAILURE() << "no error";
    } catch (const ObjectDisposedError& e) {
      EXPECT_EQ(e.ObjectName(), "QuicStream");
    }
  }
  EXPECT_EQ(stream->QueuedBytes(), 0u);
  EXPECT_EQ(stream->BufferedSegments(), 0u);
  // Delivered data and its duplicates are still accepted; new data at the
  // delivered offset cannot be queued.
  EXPECT_TRUE(stream->TryReceive(0, Pattern(30, 1), false, new_bytes));
  EXPECT_FALSE(stream->TryReceive(30, Pattern(70, 1), false, new_bytes));
}

TEST(QuicStreamTest, ReceiveLimitGrowsWithReadsAndIsAnnouncedEveryHalfWindow) {
  Fake fake;
  auto stream = MakeStream(fake);
  EXPECT_EQ(stream->ExtendReceiveLimit(0), 2097152);
  EXPECT_EQ(stream->ExtendReceiveLimit(-5), 2097152);
  EXPECT_EQ(stream->ExtendReceiveLimit(1048575), 3145727);
  EXPECT_FALSE(stream->ShouldAdvertiseReceiveLimit(3145727));
  EXPECT_EQ(stream->ExtendReceiveLimit(1), 3145728);
  EXPECT_TRUE(stream->ShouldAdvertiseReceiveLimit(3145728));
  // Announced once.
  EXPECT_FALSE(stream->ShouldAdvertiseReceiveLimit(3145728));
  // Data may now reach the new limit, not beyond.
  std::uint64_t new_bytes = 0;
  EXPECT_FALSE(stream->TryReceive(3145728, Bytes{1}, false, new_bytes));
  EXPECT_TRUE(stream->TryReceive(3145727, Bytes{1}, false, new_bytes));
}

TEST(QuicStreamTest, ConcurrentWritesDoNotOverlap) {
  Fake fake;
  auto stream = MakeStream(fake);
  const Bytes data = Pattern(3000, 1);
  auto first = std::async(std::launch::async, [&] { Await(stream->WriteAsync(data)); });
  auto second = std::async(std::launch::async, [&] { Await(stream->WriteAsync(data)); });
  first.get();
  second.get();
  EXPECT_EQ(stream->WrittenBytes(), 6000);
  // Each write starts, then ends, before the next starts: (0, 3000), (3000,
  // 0), (3000, 3000), (6000, 0).
  using Entry = std::pair<std::int64_t, std::size_t>;
  EXPECT_EQ(fake.writes, (std::vector<Entry>{{0, 3000}, {3000, 0}, {3000, 3000}, {6000, 0}}));
  // A failed send reaches the writer and does not advance the offset.
  fake.fail_send = true;
  EXPECT_THROW(Await(stream->WriteAsync(data)), TimeoutError);
  EXPECT_EQ(stream->WrittenBytes(), 6000);
}

// The send buffer: acknowledgements in any order release bytes only from
// the front; what is not released reads back as written.
struct SendBufferCase {
  std::string name;
  std::vector<std::size_t> writes;
  // (offset, length) of each acknowledgement, in order.
  std::vector<std::pair<std::uint64_t, std::size_t>> acks;
  std::uint64_t released;
};

TEST(QuicStreamTest, SendBufferReleasesOnlyWhatIsAcknowledgedFromTheFront) {
  const std::vector<SendBufferCase> cases = {
      {"in order", {100, 100, 100}, {{0, 100}, {100, 100}}, 200},
      {"later chunks first", {100, 100, 100}, {{100, 100}, {200, 100}}, 0},
      {"gap filled last", {100, 100, 100}, {{200, 100}, {100, 100}, {0, 100}}, 300},
      {"two gaps, the first filled", {100, 100, 100, 100, 100}, {{100, 100}, {300, 100}, {0, 100}}, 200},
      {"two gaps joined by the middle", {100, 100, 100, 100, 100}, {{100, 100}, {300, 100}, {200, 100}, {0, 100}}, 400},
      {"duplicate and overlapping", {100, 100}, {{0, 100}, {0, 100}, {50, 100}}, 150},
      {"beyond the end is clipped", {100}, {{50, 500}, {0, 50}}, 100},
      {"empty acknowledgement", {100}, {{0, 0}}, 0},
      {"empty writes", {0, 100, 0}, {{0, 0}, {0, 100}}, 100},
  };
  for (const SendBufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    auto stream = MakeStream(fake);
    std::size_t total = 0;
    for (std::size_t n : c.writes) total += n;
    const Bytes data = Pattern(total, 7);
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    std::uint64_t offset = 0;
    for (std::size_t n : c.writes) {
      ASSERT_TRUE(stream->CheckSendRoom(n));
      stream->AppendSend(ByteSpan(data).subspan(static_cast<std::size_t>(offset), n));
      chunks.emplace_back(offset, n);
      offset += n;
    }
    for (const auto& [at, length] : c.acks) stream->AcknowledgeSend(at, length);
    EXPECT_EQ(stream->SendReleasedOffset(), c.released);
    EXPECT_EQ(stream->SendBufferedBytes(), total - c.released);
    // A chunk is read again (for a retransmission) exactly while none of it
    // was released.
    for (const auto& [at, length] : chunks) {
      Bytes out(length);
      const bool readable = at >= c.released;
      ASSERT_EQ(stream->CopySendData(at, out), readable) << at;
      if (readable) {
        EXPECT_EQ(out, Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + length)))
            << at;
      }
    }
    Bytes past(1);
    EXPECT_FALSE(stream->CopySendData(total, past));
  }
}

TEST(QuicStreamTest, SendBufferWrapsAroundAndIsBoundedByItsCapacity) {
  // The smallest buffer; 5 MiB pass through it in 1000-byte chunks while
  // about 200 KiB stay unacknowledged, so the ring wraps many times.
  Fake fake;
  auto stream = MakeStream(fake, 16384);
  const std::size_t capacity = stream->SendBufferCapacity();
  ASSERT_EQ(capacity, QuicStream::kMinSendBufferCapacity);
  constexpr std::size_t kChunk = 1000;
  constexpr std::size_t kHeld = 200;
  for (std::uint64_t i = 0; i < 5 * 1024; ++i) {
    const Bytes chunk = Pattern(kChunk, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(stream->CheckSendRoom(kChunk)) << i;
    stream->AppendSend(chunk);
    if (i < kHeld) continue;
    // The oldest chunk still held reads back intact, then is acknowledged.
    const std::uint64_t oldest = i - kHeld;
    Bytes out(kChunk);
    ASSERT_TRUE(stream->CopySendData(oldest * kChunk, out)) << i;
    ASSERT_EQ(out, Pattern(kChunk, static_cast<std::uint8_t>(oldest))) << i;
    stream->AcknowledgeSend(oldest * kChunk, kChunk);
  }
  EXPECT_EQ(stream->SendBufferedBytes(), kHeld * kChunk);
  // Filled up: no room for one more byte until something is released.
  const std::size_t free = capacity - stream->SendBufferedBytes();
  stream->AppendSend(Pattern(free, 1));
  EXPECT_FALSE(stream->CheckSendRoom(1));
  stream->AcknowledgeSend(stream->SendReleasedOffset(), 1);
  EXPECT_TRUE(stream->CheckSendRoom(1));
  EXPECT_FALSE(stream->CheckSendRoom(2));
}

TEST(QuicStreamTest, WriterWaitingForRoomIsWokenOnceAQuarterIsFree) {
  Fake fake;
  auto stream = MakeStream(fake, 16384);
  const std::size_t capacity = stream->SendBufferCapacity();
  stream->AppendSend(Pattern(capacity, 1));
  stream->SetWriterWaitReason(QuicStream::WriterWait::Room);
  ASSERT_FALSE(stream->CheckSendRoom(1000));
  // The wait runs on an executor of the test's own, stepped after each
  // acknowledgement, so what each one woke is seen exactly.
  asio::io_context io;
  std::optional<bool> woken;
  const auto wait = [&]() -> asio::awaitable<void> { woken = co_await stream->WaitWriterAsync({}); };
  asio::co_spawn(io, wait, asio::detached);
  io.poll();
  ASSERT_FALSE(woken.has_value());
  // Acknowledgements in 1000-byte steps: the writer is woken only when a
  // quarter of the buffer is free, so a wake-up takes many packets' worth.
  std::size_t released = 0;
  while (!woken.has_value() && released < capacity) {
    stream->AcknowledgeSend(released, 1000);
    released += 1000;
    io.poll();
    ASSERT_EQ(woken.has_value(), released >= capacity / 4) << released;
  }
  EXPECT_EQ(woken, std::optional<bool>(true));
  // Later acknowledgements leave a wake-up queued; aborting still ends the
  // wait, and for good.
  stream->AcknowledgeSend(released, capacity - released);
  EXPECT_EQ(stream->SendBufferedBytes(), 0u);
  stream->Abort();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Await(stream->WaitWriterAsync({}))) << i;
}

}  // namespace
}  // namespace morvane::quic
