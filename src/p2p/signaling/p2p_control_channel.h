// The coordinator control protocol on one byte stream (the control stream
// a client opens right after its coordinator connection is up; on the
// coordinator, the stream it accepted). Used the same way on both sides.
//
// Framing: each message is preceded by its length, unsigned 32-bit
// big-endian, accepted from 8 to 33554432 bytes. Message encoding (all
// integers big-endian, no padding):
//
//   0 magic "VKC2"  4 version 5  5 type 1..8  6 reserved 0 (2 bytes)
//   8 SourcePeerId  16 TargetPeerId  24 VirtualAddress  28 VirtualPrefixLength (0 or 8..30)
//   29 SessionId, PeerId: u16 count + UTF-8 (at most 1024 bytes each)
//   four end points (Public, Private, TcpPublic, TcpPrivate): u8 address
//     length 0 (none), 4 or 16, the address, u16 port (not 0)
//   Token: u8 count 0 or 32 + bytes; TrafficClass: u8 0..2
//   Payload: signed 32-bit count + bytes; Error: u16 count + UTF-8 (at most 4096)
//
// and nothing after Error. The smallest message is 45 bytes.
//
// Threads: many tasks send at once; one FIFO gate keeps each length prefix
// and its message together, in arrival order. One task receives. Disposal
// may run while sends wait at the gate: they fail with ObjectDisposedError.
// The channel is shared_ptr-owned; its operations hold it while they run.
//
// Tokens never outlive their use in our buffers: the buffer of an encoded
// message that carried a token, and the receive buffer of a decoded message
// with a token, are zeroed before they go back to the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "p2p/protocol/ip2p_byte_stream.h"
#include "p2p/protocol/p2p_control_message.h"
#include "p2p/protocol/p2p_owned_buffer.h"
#include "runtime/async_gate.h"
#include "runtime/cancellation.h"

namespace morvane::p2p {

class P2PControlChannel : public std::enable_shared_from_this<P2PControlChannel> {
 public:
  static constexpr char kMagic[4] = {'V', 'K', 'C', '2'};
  static constexpr std::uint8_t kVersion = 5;
  static constexpr std::size_t kMinimumMessageSize = 45;
  static constexpr std::uint32_t kMinimumFrameLength = 8;
  static constexpr std::uint32_t kMaximumFrameLength = 33554432;
  static constexpr std::size_t kMaximumIdentifierBytes = 1024;
  static constexpr std::size_t kMaximumErrorBytes = 4096;
  static constexpr std::size_t kMaximumPayloadBytes = 33554304;

  // ArgumentError naming "stream" when it is null, and "必须提供双向流。"
  // naming "stream" when it cannot both read and write.
  static std::shared_ptr<P2PControlChannel> Create(std::shared_ptr<IP2PByteStream> stream);

  ~P2PControlChannel();

  // A new buffer holding exactly the encoded message. ArgumentOutOfRangeError
  // naming "message" for a text, token, payload or total over its bound (a
  // token counts as absent when empty). The type, class, prefix length and
  // ports are written as given.
  static P2POwnedBuffer Encode(const P2PControlMessage& message);
  // The encoded size, or 0 when the message breaks a bound.
  static std::size_t EncodedSize(const P2PControlMessage& message) noexcept;
  // True and the message, or false for anything malformed (the message is
  // then reset). Texts with invalid UTF-8 have the bad sequences replaced
  // with U+FFFD; the token and the payload are copies. Never throws for
  // malformed input (only std::bad_alloc).
  static bool TryDecode(ByteSpan bytes, P2PControlMessage& message);

  // Encodes (errors before anything is sent), waits for the gate, writes the
  // length prefix and the message in one write. ObjectDisposedError after
  // disposal or while waiting for the gate when the channel is disposed. A
  // failed write leaves the stream to its owner.
  asio::awaitable<void> SendAsync(const P2PControlMessage& message, runtime::CancellationToken cancel = {});
  // The next message, or none when the stream ended cleanly between
  // messages. InvalidDataError "协调服务器消息长度无效。" for a length outside
  // 8..33554432, EndOfStreamError "协调服务器流在消息读取过程中关闭。" when
  // the stream ends inside a prefix or a message, InvalidDataError
  // "协调服务器消息格式错误。" for a message that does not decode.
  asio::awaitable<std::optional<P2PControlMessage>> ReceiveAsync(runtime::CancellationToken cancel = {});
  // Disposes the stream and then the gate. Later calls return at once.
  asio::awaitable<void> DisposeAsync();

  bool IsDisposed() const noexcept { return disposed_.load(std::memory_order_acquire); }

 private:
  explicit P2PControlChannel(std::shared_ptr<IP2PByteStream> stream);
  void ThrowIfDisposed() const;
  // Writes the message at the start of `out`, which holds EncodedSize bytes.
  static void WriteMessage(const P2PControlMessage& message, MutableByteSpan out) noexcept;

  const std::shared_ptr<IP2PByteStream> stream_;
  runtime::AsyncGate send_gate_;
  std::atomic<bool> disposed_{false};
};

}  // namespace morvane::p2p
