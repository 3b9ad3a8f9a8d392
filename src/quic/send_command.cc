/*
 * Settles a command's completion, compares commands, and makes the reduced copy a sent-packet
 * record can keep. Complete, Cancel, move assignment and the destructor all go through signal_,
 * and whichever settles it first empties it.
 */
#include "quic/send_command.h"

#include <type_traits>

namespace morvane::quic {
namespace {

// Payloads compare by identity: the same pooled bytes, or both none.
const void* Identity(const PooledSegment& segment) noexcept {
  return segment.IsDisposed() ? nullptr : segment.Memory().data();
}

}  // namespace

CommandCompletion& CommandCompletion::operator=(CommandCompletion&& other) noexcept {
  if (this != &other) {
    // Without this the waiter on the replaced signal would never be told; the self check above
    // keeps an object from cancelling its own signal.
    Cancel();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

void CommandCompletion::Complete() noexcept {
  // Moving out leaves signal_ null, so the destructor's later Cancel finds nothing and the result
  // stands.
  if (auto signal = std::move(signal_)) signal->TrySetResult();
}

void CommandCompletion::Cancel() noexcept {
  if (auto signal = std::move(signal_)) signal->TrySetCanceled();
}

namespace send_kinds {

bool operator==(const Handshake& a, const Handshake& b) noexcept { return Identity(a.Payload) == Identity(b.Payload); }

bool operator==(const Datagram& a, const Datagram& b) noexcept { return Identity(a.Payload) == Identity(b.Payload); }

bool operator==(const Close& a, const Close& b) noexcept {
  return a.ErrorCode == b.ErrorCode && Identity(a.Payload) == Identity(b.Payload);
}

}  // namespace send_kinds

SendCommand SendCommand::WithoutPayload() const {
  SendCommand copy;
  copy.Kind = std::visit(
      [](const auto& kind) -> Kinds {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Handshake> || std::is_same_v<K, Datagram>) {
          return K{};
        } else if constexpr (std::is_same_v<K, Close>) {
          return Close{.ErrorCode = kind.ErrorCode};
        } else {
          // These kinds hold only scalars; a new kind that owns a payload needs its own branch
          // above.
          return kind;
        }
      },
      Kind);
  // Completion stays empty in the copy, so destroying it cancels nothing.
  copy.Probe = Probe;
  copy.Priority = Priority;
  return copy;
}

bool operator==(const SendCommand& a, const SendCommand& b) noexcept {
  return a.Kind == b.Kind && a.Probe == b.Probe && a.Priority == b.Priority && a.Completion.Get() == b.Completion.Get();
}

}  // namespace morvane::quic
