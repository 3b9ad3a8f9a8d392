/*
 * Checks a connected pair of in-memory byte streams, where bytes written to one end are read from
 * the other. The first test follows data through partial reads to the end; the second covers a
 * writer's failure and disposal as seen from either end.
 */
#include "testing/p2p/memory_byte_stream.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "p2p/protocol/ip2p_byte_stream.h"
#include "runtime/thread_pool.h"
#include "testing/p2p/run_outcome.h"

namespace morvane::p2p::testing {
namespace {

using runtime::RunSync;

TEST(MemoryByteStreamTest, WritesArriveInOrderInPiecesThenTheEnd) {
  auto [a, b] = MemoryByteStream::CreatePair();
  const std::uint8_t first[] = {1, 2, 3};
  const std::uint8_t second[] = {4, 5};
  RunSync(a->WriteAsync(first), kRunLimit);
  RunSync(a->WriteAsync(second), kRunLimit);
  a->EndWriting();
  // Each read now yields at most 2 bytes, so the first takes {1, 2} despite the 10-byte buffer.
  // The next call asks for 8 and returns 3, because it stops at the end.
  b->SetMaxReadSize(2);
  Bytes buffer(10);
  EXPECT_EQ(RunSync(b->ReadAsync(buffer), kRunLimit), 2u);
  EXPECT_EQ(RunSync(ReadUntilFullAsync(*b, MutableByteSpan(buffer).subspan(2)), kRunLimit), 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(RunSync(b->ReadAsync(buffer), kRunLimit), 0u);
  EXPECT_EQ(RunSync(b->ReadAsync(buffer), kRunLimit), 0u) << "the end stays the end";
  EXPECT_EQ(a->BytesWritten(), 5u);
  EXPECT_EQ(b->BytesRead(), 5u);
}

TEST(MemoryByteStreamTest, FailureAndDisposal) {
  auto [a, b] = MemoryByteStream::CreatePair();
  const std::uint8_t byte[] = {9};
  RunSync(a->WriteAsync(byte), kRunLimit);
  a->FailWriting(std::make_exception_ptr(IoError("cut")));
  Bytes buffer(4);
  EXPECT_EQ(RunSync(b->ReadAsync(buffer), kRunLimit), 1u) << "data before the failure is delivered";
  EXPECT_EQ(RunErrorText(b->ReadAsync(buffer)), "cut");

  auto [c, d] = MemoryByteStream::CreatePair();
  RunSync(c->DisposeAsync(), kRunLimit);
  EXPECT_TRUE(RunThrows<ObjectDisposedError>(c->ReadAsync(buffer)));
  EXPECT_TRUE(RunThrows<ObjectDisposedError>(c->WriteAsync(byte)));
  // Disposal ends the peer's reads with 0, but the peer's writes fail.
  EXPECT_EQ(RunSync(d->ReadAsync(buffer), kRunLimit), 0u) << "the peer sees a clean end";
  EXPECT_TRUE(RunThrows<IoError>(d->WriteAsync(byte)));
}

}  // namespace
}  // namespace morvane::p2p::testing
