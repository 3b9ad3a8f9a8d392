// The coordinator's address, the local address and the local port.
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "client/service/periodic_schedule.h"
#include "client/service/vpn_client_worker.h"
#include "common/errors.h"
#include "common/secret_bytes.h"
#include "common/text.h"

namespace morvane::client {
namespace {

constexpr char kEmptyServer[] = "服务器地址不能为空。";
constexpr char kBadIpv6Server[] = "IPv6 服务器地址格式无效。";
constexpr char kBadPort[] = "服务器端口必须介于 1 到 65535。";
constexpr char kNoPort[] = "无法找到可同时用于 UDP 和 TCP 的本地端口。";
constexpr char kReconnectReason[] = "DDNS 记录已不再包含当前协调服务器地址。";

// Tab to carriage return is one unbroken ASCII run (9 to 13), so a range test covers all five
// control characters without the locale.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A 32-bit integer with optional white space around it and a leading sign.
bool TryParseInt32(std::string_view text, std::int32_t& value) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Blank text and a lone sign both end here. On every failure value keeps what the caller put in
  // it.
  if (text.empty()) return false;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + (c - '0');
    // The bound is one above the positive maximum because "-2147483648" is valid; testing after
    // each digit also stops long input well before 64 bits overflow. "2147483648" without a sign
    // passes here and is turned down below.
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
  }
  const std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > std::numeric_limits<std::int32_t>::max()) return false;
  value = static_cast<std::int32_t>(signed_value);
  return true;
}

// Uses the overload that reports through an error code, so a host name is an ordinary empty result
// and not an exception. Callers take an empty result to mean that DNS is needed.
std::optional<asio::ip::address> TryParseLiteral(const std::string& host) {
  asio::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  return address;
}

// Text for the log; an empty list gives an empty string.
std::string JoinAddresses(const std::vector<asio::ip::address>& addresses) {
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text += ",";
    text += address.to_string();
  }
  return text;
}

}  // namespace

// Splits the trimmed text into host and port. "[::1]:443" gives ::1 and 443, "host:443" gives host
// and 443, and a bare "::1" has more than one colon, so all of it is the host and the default port
// stays.
std::pair<std::string, std::uint16_t> VpnClientWorker::ParseServerAddress(std::string_view server,
                                                                          std::uint16_t default_port) {
  const std::string_view text = Trim(server);
  std::string_view host = text;
  std::uint16_t port = default_port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Refuses a bracket that is not closed and the empty pair "[]", where the closing bracket sits
    // at index 1.
    if (close == std::string_view::npos || close == 1) throw FormatError(kBadIpv6Server);
    if (close + 1 < text.size() && text[close + 1] == ':') {
      const std::string_view port_text = text.substr(close + 2);
      // A colon with nothing after it, as in "[::1]:", keeps the default port.
      if (!port_text.empty()) port = ParsePort(port_text);
    }
    host = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    std::int32_t value = 0;
    // The integer test comes before the range test: "host:70000" is a number and fails in
    // ParsePort, while "host:abc" is left whole as the host.
    if (TryParseInt32(text.substr(colon + 1), value)) {
      port = ParsePort(text.substr(colon + 1));
      host = text.substr(0, colon);
    }
  }
  // Reached with blank input and with a port alone, such as ":443".
  if (host.empty()) throw FormatError(kEmptyServer);
  return {std::string(host), port};
}

// Parses into 32 bits and checks the range before narrowing; a direct cast would turn 65536 into
// 0.
std::uint16_t VpnClientWorker::ParsePort(std::string_view text) {
  std::int32_t value = 0;
  if (!TryParseInt32(text, value) || value < 1 || value > 65535) throw FormatError(kBadPort);
  return static_cast<std::uint16_t>(value);
}

// Keeps the address of each entry in the resolver's order and drops its port, since the callers
// use the port from the server text. The resolver lives in the coroutine frame and so outlasts the
// wait.
asio::awaitable<std::vector<asio::ip::address>> VpnClientWorker::SystemDnsAsync(std::string host,
                                                                                runtime::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const auto results = co_await resolver.async_resolve(host, "", runtime::WithCancellation(token));
  std::vector<asio::ip::address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

// Turns the server text into one end point. A literal address skips DNS and the selector, so index
// and route_test matter for host names alone; an injected dns takes the place of the system
// resolver.
asio::awaitable<p2p::IpEndPoint> VpnClientWorker::ResolveAsync(std::string server, std::uint16_t default_port,
                                                               runtime::CancellationToken token,
                                                               std::optional<AddressFamily> family, std::int32_t index,
                                                               DnsResolver dns,
                                                               ServerAddressSelector::RouteTest route_test) {
  const auto [host, port] = ParseServerAddress(server, default_port);
  if (const auto literal = TryParseLiteral(host)) {
    // Without a requested family a literal of either kind is accepted.
    if (family && FamilyOf(*literal) != *family) {
      throw SocketError(ServerAddressSelector::kAddressFamilyNotSupported,
                        "An address incompatible with the requested protocol was used. (10047)");
    }
    co_return p2p::IpEndPoint(*literal, port);
  }
  // (g++ 12 miscompiles co_await inside a conditional expression.)
  std::vector<asio::ip::address> addresses;
  if (dns) {
    addresses = co_await dns(host, token);
  } else {
    addresses = co_await SystemDnsAsync(host, token);
  }
  co_return ServerAddressSelector::Select(addresses, port, family, index, route_test);
}

// Connecting a UDP socket sends nothing; it makes the system pick a route and with it a source
// address, which local_endpoint then reports. The calls are synchronous, so the io_context is
// never run.
asio::ip::address VpnClientWorker::ResolveLocalAddress(const p2p::IpEndPoint& coordinator) {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  asio::error_code error;
  socket.open(coordinator.protocol(), error);
  if (!error) socket.connect(coordinator, error);
  if (error) throw SocketError(error.value(), error.message());
  return socket.local_endpoint().address();
}

// Tests a port by binding UDP and TCP to it on the same address, and returns the first that both
// accept. The sockets close on return, so the port has been found free but is not reserved.
std::uint16_t VpnClientWorker::FindAvailableDualProtocolPort(const asio::ip::address& local_address,
                                                             const std::function<std::uint16_t()>& draw) {
  // Both end ports belong to the range, hence the added one.
  constexpr std::uint32_t kRange = kLastRandomPort - kFirstRandomPort + 1;
  asio::io_context io;
  for (int attempt = 0; attempt < kPortDraws; ++attempt) {
    std::uint16_t port = 0;
    if (draw) {
      port = draw();
    } else {
      // Rejection sampling keeps the draw uniform over the range.
      std::uint32_t value = 0;
      // The limit is a multiple of kRange, so each remainder is equally frequent below it. On a
      // small scale, with a maximum of 9 and a range of 4, the limit is 8: values 0 to 7 hit each
      // remainder twice, and 8 and 9 are drawn again.
      const std::uint32_t limit =
          std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % kRange;
      do {
        FillRandom(MutableByteSpan(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
      } while (value >= limit);
      port = static_cast<std::uint16_t>(kFirstRandomPort + value % kRange);
    }
    // Exclusive use: neither socket shares its address (no SO_REUSEADDR or
    // SO_REUSEPORT), so a port that anything holds fails the bind.
    asio::ip::udp::socket udp(io);
    // Declared inside the loop, so a failed attempt closes both sockets before the next draw.
    asio::ip::tcp::socket tcp(io);
    asio::error_code error;
    udp.open(local_address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
    // Each step runs if the ones before it succeeded; an error anywhere falls through to the next
    // attempt.
    if (!error) udp.bind({local_address, port}, error);
    if (!error) tcp.open(local_address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), error);
    if (!error) tcp.bind({local_address, port}, error);
    if (!error) return port;
  }
  // The causes are not told apart: an address that cannot be bound at all uses up the draws and
  // ends here too.
  throw IoError(kNoPort);
}

// Looks the host up again each period and asks for a reconnect once the end point in use is no
// longer among the results. A literal address ends it at once, otherwise it runs until the token
// is cancelled. Bad server text throws before the loop, outside its handlers.
asio::awaitable<void> VpnClientWorker::MonitorServerAddressAsync(std::string server, std::uint16_t default_port,
                                                                 AddressFamily family,
                                                                 std::function<p2p::IpEndPoint()> current,
                                                                 std::function<bool(std::string)> request_reconnect,
                                                                 runtime::CancellationToken token,
                                                                 MonitorEnvironment environment) {
  const auto [host, port] = ParseServerAddress(server, default_port);
  if (TryParseLiteral(host)) co_return;
  runtime::TimerSource& timers = environment.timers ? *environment.timers : runtime::TimerSource::System();
  // Capturing by reference holds across suspensions because environment is a by-value parameter
  // kept in the coroutine frame.
  const auto log = [&](std::string_view line) {
    if (environment.log) environment.log(line);
  };
  PeriodicSchedule schedule(timers, kMonitorPeriod);
  while (!token.IsCancellationRequested()) {
    try {
      // The wait comes first, so a fresh connection is not checked until one period has passed.
      co_await schedule.WaitAsync(token);
      // Read anew in each round, since a reconnect may have moved the coordinator end point.
      const p2p::IpEndPoint end_point = current();
      std::vector<asio::ip::address> resolved;
      if (environment.dns) {
        resolved = co_await environment.dns(host, token);
      } else {
        resolved = co_await SystemDnsAsync(host, token);
      }
      std::vector<asio::ip::address> of_family;
      for (const auto& address : resolved) {
        if (FamilyOf(address) == family) of_family.push_back(address);
      }
      // Connected to A while DNS returns A and B counts as unchanged; when it returns B alone, a
      // reconnect follows. A different port, or no address of the wanted family, also counts as a
      // change.
      const bool unchanged = end_point.port() == port &&
                             std::find(of_family.begin(), of_family.end(), end_point.address()) != of_family.end();
      if (unchanged) continue;
      log("DDNS 地址变化：当前协调服务器=" + p2p::FormatEndPoint(end_point) + "，域名最新地址=[" +
          JoinAddresses(of_family) + "]；主动重连。");
      // The result can be ignored: if the request is refused, the next round makes the same
      // comparison and asks again.
      request_reconnect(kReconnectReason);
    } catch (const OperationCanceledError&) {
      // The token tells a real stop from a cancelled lookup; the latter is logged and the loop
      // goes on.
      if (token.IsCancellationRequested()) co_return;
      log("DDNS 周期检查失败：The operation was canceled.");
    } catch (const std::exception& error) {
      // A failed lookup does not end the monitor, and an error raised while stopping is not
      // logged.
      if (token.IsCancellationRequested()) co_return;
      log(std::string("DDNS 周期检查失败：") + error.what());
    }
  }
}

}  // namespace morvane::client
