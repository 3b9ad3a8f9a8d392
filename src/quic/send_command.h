// What the connection's send loop sends: one command per frame, with the
// completion that tells its producer the packet has left, and the record a
// sent ack-eliciting packet leaves behind until it is acknowledged or lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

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

// The kinds of SendCommand, one per frame, each with only its fields.
// Payloads are owned by the command; an empty (disposed) segment means
// none. Use them as SendCommand::Stream, SendCommand::Ping, ...
namespace send_kinds {

// STREAM (0x0F when Fin is set): Length bytes of the stream's send buffer at
// Offset, read when the packet is built.
struct Stream {
  std::uint64_t StreamId = 0;
  std::uint64_t Offset = 0;
  std::size_t Length = 0;
  bool Fin = false;
  friend bool operator==(const Stream&, const Stream&) noexcept = default;
};

// CRYPTO carrying this side's hello, in an Initial packet.
struct Handshake {
  PooledSegment Payload{};
  friend bool operator==(const Handshake& a, const Handshake& b) noexcept;
};

// MAX_DATA.
struct MaxData {
  std::uint64_t FlowLimit = 0;
  friend bool operator==(const MaxData&, const MaxData&) noexcept = default;
};

// MAX_STREAM_DATA.
struct MaxStreamData {
  std::uint64_t StreamId = 0;
  std::uint64_t FlowLimit = 0;
  friend bool operator==(const MaxStreamData&, const MaxStreamData&) noexcept = default;
};

// DATAGRAM with its length.
struct Datagram {
  PooledSegment Payload{};
  friend bool operator==(const Datagram& a, const Datagram& b) noexcept;
};

// PING.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) noexcept = default;
};

// CONNECTION_CLOSE with Payload as the reason; the connection closes once
// it is sent.
struct Close {
  std::uint64_t ErrorCode = 0;
  PooledSegment Payload{};
  friend bool operator==(const Close& a, const Close& b) noexcept;
};

}  // namespace send_kinds

// One unit of sending: the one frame it becomes (Kind) and how it is sent.
// A default command is an empty STREAM frame of stream 0. Equality compares
// the kind and its scalar fields, the identity of the payload and of the
// completion, and the marks.
struct SendCommand {
  using Stream = send_kinds::Stream;
  using Handshake = send_kinds::Handshake;
  using MaxData = send_kinds::MaxData;
  using MaxStreamData = send_kinds::MaxStreamData;
  using Datagram = send_kinds::Datagram;
  using Ping = send_kinds::Ping;
  using Close = send_kinds::Close;
  using Kinds = std::variant<Stream, Handshake, MaxData, MaxStreamData, Datagram, Ping, Close>;

  Kinds Kind{};
  // Sent without waiting for the congestion window.
  bool Probe = false;
  // Queued on the control queue and given extra congestion room.
  bool Priority = false;
  CommandCompletion Completion{};

  template <typename K>
  bool Is() const noexcept {
    return std::holds_alternative<K>(Kind);
  }
  // The kind's fields, or null for a command of another kind.
  template <typename K>
  K* As() noexcept {
    return std::get_if<K>(&Kind);
  }
  template <typename K>
  const K* As() const noexcept {
    return std::get_if<K>(&Kind);
  }

  // The same command without its payload and completion: what a packet that
  // is not sent again keeps of it.
  SendCommand WithoutPayload() const;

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
