// The LAN side of the user-space proxy gateway: the sockets it opens towards
// LAN hosts and the echo requests it sends there, behind small seams so the
// device and its TCP engine run in memory under test and on real sockets in
// production.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "client/devices/proxy_gateway_tcp.h"
#include "common/bytes.h"
#include "common/ipv4.h"
#include "runtime/cancellation.h"
#include "runtime/timer_source.h"

namespace morvane::client {

// One IPv4 socket towards a LAN host: a stream (TCP) or a datagram (UDP)
// socket. Operations other than Close are called by one task at a time per
// direction (one sender, one receiver). A stream socket is what the TCP
// engine carries a flow over; a datagram socket uses the same calls:
// SendAsync sends one datagram, ReceiveAsync reads one (cut to the buffer).
class IProxyLanSocket : public IProxyGatewayLanStream {
 public:
  ~IProxyLanSocket() override = default;

  // Binds the socket to `local` with port 0 (before connecting).
  virtual void Bind(Ipv4Address local) = 0;
  virtual asio::awaitable<void> ConnectAsync(Ipv4Address address, std::uint16_t port,
                                             runtime::CancellationToken token) = 0;
  // Ends the connection: pending and later operations fail. Safe from any
  // thread, and more than once.
  virtual void Close() noexcept = 0;
};

class IProxyLanNetwork {
 public:
  virtual ~IProxyLanNetwork() = default;
  // A new IPv4 socket: a stream socket for protocol 6 (TCP), a datagram
  // socket for 17 (UDP).
  virtual std::unique_ptr<IProxyLanSocket> CreateSocket(std::uint8_t protocol) = 0;

  // Real sockets on the process-wide pool.
  static IProxyLanNetwork& System();
};

// The system's ping facility: one echo request to `destination` carrying
// `data`; true when the matching echo reply came back within `timeout`,
// false on a time-out or any failure. Ends with OperationCanceledError when
// `token` fires.
class IProxyPinger {
 public:
  virtual ~IProxyPinger() = default;
  virtual asio::awaitable<bool> PingAsync(Ipv4Address destination, ByteSpan data, std::chrono::milliseconds timeout,
                                          runtime::CancellationToken token) = 0;

  // A raw ICMP socket per request (needs CAP_NET_RAW), timed on `timers`.
  static std::unique_ptr<IProxyPinger> CreateRaw(runtime::TimerSource& timers);
  static IProxyPinger& System();
};

}  // namespace morvane::client
