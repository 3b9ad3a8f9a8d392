// One ordered byte stream of a QuicConnection. Stream IDs follow RFC 9000:
// bit 0x01 tells who opened it (0 the client, 1 the server), bit 0x02 its
// direction (0 bidirectional, 1 unidirectional). Only the connection creates
// streams, with its own send and consumed callbacks.
//
// Receiving: the connection's process loop hands each STREAM frame to
// TryReceive, which puts in-order data on the receive queue at once and
// keeps early data in a reorder buffer until the gap before it is filled; a
// false answer makes the connection close with a flow-control error.
// ReadAsync hands out as much queued data as the destination takes, across
// chunks, and reports the bytes of each read to the consumed callback, which
// grants the peer new credit.
//
// Both receive structures are bounded so that a peer that keeps to flow
// control is never refused for how it cuts its data:
//   - the receive queue holds at most the receive window in bytes (no frame
//     may end beyond the receive limit, which grows only as bytes are read).
//     Up to the queue capacity the connection gives, each frame is one chunk;
//     beyond it, new data is appended to the last chunk, so a peer sending
//     many small frames cannot pile up chunks without end;
//   - the reorder buffer holds at most max(1024, window / 64) segments, in
//     proportion to the window rather than a fixed count that one loss with
//     a full window in flight would exceed;
//   - the reorder buffers of one connection's streams share a budget: each
//     buffered segment costs its data plus what an entry costs in memory,
//     so that a peer cannot pin far more memory than the connection's
//     window by spreading tiny out-of-order segments over many streams.
//
// Sending: WriteAsync holds the stream's write gate (one write at a time, in
// arrival order) and hands the bytes to the send callback, which copies them
// into the stream's send buffer and queues one STREAM command per chunk
// (offset and length only). The packet builder cuts each frame from the
// buffer, a retransmission reads the same bytes again, and acknowledged
// bytes are released from the front once everything before them is
// acknowledged too. The buffer holds at most twice the receive window (the
// peer's stream window is normally the same), and at least 256 KiB; it grows
// to what is needed and keeps its memory, so the steady state allocates
// nothing. Writes never end the stream: a stream's sending side lasts as
// long as its connection. A FIN from the peer ends the receiving side.
//
// A writer that cannot go on (no room in the send buffer, no flow credit,
// a full send queue) says what it waits for and waits for the stream's
// writer signal, which the connection gives when that changes; the
// connection's recovery tick ends a wait that has made no progress for the
// send-stall time-out.
//
// Threading: TryReceive runs on the process loop only; one reader at a time;
// writers from any thread. The reassembly state and the receive queue are
// guarded by one mutex, so that DisposeAsync or Abort on another thread never
// frees what a receive or a read is using.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "quic/memory/pooled_array.h"
#include "runtime/async_gate.h"
#include "runtime/async_queue.h"
#include "runtime/cancellation.h"
#include "runtime/detail/ring_buffer.h"

namespace morvane::quic {

class QuicStream {
 public:
  // Sends one write (stream, data, whether it ends the stream, cancellation).
  using SendCallback = std::function<asio::awaitable<void>(QuicStream&, ByteSpan, bool, runtime::CancellationToken)>;
  // Called after each read with the number of bytes read.
  using ConsumedCallback = std::function<void(QuicStream&, std::int64_t)>;

  // The reorder buffer holds at least this many segments, and one per this
  // many bytes of the receive window when that is more.
  static constexpr std::size_t kMinBufferedSegments = 1024;
  static constexpr std::int64_t kWindowBytesPerBufferedSegment = 64;
  // A chunk that small frames are appended to grows to at most this.
  static constexpr std::size_t kMaxMergedChunk = 64 * 1024;

  static std::size_t MaxBufferedSegments(std::int64_t receive_window) noexcept;

  // What the reorder buffers of several streams may hold together. Each
  // buffered segment is charged its length plus kEntryOverhead, the memory
  // of its map entry and its array's bookkeeping, and given back when it is
  // delivered or released.
  class ReorderBudget {
   public:
    static constexpr std::int64_t kEntryOverhead = 96;
    static std::int64_t Charge(std::size_t length) noexcept {
      return static_cast<std::int64_t>(length) + kEntryOverhead;
    }

    explicit ReorderBudget(std::int64_t limit) noexcept : limit_(limit) {}
    // False, taking nothing, when `charge` does not fit.
    bool TryTake(std::int64_t charge) noexcept;
    void Give(std::int64_t charge) noexcept { used_.fetch_sub(charge, std::memory_order_acq_rel); }
    std::int64_t Used() const noexcept { return used_.load(std::memory_order_acquire); }

   private:
    const std::int64_t limit_;
    std::atomic<std::int64_t> used_{0};
  };

  QuicStream(std::uint64_t stream_id, bool can_read, bool can_write, std::size_t receive_queue_capacity,
             std::int64_t receive_window, SendCallback send, ConsumedCallback consumed,
             std::shared_ptr<ReorderBudget> reorder_budget = nullptr);
  ~QuicStream();
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  std::uint64_t Id() const noexcept { return id_; }
  bool CanRead() const noexcept { return can_read_; }
  bool CanWrite() const noexcept { return can_write_; }

  // Reads up to destination.size() bytes of what was received; 0 at the
  // end of the stream (or once the connection closed and the queued data was
  // read). ObjectDisposedError after disposal; InvalidOperationError "The
  // stream is write-only." on a stream that cannot read. A cancelled read
  // takes nothing.
  asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel = {});
  // Completes when all the data is queued for sending (not acknowledged).
  // ObjectDisposedError; InvalidOperationError "The stream is read-only." or
  // "Writes are completed." (after the connection closed). A failure of the
  // send path closes the whole connection and reaches the writer.
  asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel = {});
  // Releases everything buffered. A second call does nothing.
  asio::awaitable<void> DisposeAsync();

  // For the connection.
  // One STREAM frame; false refuses it. `new_bytes` is the data taken in
  // that had not been received before.
  bool TryReceive(std::uint64_t offset, ByteSpan data, bool fin, std::uint64_t& new_bytes);
  void CompleteReceive();
  // Grows the receive limit by `count` read bytes; returns the new limit.
  std::int64_t ExtendReceiveLimit(std::int64_t count) noexcept;
  // True (once) when `limit` has moved far enough past the last announced
  // limit that it should be announced.
  bool ShouldAdvertiseReceiveLimit(std::int64_t limit) noexcept;
  // The connection closed: the receive side completes, writes fail.
  void Abort();
  void ThrowIfDisposed() const;
  // Bytes of all completed writes: the offset of the next write.
  std::int64_t WrittenBytes() const noexcept { return written_bytes_.load(std::memory_order_acquire); }
  bool IsAborted() const noexcept { return aborted_.load(std::memory_order_acquire); }

  // Send buffer, for the connection. Offsets count from the stream's first
  // byte; the buffer holds [released, end).
  static constexpr std::size_t kMinSendBufferCapacity = 256 * 1024;
  std::size_t SendBufferCapacity() const noexcept { return send_capacity_; }
  // True when `count` more bytes fit; otherwise false, and the room that
  // will wake a waiting writer is at least `count`.
  bool CheckSendRoom(std::size_t count);
  // Appends at the end; the caller checked the room.
  void AppendSend(ByteSpan data);
  // Copies the bytes at [offset, offset + out.size()); false, copying
  // nothing, when part of them was already released or never written.
  bool CopySendData(std::uint64_t offset, MutableByteSpan out) const;
  // The bytes at [offset, offset + length) were acknowledged. Wakes a writer
  // waiting for room once enough is released.
  void AcknowledgeSend(std::uint64_t offset, std::size_t length);
  // Bytes held (written, not yet released) and the offset of the first.
  std::size_t SendBufferedBytes() const;
  std::uint64_t SendReleasedOffset() const;

  // What the stream's writer waits for.
  enum class WriterWait : int { None = 0, Room, Credit, Queue };
  WriterWait WriterWaitReason() const noexcept {
    return static_cast<WriterWait>(writer_wait_.load(std::memory_order_seq_cst));
  }
  void SetWriterWaitReason(WriterWait reason) noexcept {
    writer_wait_.store(static_cast<int>(reason), std::memory_order_seq_cst);
  }
  // Wakes the writer if it waits for `reason`.
  void WakeWriter(WriterWait reason);
  // Waits for a wake-up; false once the stream was aborted (its connection
  // closed).
  asio::awaitable<bool> WaitWriterAsync(runtime::CancellationToken cancel);
  // When the writer's current stall began; kNotStalled when it is not
  // stalled.
  static constexpr std::int64_t kNotStalled = std::numeric_limits<std::int64_t>::min();
  std::int64_t StallSince() const noexcept { return stall_since_.load(std::memory_order_acquire); }
  void SetStallSince(std::int64_t since) noexcept { stall_since_.store(since, std::memory_order_release); }
  // Marks the stall as timed out (the writer then fails with a time-out)
  // when it began at least `limit` before `now`; true when it did.
  bool ExpireStall(std::int64_t now, std::int64_t limit) noexcept;
  bool StallExpired() const noexcept { return stall_expired_.load(std::memory_order_acquire); }

  // What the receive side holds now: chunks and bytes waiting to be read,
  // segments waiting for a gap to be filled.
  std::size_t QueuedChunks() const;
  std::size_t QueuedBytes() const;
  std::size_t BufferedSegments() const;

 private:
  // Received bytes in a pooled array that may have room to spare.
  struct Chunk {
    PooledArray array;
    std::size_t length = 0;
  };
  struct Buffered {
    Chunk chunk;
    bool fin = false;
    // Taken from the reorder budget; 0 for a segment delivered at once.
    std::int64_t charge = 0;
  };

  void CompleteReceiveLocked();
  // Closes the queue's writing side and wakes the reader (lock released).
  void CloseQueue(std::unique_lock<std::mutex>& lock);
  bool DeliverLocked();
  void QueueLocked(Chunk chunk);

  const std::uint64_t id_;
  const bool can_read_;
  const bool can_write_;
  const std::size_t queue_capacity_;
  const std::size_t max_buffered_;
  const std::int64_t receive_window_;
  const SendCallback send_;
  const ConsumedCallback consumed_;
  const std::shared_ptr<ReorderBudget> reorder_budget_;

  runtime::AsyncGate write_gate_;
  // A token whenever data was queued; closed with the queue.
  runtime::AsyncQueue<bool> data_signal_{1};

  // Reassembly and the receive queue (mutex_).
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Buffered> buffered_;
  std::uint64_t delivered_offset_ = 0;
  bool final_size_known_ = false;
  std::uint64_t final_size_ = 0;
  // A ring, not a deque: it keeps its storage while chunks pass through.
  runtime::detail::RingBuffer<Chunk> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t read_position_ = 0;  // in queue_.Front()
  bool queue_closed_ = false;

  // Send buffer (send_mutex_): a ring indexed by offset modulo its size,
  // and the acknowledged ranges above the released offset, disjoint and
  // sorted.
  mutable std::mutex send_mutex_;
  const std::size_t send_capacity_;
  Bytes send_ring_;
  std::uint64_t send_released_ = 0;
  std::uint64_t send_end_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> send_acked_;
  std::size_t send_wanted_ = 0;
  std::atomic<int> writer_wait_{0};
  std::atomic<std::int64_t> stall_since_{kNotStalled};
  std::atomic<bool> stall_expired_{false};
  // A token whenever what the writer waits for changed; closed by Abort.
  runtime::AsyncQueue<bool> writer_signal_{1};

  std::atomic<bool> receive_completed_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> disposed_{false};
  std::atomic<std::int64_t> receive_limit_;
  std::atomic<std::int64_t> advertised_limit_;
  std::atomic<std::int64_t> written_bytes_{0};
};

}  // namespace morvane::quic
