/*
 * Moves whole control messages over one byte stream, each behind a four-byte length. Sending
 * encodes into a pooled buffer before it waits at the gate, so a message that breaks a bound fails
 * without holding up other senders, and the write then runs under the gate. Receiving reads and
 * checks the prefix, then reads and decodes the body; it takes no gate, so two receives at once
 * would split a message between them. Scope guards give the buffers back on success, error and
 * cancellation alike.
 */
#include "p2p/signaling/p2p_control_channel.h"

#include <utility>

#include "common/errors.h"
#include "runtime/cleanup.h"

namespace morvane::p2p {
namespace {

constexpr std::size_t kPrefixSize = 4;
constexpr const char* kBadLength = "协调服务器消息长度无效。";
constexpr const char* kEndedInMessage = "协调服务器流在消息读取过程中关闭。";
constexpr const char* kBadMessage = "协调服务器消息格式错误。";

// Returns a buffer to the pool, zeroed when it held a token.
void Release(P2POwnedBuffer& buffer, bool held_token) noexcept {
  if (held_token) {
    buffer.DisposeCleared();
  } else {
    buffer.Dispose();
  }
}

}  // namespace

std::shared_ptr<P2PControlChannel> P2PControlChannel::Create(std::shared_ptr<IP2PByteStream> stream) {
  if (stream == nullptr) throw ArgumentError("Value cannot be null.", "stream");
  if (!stream->CanRead() || !stream->CanWrite()) throw ArgumentError("必须提供双向流。", "stream");
  return std::shared_ptr<P2PControlChannel>(new P2PControlChannel(std::move(stream)));
}

P2PControlChannel::P2PControlChannel(std::shared_ptr<IP2PByteStream> stream) : stream_(std::move(stream)) {}

P2PControlChannel::~P2PControlChannel() = default;

void P2PControlChannel::ThrowIfDisposed() const {
  if (IsDisposed()) throw ObjectDisposedError("P2PControlChannel");
}

asio::awaitable<void> P2PControlChannel::SendAsync(const P2PControlMessage& message,
                                                   runtime::CancellationToken cancel) {
  const auto self = shared_from_this();
  ThrowIfDisposed();
  const std::size_t size = EncodedSize(message);
  // EncodedSize reports a broken bound as 0, which no valid message can have, since its fixed
  // header alone takes 29 bytes.
  if (size == 0) throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "message");
  // The prefix and the message in one buffer and one write: the same bytes
  // as two writes, with half the work on the stream.
  P2POwnedBuffer frame = P2POwnedBuffer::Rent(static_cast<std::int32_t>(kPrefixSize + size));
  const MutableByteSpan bytes = frame.Memory();
  WriteU32BE(bytes.data(), static_cast<std::uint32_t>(size));
  WriteMessage(message, bytes.subspan(kPrefixSize));
  const bool held_token = message.Token.HasValue();
  // Set up before the wait, so that a send cancelled or refused at the gate still gives its buffer
  // back.
  runtime::ScopeExit release([&] { Release(frame, held_token); });
  runtime::AsyncGate::Guard guard = co_await send_gate_.LockAsync(cancel);
  // Checked again because disposal may have run while this send waited; without it the write could
  // reach a disposed stream.
  ThrowIfDisposed();
  co_await stream_->WriteAsync(bytes, cancel);
}

asio::awaitable<std::optional<P2PControlMessage>> P2PControlChannel::ReceiveAsync(runtime::CancellationToken cancel) {
  const auto self = shared_from_this();
  ThrowIfDisposed();
  std::uint8_t prefix[kPrefixSize];
  const std::size_t got = co_await ReadUntilFullAsync(*stream_, prefix, cancel);
  if (got == 0) co_return std::nullopt;  // the peer ended the stream between messages
  if (got < kPrefixSize) throw EndOfStreamError(kEndedInMessage);
  const std::uint32_t length = ReadU32BE(prefix);
  // Checked before the length is used to rent memory: a prefix of FF FF FF FF would become -1 in
  // the cast below. Lengths from 8 to 44 pass here and fail later in TryDecode.
  if (length < kMinimumFrameLength || length > kMaximumFrameLength) throw InvalidDataError(kBadLength);

  P2POwnedBuffer buffer = P2POwnedBuffer::Rent(static_cast<std::int32_t>(length));
  // A message that did not decode may still have held a token.
  bool held_token = true;
  runtime::ScopeExit release([&] { Release(buffer, held_token); });
  const std::size_t read = co_await ReadUntilFullAsync(*stream_, buffer.Memory(), cancel);
  if (read < length) throw EndOfStreamError(kEndedInMessage);
  std::optional<P2PControlMessage> message(std::in_place);
  if (!TryDecode(buffer.Memory(), *message)) throw InvalidDataError(kBadMessage);
  // The message holds its own copy of the token by now, so the buffer is cleared only if it really
  // carried one.
  held_token = message->Token.HasValue();
  co_return message;
}

asio::awaitable<void> P2PControlChannel::DisposeAsync() {
  const auto self = shared_from_this();
  // The exchange lets one caller through. The flag is set before the stream is closed, so new
  // sends and receives are refused while the closing still runs.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  co_await stream_->DisposeAsync();
  send_gate_.Dispose();
}

}  // namespace morvane::p2p
