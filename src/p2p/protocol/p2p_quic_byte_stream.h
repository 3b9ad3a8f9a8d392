// The byte-stream seam over one QUIC stream of our transport. It owns the
// stream: disposing the seam disposes the stream. The transport never ends
// its own sending side, so only the peer can end the stream.
#pragma once

#include <memory>

#include "p2p/protocol/ip2p_byte_stream.h"
#include "quic/quic_stream.h"

namespace morvane::p2p {

class P2PQuicByteStream final : public IP2PByteStream {
 public:
  // ArgumentError naming "stream" when `stream` is null.
  explicit P2PQuicByteStream(std::shared_ptr<quic::QuicStream> stream);

  bool CanRead() const noexcept override { return stream_->CanRead(); }
  bool CanWrite() const noexcept override { return stream_->CanWrite(); }
  asio::awaitable<std::size_t> ReadAsync(MutableByteSpan destination, runtime::CancellationToken cancel) override {
    return stream_->ReadAsync(destination, std::move(cancel));
  }
  asio::awaitable<void> WriteAsync(ByteSpan data, runtime::CancellationToken cancel) override {
    return stream_->WriteAsync(data, std::move(cancel));
  }
  asio::awaitable<void> DisposeAsync() override { return stream_->DisposeAsync(); }

  const std::shared_ptr<quic::QuicStream>& Stream() const noexcept { return stream_; }

 private:
  const std::shared_ptr<quic::QuicStream> stream_;
};

}  // namespace morvane::p2p
