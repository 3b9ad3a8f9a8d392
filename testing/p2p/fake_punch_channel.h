// A raw datagram channel for hole-puncher tests: datagrams are injected as
// if they came from the network, and every send is recorded instead of
// leaving the process.
//
//   auto channel = std::make_shared<FakePunchChannel>(local);
//   channel->Inject(probe_bytes, from);
//   FakePunchChannel::Sent sent = channel->NextSent();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "p2p/punching/ip2p_punch_datagram_channel.h"
#include "runtime/async_queue.h"

namespace morvane::test {

class FakePunchChannel final : public p2p::IP2PPunchDatagramChannel {
 public:
  struct Sent {
    Bytes datagram;
    asio::ip::udp::endpoint remote;
  };

  explicit FakePunchChannel(asio::ip::udp::endpoint local) : local_(local) {}

  asio::ip::udp::endpoint LocalEndPoint() const override { return local_; }
  asio::awaitable<quic::QuicUdpDatagram> ReceiveAsync(runtime::CancellationToken cancel) override;
  asio::awaitable<void> SendAsync(ByteSpan datagram, asio::ip::udp::endpoint remote,
                                  runtime::CancellationToken cancel) override;

  // Delivers `datagram` as received from `from`.
  void Inject(ByteSpan datagram, asio::ip::udp::endpoint from);
  // Ends the receive side: once the injected datagrams are read, receives
  // fail with ChannelClosedError.
  void Close() { inbound_.CompleteWriting(); }

  // Sends to `remote` fail with SocketError (code 10051) until cleared.
  void RefuseSendsTo(asio::ip::udp::endpoint remote);
  // Every later send fails with `error`.
  void FailSendsWith(std::exception_ptr error);

  // Waits until the reader has handled `count` datagrams: it has asked for
  // the one after them (TimeoutError after `limit`).
  void WaitUntilHandled(std::size_t count, std::chrono::nanoseconds limit = std::chrono::seconds(30));

  // The next recorded send, waiting at most `limit` (TimeoutError after).
  Sent NextSent(std::chrono::nanoseconds limit = std::chrono::seconds(30));
  // Sends recorded and not yet taken by NextSent.
  std::size_t PendingSends() const { return sent_.Count(); }

 private:
  const asio::ip::udp::endpoint local_;
  runtime::AsyncQueue<quic::PooledDatagram> inbound_;
  runtime::AsyncQueue<Sent> sent_;
  mutable std::mutex mutex_;
  std::condition_variable receive_called_;
  std::size_t receive_calls_ = 0;
  std::set<asio::ip::udp::endpoint> refused_;
  std::exception_ptr failure_;
};

}  // namespace morvane::test
