// What the connection's send loop sends: one command per frame, with the
// completion that tells its producer the packet has left, and the record a
// sent ack-eliciting packet leaves behind until it is acknowledged or lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/memory/pooled_segment.h"
#include "runtime/one_shot.h"

namespace morvane::quic {

// Completed when the packet carrying its command has been handed to the
// socket; cancelled when that command is dropped unsent.
class CommandCompletion {
 public:
  CommandCompletion() = default;
  explicit CommandCompletion(std::shared_ptr<runtime::OneShot<void>> signal) noexcept : signal_(std::move(signal)) {}
  CommandCompletion(CommandCompletion&&) noexcept = default;
  CommandCompletion& operator=(CommandCompletion&& other) noexcept;
  CommandCompletion(const CommandCompletion&) = delete;
  CommandCompletion& operator=(const CommandCompletion&) = delete;
  // Dropping a completion that was never completed cancels it.
  ~CommandCompletion() { Cancel(); }

  explicit operator bool() const noexcept { return signal_ != nullptr; }
  const runtime::OneShot<void>* Get() const noexcept { return signal_.get(); }
  void Complete() noexcept;
  void Cancel() noexcept;

 private:
  std::shared_ptr<runtime::OneShot<void>> signal_;
};

// One unit of sending. Exactly one frame kind is meant; the send loop takes
// the first that applies in the order Handshake, Ack, FlowLimit, Datagram,
// Ping, Close, and otherwise sends a STREAM frame. Equality compares the
// scalar fields and the identity of the payload and the completion.
struct SendCommand {
  std::uint64_t StreamId = 0;
  std::uint64_t Offset = 0;
  // A STREAM command's data: Length bytes of the stream's send buffer at
  // Offset, read when the packet is built.
  std::size_t Length = 0;
  // An empty (disposed) segment means no payload.
  PooledSegment Payload;
  bool Fin = false;
  bool Handshake = false;
  bool Ack = false;
  std::uint64_t FlowLimit = 0;
  bool StreamFlow = false;
  bool Datagram = false;
  bool Ping = false;
  bool Close = false;
  std::uint64_t ErrorCode = 0;
  bool Probe = false;
  bool Priority = false;
  CommandCompletion Completion;

  friend bool operator==(const SendCommand& a, const SendCommand& b) noexcept;
};

// Kept for every ack-eliciting packet sent, until it is acknowledged.
struct SentPacket {
  std::int32_t Bytes = 0;
  std::int64_t SentAt = 0;
  // For a packet that is not retransmitted, without payload and completion.
  SendCommand Command;
  bool Retransmit = false;
};

}  // namespace morvane::quic
