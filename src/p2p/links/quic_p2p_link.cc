/*
 * Carries frames over one QUIC stream by writing a length prefix and the frame from a single
 * pooled buffer, and reading them back through the shared ReadFrameAsync helper. Senders queue on
 * send_gate_, while the receive side takes no lock and so depends on having a single reader. Each
 * operation checks disposed_ on entry and then holds a reference to the link while it waits.
 * Disposal sets that flag first, then closes the connection and releases stream, gate and
 * connection in turn.
 */
#include "p2p/links/quic_p2p_link.h"

#include <cstring>
#include <utility>

#include "common/errors.h"
#include "p2p/links/p2p_link_support.h"
#include "p2p/links/p2p_quic_connection_adapter.h"
#include "quic/memory/pooled_array.h"

namespace morvane::p2p {
namespace {

constexpr const char* kObjectName = "QuicP2PLink";
constexpr detail::StreamLinkTexts kTexts{"QUIC P2P 帧长度无效。", "QUIC P2P 流已关闭。"};

}  // namespace

std::shared_ptr<QuicP2PLink> QuicP2PLink::Create(std::shared_ptr<IP2PQuicConnection> connection,
                                                 std::shared_ptr<quic::QuicStream> stream,
                                                 std::int32_t maximum_packet_size, std::optional<std::string> id,
                                                 runtime::TimerSource& timers) {
  if (connection == nullptr) throw ArgumentError("Value cannot be null.", "connection");
  if (stream == nullptr) throw ArgumentError("Value cannot be null.", "stream");
  if (!stream->CanRead() || !stream->CanWrite()) throw ArgumentError("必须提供双向流。", "stream");
  detail::CheckMaximumPacketSize(maximum_packet_size);
  // Both endpoints are read here because the next statement moves the connection away. A supplied
  // id is used as given, even when empty.
  std::string name =
      id ? std::move(*id) : detail::DefaultLinkId("quic-", connection->LocalEndPoint(), connection->RemoteEndPoint());
  return std::make_shared<QuicP2PLink>(Private{}, std::move(connection), std::move(stream), maximum_packet_size,
                                       std::move(name), timers);
}

std::shared_ptr<QuicP2PLink> QuicP2PLink::Create(std::shared_ptr<quic::QuicConnection> connection,
                                                 std::shared_ptr<quic::QuicStream> stream,
                                                 std::int32_t maximum_packet_size, std::optional<std::string> id,
                                                 runtime::TimerSource& timers) {
  return Create(P2PQuicConnectionAdapter::Wrap(std::move(connection)), std::move(stream), maximum_packet_size,
                std::move(id), timers);
}

QuicP2PLink::QuicP2PLink(Private, std::shared_ptr<IP2PQuicConnection> connection,
                         std::shared_ptr<quic::QuicStream> stream, std::int32_t maximum_packet_size, std::string id,
                         runtime::TimerSource& timers)
    : connection_(std::move(connection)),
      stream_(std::move(stream)),
      maximum_packet_size_(maximum_packet_size),
      id_(std::move(id)),
      timers_(timers) {}

void QuicP2PLink::ThrowIfDisposed() const {
  if (disposed_.load(std::memory_order_acquire)) throw ObjectDisposedError(kObjectName);
}

bool QuicP2PLink::IsConnected() const noexcept {
  return !disposed_.load(std::memory_order_acquire) && connection_->IsConnected();
}

asio::awaitable<void> QuicP2PLink::SendAsync(ByteSpan frame, P2PTrafficClass, runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  detail::CheckFrameSize(frame, maximum_packet_size_);
  const auto self = shared_from_this();
  // The guard lives until the coroutine ends, so the gate is also released when the write throws.
  // The token is copied here because the write below needs it again. Disposal is not checked again
  // after the wait; a stream closed meanwhile fails the write with its own error.
  runtime::AsyncGate::Guard guard = co_await send_gate_.LockAsync(cancel);
  // One write per frame: the prefix and the frame leave together, in as few
  // packets as their size needs.
  quic::PooledArray wire = quic::PooledArray::Rent(detail::kFrameLengthSize + frame.size());
  // The prefix goes at offset 0 and the frame right after it: with a 4-byte prefix, a 100-byte
  // frame would fill bytes 4 to 103.
  const auto prefix = detail::FrameLengthPrefix(frame);
  std::memcpy(wire.data(), prefix.data(), prefix.size());
  // An empty frame may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Such a frame is sent as a prefix alone.
  if (!frame.empty()) std::memcpy(wire.data() + prefix.size(), frame.data(), frame.size());
  // The span is cut to the bytes filled in, whatever size the pool handed out. The buffer belongs
  // to this coroutine and outlives the write.
  co_await stream_->WriteAsync(ByteSpan(wire.data(), prefix.size() + frame.size()), std::move(cancel));
}

asio::awaitable<P2PReceiveResult> QuicP2PLink::ReceiveAsync(runtime::CancellationToken cancel) {
  ThrowIfDisposed();
  const auto self = shared_from_this();
  // The lambda refers to this coroutine's cancel parameter, so the read must be awaited here;
  // handing the awaitable back unawaited would leave that reference dangling.
  auto read_some = [this, &cancel](MutableByteSpan destination) { return stream_->ReadAsync(destination, cancel); };
  co_return co_await detail::ReadFrameAsync(read_some, maximum_packet_size_, kTexts, timers_);
}

asio::awaitable<void> QuicP2PLink::DisposeAsync() {
  // The flag is set before any teardown, so new sends and receives are refused from here on. A
  // second call returns without waiting for the first.
  if (disposed_.exchange(true, std::memory_order_acq_rel)) co_return;
  const auto self = shared_from_this();
  // The close notice needs a live connection, so it comes before the stream and the connection are
  // disposed.
  co_await detail::CloseDirectConnectionAsync(*connection_, timers_);
  co_await stream_->DisposeAsync();
  send_gate_.Dispose();
  co_await connection_->DisposeAsync();
}

}  // namespace morvane::p2p
