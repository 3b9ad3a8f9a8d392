/*
 * Opens IPv4 TCP, UDP and raw ICMP sockets on the shared thread pool and offers them as coroutine
 * operations that take a cancellation token. The factory picks a template instance from the IP
 * protocol number, and the template settles the differences between TCP and UDP at compile time.
 * Pings share only a timer source: each one opens its own raw socket, sends one echo request and
 * filters what arrives until its reply matches or the time limit ends the wait.
 */
#include "client/devices/proxy_lan.h"

#include <sys/socket.h>

#include <array>
#include <variant>

#include <asio/ip/icmp.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "common/secret_bytes.h"
#include "runtime/thread_pool.h"

namespace morvane::client {
namespace {

asio::ip::address_v4 ToAsio(Ipv4Address address) { return asio::ip::address_v4(address.Value()); }

// Both socket kinds share everything but the protocol type; Close only
// shuts the descriptor down (safe beside operations on other threads), the
// descriptor itself is released with the object.
template <typename Protocol>
class AsioLanSocket final : public IProxyLanSocket {
 public:
  explicit AsioLanSocket(Protocol protocol) : socket_(runtime::ThreadPool::Instance().Executor()) {
    socket_.open(protocol);
  }

  // Port 0 leaves the port to the kernel, so only the source address is fixed.
  void Bind(Ipv4Address local) override { socket_.bind(typename Protocol::endpoint(ToAsio(local), 0)); }

  asio::awaitable<void> ConnectAsync(Ipv4Address address, std::uint16_t port,
                                     runtime::CancellationToken token) override {
    const typename Protocol::endpoint remote(ToAsio(address), port);
    // For UDP this puts nothing on the wire: it fixes the peer, so later sends need no address and
    // the kernel drops datagrams from other senders.
    co_await socket_.async_connect(remote, runtime::WithCancellation(token));
  }

  asio::awaitable<void> SendAsync(ByteSpan data, runtime::CancellationToken token) override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      std::size_t written = 0;
      // TCP may take only part of the data: if 600 of 1000 bytes go out, the next pass starts at
      // offset 600 with 400 left. Empty input sends nothing.
      while (written < data.size()) {
        const std::size_t n = co_await socket_.async_write_some(
            asio::buffer(data.data() + written, data.size() - written), runtime::WithCancellation(token));
        // Without this check a write that makes no progress would repeat forever.
        if (n == 0) throw IoError(kProxyGatewayLanClosed);
        written += n;
      }
    } else {
      // One call per datagram, since splitting the data would turn it into several datagrams;
      // empty data still sends an empty one.
      co_await socket_.async_send(asio::buffer(data.data(), data.size()), runtime::WithCancellation(token));
    }
  }

  asio::awaitable<std::size_t> ReceiveAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      try {
        co_return co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   runtime::WithCancellation(token));
      } catch (const asio::system_error& error) {
        // Asio reports the peer's orderly close as an error; here it becomes a count of 0. Callers
        // need a non-empty buffer, because a TCP read into an empty one also gives 0.
        if (error.code() == asio::error::eof) co_return 0;
        throw;
      }
    } else {
      co_return co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                               runtime::WithCancellation(token));
    }
  }

  void ShutdownSend() override { ::shutdown(socket_.native_handle(), SHUT_WR); }

  void SetNoDelay() override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // Closing the descriptor here could let the kernel reuse its number while another thread's
  // operation still refers to it.
  void Close() noexcept override { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

 private:
  typename Protocol::socket socket_;
};

class SystemLanNetwork final : public IProxyLanNetwork {
 public:
  std::unique_ptr<IProxyLanSocket> CreateSocket(std::uint8_t protocol) override {
    if (protocol == kIpProtocolTcp) return std::make_unique<AsioLanSocket<asio::ip::tcp>>(asio::ip::tcp::v4());
    if (protocol == kIpProtocolUdp) return std::make_unique<AsioLanSocket<asio::ip::udp>>(asio::ip::udp::v4());
    throw ArgumentOutOfRangeError("Only TCP and UDP sockets are opened.", "protocol");
  }
};

class RawPinger final : public IProxyPinger {
 public:
  explicit RawPinger(runtime::TimerSource& timers) : timers_(timers) {}

  asio::awaitable<bool> PingAsync(Ipv4Address destination, ByteSpan data, std::chrono::milliseconds timeout,
                                  runtime::CancellationToken token) override {
    std::uint8_t id_bytes[4];
    FillRandom(id_bytes);
    // Random values in both fields tell this request's reply apart from those of pings running at
    // the same time.
    const std::uint16_t identifier = ReadU16BE(id_bytes);
    const std::uint16_t sequence = ReadU16BE(id_bytes + 2);

    Bytes request(8 + data.size());
    request[0] = 8;  // echo request
    WriteU16BE(request.data() + 4, identifier);
    WriteU16BE(request.data() + 6, sequence);
    if (!data.empty()) std::memcpy(request.data() + 8, data.data(), data.size());
    // Computed last because it covers header and data, with its own field still zero during the
    // sum.
    WriteU16BE(request.data() + 2, ComputeInternetChecksum(request));

    // One limit spans the send and every receive, so skipped packets do not extend the wait.
    runtime::CancellationSource limit = timers_.CreateTimeout({token}, timeout);
    try {
      asio::ip::icmp::socket socket(runtime::ThreadPool::Instance().Executor(), asio::ip::icmp::v4());
      const asio::ip::icmp::endpoint remote(ToAsio(destination), 0);
      co_await socket.async_send_to(asio::buffer(request), remote, runtime::WithCancellation(limit.Token()));
      // A raw socket sees every ICMP message of the host: keep reading until
      // our own reply arrives.
      Bytes reply(65536);
      while (true) {
        asio::ip::icmp::endpoint from;
        const std::size_t n =
            co_await socket.async_receive_from(asio::buffer(reply), from, runtime::WithCancellation(limit.Token()));
        const ByteSpan packet(reply.data(), n);
        std::size_t header = 0;
        // Raw IPv4 sockets deliver the IP header too. With a 20-byte header, at least 28 bytes are
        // needed before the ICMP fields can be read.
        if (!TryGetIpv4HeaderLength(packet, header) || n < header + 8) continue;
        // Type 0 with code 0 is an echo reply; this also skips our own request (type 8) when a
        // local address is pinged.
        if (Ipv4Source(packet) != destination.Value() || packet[header] != 0 || packet[header + 1] != 0) continue;
        if (ReadU16BE(packet.data() + header + 4) != identifier || ReadU16BE(packet.data() + header + 6) != sequence)
          continue;
        co_return true;
      }
    } catch (const OperationCanceledError&) {
      // The caller's cancellation and the time-out both arrive here: the first is rethrown, the
      // second becomes false.
      token.ThrowIfCancellationRequested();
      co_return false;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      co_return false;
    }
  }

 private:
  // Held by reference, so the timer source must outlive the pinger.
  runtime::TimerSource& timers_;
};

}  // namespace

IProxyLanNetwork& IProxyLanNetwork::System() {
  static SystemLanNetwork network;
  return network;
}

std::unique_ptr<IProxyPinger> IProxyPinger::CreateRaw(runtime::TimerSource& timers) {
  return std::make_unique<RawPinger>(timers);
}

IProxyPinger& IProxyPinger::System() {
  static RawPinger pinger(runtime::TimerSource::System());
  return pinger;
}

}  // namespace morvane::client
