/*
 * Covers the way from a configured server text to an endpoint in use: splitting host and port,
 * choosing among resolved addresses, finding the local address and a free port, and watching a
 * name for changes. Resolver, route check and port draw are passed in as functions, so most cases
 * need no network, while a few use real loopback sockets and the system's routing. Expected
 * failures are compared by message or by Windows socket error number. The monitor tests run on a
 * manual clock and must wait for the next delay to start before they read what a check has done.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "client/service/server_address_selector.h"
#include "client/service/vpn_client_worker.h"
#include "common/errors.h"
#include "runtime/thread_pool.h"
#include "testing/manual_timer_source.h"
#include "testing/upnp/run_blocking.h"

namespace morvane::client::server_address_test {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::udp::endpoint;

// Gives the message of a FormatError, or empty text when parsing succeeds, so an input accepted by
// mistake shows up as a failed comparison. Other exception types pass through.
std::string FormatErrorOf(std::string_view server) {
  try {
    VpnClientWorker::ParseServerAddress(server, 49000);
  } catch (const FormatError& error) {
    return error.what();
  }
  return "";
}

TEST(ParseServerAddressTest, Table) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // A port is split off a plain host at a single colon, and only if an integer follows; "h:abc"
  // therefore stays a name with the default port. Two or more colons mean a bare IPv6 address,
  // which cannot carry a port. Brackets lift that limit: "[2001:db8::1]:7000" gives port 7000, and
  // an empty port or text without a colon after the bracket falls back to 49000. A plus sign and
  // surrounding blanks are accepted in the number.
  const Case cases[] = {
      {"h:50000", "h", 50000},
      {"h", "h", 49000},
      {"  h:50000  ", "h", 50000},
      {"[2001:db8::1]:7000", "2001:db8::1", 7000},
      {"[2001:db8::1]", "2001:db8::1", 49000},
      {"[2001:db8::1]:", "2001:db8::1", 49000},
      {"[::1]junk", "::1", 49000},
      {"2001:db8::1", "2001:db8::1", 49000},
      {"h:abc", "h:abc", 49000},
      {"h:+50000", "h", 50000},
      {"h: 50000 ", "h", 50000},
      {"h:99999999999", "h:99999999999", 49000},  // not a 32-bit integer: part of the name
      {"vpn.example.com:1", "vpn.example.com", 1},
      {"h:65535", "h", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [host, port] = VpnClientWorker::ParseServerAddress(c.text, 49000);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ParseServerAddressTest, Errors) {
  // A number that parses but lies outside 1 to 65535 is an error, not part of the name, so
  // "h:65536" fails where "h:abc" does not. After a bracketed address the text behind the colon
  // can be nothing but a port, so "[::1]:x" fails too. The address is checked for emptiness after
  // trimming, and also when a port is given without a host, as in ":5000".
  const std::pair<const char*, const char*> cases[] = {
      {"h:0", "服务器端口必须介于 1 到 65535。"},
      {"h:65536", "服务器端口必须介于 1 到 65535。"},
      {"h:-1", "服务器端口必须介于 1 到 65535。"},
      {"[::1]:70000", "服务器端口必须介于 1 到 65535。"},
      {"[::1]:x", "服务器端口必须介于 1 到 65535。"},
      {"[]", "IPv6 服务器地址格式无效。"},
      {"[::1", "IPv6 服务器地址格式无效。"},
      {"   ", "服务器地址不能为空。"},
      {"", "服务器地址不能为空。"},
      {":5000", "服务器地址不能为空。"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FormatErrorOf(text), message);
  }
  EXPECT_THROW(VpnClientWorker::ParsePort(""), FormatError);
  EXPECT_EQ(VpnClientWorker::ParsePort(" +443 "), 443);
}

// Runs the action for its error alone and returns the code, or 0 if nothing was thrown. Exceptions
// other than SocketError are not caught.
int SocketCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const SocketError& error) {
    return error.Code();
  }
  return 0;
}

TEST(ServerAddressSelectorTest, OrdersIpv6FirstAndCyclesByIndex) {
  // Mixed families and a repeated address on purpose. Selection must drop the duplicate, put IPv6
  // first and keep the given order within a family, which turns these five entries into the four
  // endpoints of expected.
  const std::vector<asio::ip::address> answer = {make_address("192.0.2.1"), make_address("2001:db8::1"),
                                                 make_address("192.0.2.1"), make_address("192.0.2.2"),
                                                 make_address("2001:db8::2")};
  // Takes the place of the real route check, so the result does not depend on the networks of the
  // machine running the test.
  const auto all = [](const Endpoint&) { return true; };
  const Endpoint expected[] = {{make_address("2001:db8::1"), 7},
                               {make_address("2001:db8::2"), 7},
                               {make_address("192.0.2.1"), 7},
                               {make_address("192.0.2.2"), 7}};
  // Nine rounds over four candidates pass the end twice: index 4 gives the first one again, and so
  // does index 8.
  for (int index = 0; index < 9; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(ServerAddressSelector::Select(answer, 7, std::nullopt, index, all), expected[index % 4]);
  }
  // The index is taken as unsigned: -1 is 4294967295, which is 3 modulo 4.
  EXPECT_EQ(ServerAddressSelector::Select(answer, 7, std::nullopt, -1, all), expected[3]);
  // With IPv4 required two candidates remain, and index 1 is the second, 192.0.2.2. The index
  // counts within the filtered list, not the full one.
  EXPECT_EQ(ServerAddressSelector::Select(answer, 7, AddressFamily::kIpv4, 1, all), expected[3]);
  // Only routable candidates count.
  const auto no_first_v6 = [](const Endpoint& e) { return e.address() != make_address("2001:db8::1"); };
  // The unroutable address is removed before the index applies, so index 0 now lands on the second
  // IPv6 address.
  EXPECT_EQ(ServerAddressSelector::Select(answer, 7, std::nullopt, 0, no_first_v6), expected[1]);
}

// Two causes are kept apart: 11001, host not found, when no address of the wanted family exists,
// and 10051, network unreachable, when addresses exist but none has a route.
TEST(ServerAddressSelectorTest, Failures) {
  const std::vector<asio::ip::address> v6_only = {make_address("2001:db8::1")};
  const auto all = [](const Endpoint&) { return true; };
  const auto none = [](const Endpoint&) { return false; };
  EXPECT_EQ(SocketCode([&] { ServerAddressSelector::Select(v6_only, 7, AddressFamily::kIpv4, 0, all); }), 11001);
  EXPECT_EQ(SocketCode([&] { ServerAddressSelector::Select({}, 7, std::nullopt, 0, all); }), 11001);
  EXPECT_EQ(SocketCode([&] { ServerAddressSelector::Select(v6_only, 7, std::nullopt, 0, none); }), 10051);
}

// Uses the real routing of the machine, with destinations that are answered locally and so need no
// outside network.
TEST(ServerAddressSelectorTest, HasRouteRefusesALoopbackSourceForAnotherAddress) {
  EXPECT_TRUE(ServerAddressSelector::HasRoute({make_address("127.0.0.1"), 49000}));
  // The whole 127/8 is local: the source is loopback, the destination too.
  EXPECT_TRUE(ServerAddressSelector::HasRoute({make_address("127.0.0.2"), 49000}));
  // Linux sends 0.0.0.0 to this host over loopback: a loopback source for
  // a destination that is not a loopback address.
  EXPECT_FALSE(ServerAddressSelector::HasRoute({make_address("0.0.0.0"), 49000}));
}

TEST(ResolveAsyncTest, LiteralsAndNames) {
  // Counts resolver calls; atomic because the coroutine may run on another thread than the test.
  std::atomic<int> lookups = 0;
  VpnClientWorker::DnsResolver dns =
      [&](std::string host, runtime::CancellationToken) -> asio::awaitable<std::vector<asio::ip::address>> {
    ++lookups;
    EXPECT_EQ(host, "vpn.example.com");
    // IPv4 is listed first, so getting IPv6 at index 0 shows that the answer was reordered.
    co_return std::vector<asio::ip::address>{make_address("192.0.2.10"), make_address("2001:db8::10")};
  };
  const auto all = [](const Endpoint&) { return true; };
  // Blocks until the coroutine is done and passes its exception on, which lets SocketCode see the
  // error.
  const auto resolve = [&](std::string server, std::optional<AddressFamily> family, int index) {
    return test::RunBlocking(VpnClientWorker::ResolveAsync(server, 49000, {}, family, index, dns, all));
  };
  // A literal has a single candidate, so index 5 changes nothing.
  EXPECT_EQ(resolve("198.51.100.1", std::nullopt, 5), Endpoint(make_address("198.51.100.1"), 49000));
  EXPECT_EQ(resolve("[2001:db8::7]:6000", AddressFamily::kIpv6, 0), Endpoint(make_address("2001:db8::7"), 6000));
  EXPECT_EQ(lookups.load(), 0);
  // A literal of the wrong family is error 10047, address family not supported, and not the 11001
  // given when a list has no match.
  EXPECT_EQ(SocketCode([&] { resolve("198.51.100.1", AddressFamily::kIpv6, 0); }), 10047);
  EXPECT_EQ(SocketCode([&] { resolve("2001:db8::7", AddressFamily::kIpv4, 0); }), 10047);
  // A name resolving to one address of each family: IPv6, IPv4, IPv6 again.
  EXPECT_EQ(resolve("vpn.example.com", std::nullopt, 0), Endpoint(make_address("2001:db8::10"), 49000));
  EXPECT_EQ(resolve("vpn.example.com:7", std::nullopt, 1), Endpoint(make_address("192.0.2.10"), 7));
  EXPECT_EQ(resolve("vpn.example.com", std::nullopt, 2), Endpoint(make_address("2001:db8::10"), 49000));
  EXPECT_EQ(resolve("vpn.example.com", AddressFamily::kIpv4, 0), Endpoint(make_address("192.0.2.10"), 49000));
  // Four names were resolved and each caused one lookup. The refused literals above added none.
  EXPECT_EQ(lookups.load(), 4);
}

// For a loopback destination the system picks the same address as source, so the result is known
// on any machine that has both loopback addresses.
TEST(ResolveLocalAddressTest, TheSourceTheSystemPicks) {
  EXPECT_EQ(VpnClientWorker::ResolveLocalAddress({make_address("127.0.0.1"), 49000}), make_address("127.0.0.1"));
  EXPECT_EQ(VpnClientWorker::ResolveLocalAddress({make_address("::1"), 49000}), make_address("::1"));
}

TEST(FindAvailableDualProtocolPortTest, SkipsPortsTakenForUdpOrTcp) {
  asio::io_context io;
  const auto loopback = make_address("127.0.0.1");
  // Two ports the system gave out: one held for UDP, the other for TCP.
  asio::ip::udp::socket udp(io, {loopback, 0});
  asio::ip::tcp::acceptor tcp(io, {loopback, 0});
  const std::uint16_t udp_taken = udp.local_endpoint().port();
  const std::uint16_t tcp_taken = tcp.local_endpoint().port();
  asio::ip::udp::socket probe(io, {loopback, 0});
  const std::uint16_t free_port = probe.local_endpoint().port();
  // Closed before the search, which must be able to bind this port itself.
  probe.close();
  // The first draw fails for UDP, the second for TCP, and the third passes both.
  std::vector<std::uint16_t> draws = {udp_taken, tcp_taken, free_port};
  std::size_t next = 0;
  // Should another process take the free port meanwhile, the search goes on
  // drawing it and fails the check below instead of reading past the list.
  const auto draw = [&] { return draws[std::min(next++, draws.size() - 1)]; };
  EXPECT_EQ(VpnClientWorker::FindAvailableDualProtocolPort(loopback, draw), free_port);
  // Three draws prove that both taken ports were tried and refused; a search that tested just one
  // protocol would have stopped sooner.
  EXPECT_EQ(next, 3u);
  // The port is tested, not held.
  asio::ip::udp::socket again(io, {loopback, free_port});

  int calls = 0;
  try {
    // Draws the same taken port each time. The search must give up after 64 attempts with an
    // error, not loop for ever.
    VpnClientWorker::FindAvailableDualProtocolPort(loopback, [&] {
      ++calls;
      return udp_taken;
    });
    ADD_FAILURE() << "no error";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "无法找到可同时用于 UDP 和 TCP 的本地端口。");
  }
  EXPECT_EQ(calls, 64);
  const auto drawn = VpnClientWorker::FindAvailableDualProtocolPort(loopback);
  // Without a draw function the port comes from 20000 to 59999, both ends included.
  EXPECT_GE(drawn, 20000);
  EXPECT_LE(drawn, 59999);
}

// The monitor on virtual time with a scripted name.
class MonitorTest : public ::testing::Test {
 protected:
  std::future<void> Start(std::string server) {
    // Shared because the completion handler outlives this function, and a promise itself can only
    // be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    VpnClientWorker::MonitorEnvironment environment;
    environment.timers = &timers_;
    environment.dns = [this](std::string,
                             runtime::CancellationToken) -> asio::awaitable<std::vector<asio::ip::address>> {
      // The callbacks run on pool threads while the test reads and changes the same fields, so
      // both sides take the mutex.
      std::lock_guard guard(mutex_);
      ++lookups_;
      if (fail_) throw SocketError(11001, "No such host is known.");
      co_return answer_;
    };
    environment.log = [this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    };
    asio::co_spawn(runtime::ThreadPool::Instance().Executor(),
                   VpnClientWorker::MonitorServerAddressAsync(
                       server, 49000, AddressFamily::kIpv4, [] { return Endpoint(make_address("192.0.2.1"), 49000); },
                       [this](std::string reason) {
                         std::lock_guard guard(mutex_);
                         reasons_.push_back(reason);
                         return true;
                       },
                       stop_.Token(), environment),
                   [done](std::exception_ptr error) {
                     if (error) {
                       done->set_exception(error);
                     } else {
                       done->set_value();
                     }
                   });
    return future;
  }
  // One period, and the check it starts is back asleep.
  void Period() {
    // Must be read before the clock moves. Read afterwards, the count might already include the
    // new delay, and the wait would expect one more that does not come.
    const auto started = timers_.DelaysStarted();
    timers_.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(timers_.WaitForDelaysStarted(started + 1));
  }

  test::ManualTimerSource timers_;
  runtime::CancellationSource stop_;
  std::mutex mutex_;
  // Holds the address in use, so the first check finds nothing to report. The IPv6 entry must be
  // ignored, since the monitor is started for IPv4.
  std::vector<asio::ip::address> answer_ = {make_address("192.0.2.1"), make_address("2001:db8::1")};
  bool fail_ = false;
  int lookups_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::string> reasons_;
};

// A literal address cannot change, so the monitor must return without starting a single delay.
TEST_F(MonitorTest, EndsAtOnceForALiteral) {
  auto done = Start("192.0.2.1:49000");
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(timers_.DelaysStarted(), 0u);
}

// Three checks follow one another: the address still present, the address gone, and a lookup that
// fails.
TEST_F(MonitorTest, ChecksEveryMinuteAndAsksForAReconnectWhenTheAddressIsGone) {
  auto done = Start("vpn.example.com");
  ASSERT_TRUE(timers_.WaitForDelaysStarted(1));
  timers_.Advance(std::chrono::seconds(59));
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(lookups_, 0);  // the first check comes 60 s after the start
  }
  timers_.Advance(std::chrono::seconds(1));
  // The second delay starts after the first check has finished, so its results can be read without
  // a race.
  ASSERT_TRUE(timers_.WaitForDelaysStarted(2));
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(lookups_, 1);
    EXPECT_TRUE(reasons_.empty());
    // The address in use is missing now. The log line must list the two IPv4 addresses in the
    // resolver's order and leave out the IPv6 one.
    answer_ = {make_address("192.0.2.9"), make_address("192.0.2.8"), make_address("2001:db8::1")};
  }
  Period();
  {
    std::lock_guard guard(mutex_);
    ASSERT_EQ(reasons_.size(), 1u);
    EXPECT_EQ(reasons_[0], "DDNS 记录已不再包含当前协调服务器地址。");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0],
              "DDNS 地址变化：当前协调服务器=192.0.2.1:49000，域名最新地址=[192.0.2.9,192.0.2.8]；主动重连。");
    fail_ = true;
  }
  Period();
  {
    std::lock_guard guard(mutex_);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1], "DDNS 周期检查失败：No such host is known.");
    // A failed lookup is logged but does not ask for a reconnect, because it says nothing about
    // the current address. That Period() succeeded shows the monitor went on to its next delay.
    EXPECT_EQ(reasons_.size(), 1u);
  }
  stop_.Cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // get() would rethrow an error from the monitor, so this checks that cancelling it counts as a
  // normal end.
  done.get();  // ends quietly
}

}  // namespace
}  // namespace morvane::client::server_address_test
