/*
 * Plays the network for a hole puncher: injected datagrams pass through one queue to the reader,
 * and sends that are not made to fail pass through another to the test. The mutex guards the
 * receive counter, the refused remotes and the standing failure, and is never held while a queue
 * is used. Counting receives as they start lets a test infer that earlier datagrams were handled.
 */
#include "testing/p2p/fake_punch_channel.h"

#include <algorithm>
#include <utility>

#include "common/errors.h"
#include "runtime/thread_pool.h"

namespace morvane::test {

asio::awaitable<quic::QuicUdpDatagram> FakePunchChannel::ReceiveAsync(runtime::CancellationToken cancel) {
  {
    // Counted before the wait, so WaitUntilHandled also sees a reader that is still waiting for
    // its datagram.
    std::lock_guard lock(mutex_);
    ++receive_calls_;
  }
  receive_called_.notify_all();
  co_return quic::QuicUdpDatagram(co_await inbound_.ReadAsync(std::move(cancel)));
}

asio::awaitable<void> FakePunchChannel::SendAsync(ByteSpan datagram, asio::ip::udp::endpoint remote,
                                                  runtime::CancellationToken cancel) {
  cancel.ThrowIfCancellationRequested();
  {
    std::lock_guard lock(mutex_);
    // The standing failure wins over a refusal, and a send that throws here is not recorded.
    if (failure_ != nullptr) std::rethrow_exception(failure_);
    if (refused_.count(remote) != 0) {
      throw SocketError(SocketError::kNetworkUnreachable,
                        "A socket operation was attempted to an unreachable network.");
    }
  }
  sent_.TryWrite(Sent{Bytes(datagram.begin(), datagram.end()), remote});
  co_return;
}

void FakePunchChannel::Inject(ByteSpan datagram, asio::ip::udp::endpoint from) {
  // An empty datagram still rents one byte; SetLength then puts the length back to 0.
  quic::PooledDatagram pooled = quic::PooledDatagram::Rent(std::max<std::size_t>(datagram.size(), 1));
  std::copy(datagram.begin(), datagram.end(), pooled.WritableMemory().begin());
  pooled.SetLength(datagram.size());
  pooled.SetRemoteEndPoint(from);
  inbound_.TryWrite(std::move(pooled));
}

void FakePunchChannel::RefuseSendsTo(asio::ip::udp::endpoint remote) {
  std::lock_guard lock(mutex_);
  refused_.insert(remote);
}

void FakePunchChannel::FailSendsWith(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakePunchChannel::WaitUntilHandled(std::size_t count, std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex_);
  // With count 2, the third receive call is the sign that two datagrams are done.
  if (!receive_called_.wait_for(lock, limit, [&] { return receive_calls_ > count; })) {
    throw TimeoutError("the reader did not get through the datagrams");
  }
}

FakePunchChannel::Sent FakePunchChannel::NextSent(std::chrono::nanoseconds limit) {
  return runtime::RunSync(sent_.ReadAsync(), limit);
}

}  // namespace morvane::test
