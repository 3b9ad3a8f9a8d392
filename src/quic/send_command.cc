#include "quic/send_command.h"

namespace morvane::quic {

CommandCompletion& CommandCompletion::operator=(CommandCompletion&& other) noexcept {
  if (this != &other) {
    Cancel();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

void CommandCompletion::Complete() noexcept {
  if (auto signal = std::move(signal_)) signal->TrySetResult();
}

void CommandCompletion::Cancel() noexcept {
  if (auto signal = std::move(signal_)) signal->TrySetCanceled();
}

bool operator==(const SendCommand& a, const SendCommand& b) noexcept {
  const auto payload = [](const SendCommand& c) -> const void* {
    return c.Payload.IsDisposed() ? nullptr : c.Payload.Memory().data();
  };
  return a.StreamId == b.StreamId && a.Offset == b.Offset && a.Length == b.Length && payload(a) == payload(b) &&
         a.Fin == b.Fin &&
         a.Handshake == b.Handshake && a.Ack == b.Ack && a.FlowLimit == b.FlowLimit && a.StreamFlow == b.StreamFlow &&
         a.Datagram == b.Datagram && a.Ping == b.Ping && a.Close == b.Close && a.ErrorCode == b.ErrorCode &&
         a.Probe == b.Probe && a.Priority == b.Priority && a.Completion.Get() == b.Completion.Get();
}

}  // namespace morvane::quic
