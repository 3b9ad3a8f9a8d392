/*
 * Sends real UDP datagrams over loopback through a LossyUdpRelay and compares what arrives with
 * the relay's own counters. One UdpPeer acts as the client and sends to the relay's client-facing
 * port; another is the server, whose address goes into the options and which answers to the
 * relay's server-facing port. Payloads start with a sequence number, so loss, copies and
 * reordering show in the order of receipt. The relay works concurrently with the test, so counters
 * are polled with Eventually, or a datagram is awaited with Receive, before results are judged.
 */
#include "testing/lossy_udp_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace morvane::test {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// A plain blocking UDP socket on 127.0.0.1.
class UdpPeer {
 public:
  // A received datagram cut to its true length. The sender matters as much as the data: the server
  // replies to it, and tests compare it with the relay's ports.
  struct Datagram {
    std::vector<std::uint8_t> data;
    udp::endpoint from;
  };

  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    // Asks for 4 MiB each way so that a burst of 2000 datagrams fits. The kernel may grant less,
    // and whatever it dropped would be missing from the relay's counts.
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Port 0 lets the kernel choose a free port, so peers never clash; the chosen one is read back
    // with getsockname below.
    udp::endpoint local(asio::ip::address_v4::loopback(), 0);
    EXPECT_EQ(::bind(fd_, local.data(), static_cast<socklen_t>(local.size())), 0);
    // Goes in as the room available and comes back as the length used, which resize then hands to
    // the endpoint.
    socklen_t length = static_cast<socklen_t>(address_.capacity());
    ::getsockname(fd_, address_.data(), &length);
    address_.resize(length);
  }
  ~UdpPeer() { ::close(fd_); }
  // The object owns the descriptor, and a copy would close it a second time.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const udp::endpoint& Address() const { return address_; }

  void SendTo(const std::vector<std::uint8_t>& data, const udp::endpoint& to) {
    // A fatal assertion leaves only this function; the calling test carries on and fails later at
    // its own checks.
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(data.size()));
  }
  void SendSequence(std::uint32_t sequence, const udp::endpoint& to) {
    // 64 bytes, of which the first four hold the number in host byte order; both ends are in this
    // process, so no conversion is needed.
    std::vector<std::uint8_t> data(64, 0);
    std::memcpy(data.data(), &sequence, sizeof sequence);
    SendTo(data, to);
  }

  // Returns nothing on a time-out and equally on a poll or receive error. A timeout of zero only
  // looks at what has already arrived.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    // Larger than any UDP payload, so recvfrom cannot cut a datagram short.
    d.data.resize(65536);
    socklen_t length = static_cast<socklen_t>(d.from.capacity());
    ssize_t n = ::recvfrom(fd_, d.data.data(), d.data.size(), 0, d.from.data(), &length);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<std::size_t>(n));
    d.from.resize(length);
    return d;
  }

  // Needs at least four bytes of data, which datagrams from SendSequence have. Copied with memcpy
  // because a byte buffer promises no alignment for a 32-bit read.
  static std::uint32_t SequenceOf(const Datagram& d) {
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, d.data.data(), sizeof sequence);
    return sequence;
  }

 private:
  int fd_ = -1;
  udp::endpoint address_;
};

// Waits for a condition that, once true, stays true.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it runs at least once, and once
  // more after the last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

LossyUdpRelay::Options OptionsFor(const UdpPeer& server) {
  LossyUdpRelay::Options options;
  options.Server = server.Address();
  // Outlasts the 20s waits in these tests, so a relay does not reach its time limit in the middle
  // of one; tests of stopping set their own limits.
  options.Lifetime = 60s;
  return options;
}

// Sends `count` numbered datagrams from the client through the relay and
// returns the sequence numbers in the order the server got them, once the
// relay has sent everything it is going to.
std::vector<std::uint32_t> SendThrough(LossyUdpRelay& relay, UdpPeer& client, UdpPeer& server, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) client.SendSequence(i, relay.ClientFacingEndPoint());
  auto settled = [&] {
    // One snapshot is used for the whole comparison. With 500 received, 100 lost, none overflowed
    // and 80 duplicated, the relay is done at 480 sent. The check on Received is needed too, since
    // the sum can also balance halfway through the burst.
    auto c = relay.GetCounts().ClientToServer;
    return c.Received == count && c.Sent == c.Received - c.Lost - c.Overflowed + c.Duplicated;
  };
  EXPECT_TRUE(Eventually(settled));
  std::uint64_t expected = relay.GetCounts().ClientToServer.Sent;
  std::vector<std::uint32_t> order;
  while (order.size() < expected) {
    auto d = server.Receive(10'000ms);
    // Gives up on the first silence of 10s instead of looping forever; the size check after the
    // loop then reports the shortfall.
    if (!d.has_value()) break;
    EXPECT_EQ(d->from, relay.ServerFacingEndPoint());
    order.push_back(UdpPeer::SequenceOf(*d));
  }
  EXPECT_EQ(order.size(), expected);
  return order;
}

struct RateCase {
  const char* name;
  double loss;
  double duplication;
  double reorder;
};

class LossyUdpRelayRateTest : public ::testing::TestWithParam<RateCase> {};

// 2000 datagrams: a rate of p gives 2000 p ± about 4 standard deviations.
bool Near(std::uint64_t observed, double rate, std::uint64_t trials) {
  // For a rate of 0.1 over 2000 trials the mean is 200 and the slack 4 * sqrt(180) + 2, about
  // 55.7, so 145 to 255 pass. The added 2 keeps the band open at rate 0, where the square root
  // vanishes and 0 to 2 pass.
  double mean = rate * static_cast<double>(trials);
  double slack = 4 * std::sqrt(mean * (1 - rate)) + 2;
  return static_cast<double>(observed) >= mean - slack && static_cast<double>(observed) <= mean + slack;
}

TEST_P(LossyUdpRelayRateTest, FaultsFollowTheirRates) {
  const RateCase& c = GetParam();
  constexpr std::uint32_t kCount = 2000;
  UdpPeer client, server;
  LossyUdpRelay::Options options = OptionsFor(server);
  options.LossRate = c.loss;
  options.DuplicationRate = c.duplication;
  options.ReorderRate = c.reorder;
  // A fixed seed keeps the relay's random choices the same from run to run, so the statistical
  // bounds below do not fail by chance now and then.
  options.Seed = 42;
  // Long enough that only datagrams at the very end are released by the
  // time-out rather than overtaken.
  options.ReorderTimeout = 500ms;
  LossyUdpRelay relay(options);

  std::vector<std::uint32_t> order = SendThrough(relay, client, server, kCount);
  LossyUdpRelay::DirectionCounts counts = relay.GetCounts().ClientToServer;
  // Copies and reordering are measured against the datagrams that were not lost: with 100 of 2000
  // lost, a rate of 0.05 predicts 95 copies, not 100.
  std::uint64_t survived = kCount - counts.Lost;
  EXPECT_TRUE(Near(counts.Lost, c.loss, kCount)) << counts.Lost;
  EXPECT_TRUE(Near(counts.Duplicated, c.duplication, survived)) << counts.Duplicated;
  EXPECT_TRUE(Near(counts.Reordered, c.reorder, survived)) << counts.Reordered;
  // Has to be zero for the sums around it, as survived subtracts only the lost ones.
  EXPECT_EQ(counts.Overflowed, 0u);
  EXPECT_EQ(counts.Sent, survived + counts.Duplicated);

  // What the server saw agrees with the counts.
  std::set<std::uint32_t> distinct(order.begin(), order.end());
  EXPECT_EQ(distinct.size(), survived);
  std::uint64_t copies_next_to_original = 0, overtaken = 0;
  std::uint32_t highest = 0;
  // For the order 0, 2, 2, 1, 3 this finds one copy (the second 2) and one overtaken datagram (1,
  // below the highest so far, 2). A copy equals the highest and so is not counted as overtaken.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && order[i] == order[i - 1]) ++copies_next_to_original;
    if (i > 0 && order[i] < highest) ++overtaken;
    highest = std::max(highest, order[i]);
  }
  EXPECT_EQ(copies_next_to_original, counts.Duplicated);
  // A held datagram may follow the copies of the one that overtook it, and
  // the last few held ones have nothing left to overtake them.
  EXPECT_LE(overtaken, counts.Reordered * 2);
  // Written as a sum because the values are unsigned, and a subtraction would wrap when fewer
  // datagrams were reordered than the distance.
  EXPECT_GE(overtaken + static_cast<std::uint64_t>(options.ReorderDistance), counts.Reordered);
}

// The last argument turns the case name into the test's suffix, as in FaultsFollowTheirRates/Loss,
// so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Rates, LossyUdpRelayRateTest,
                         ::testing::Values(RateCase{"None", 0, 0, 0}, RateCase{"Loss", 0.1, 0, 0},
                                           RateCase{"Duplication", 0, 0.1, 0}, RateCase{"Reorder", 0, 0, 0.1},
                                           RateCase{"All", 0.05, 0.05, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LossyUdpRelayTest, SameSeedSameFate) {
  // Sockets and relay are new in each run, so the ports differ and only the seed ties two runs
  // together; the sequence numbers as received are what is compared.
  auto run = [](std::uint64_t seed) {
    UdpPeer client, server;
    LossyUdpRelay::Options options = OptionsFor(server);
    options.LossRate = 0.2;
    options.DuplicationRate = 0.2;
    options.Seed = seed;
    LossyUdpRelay relay(options);
    return SendThrough(relay, client, server, 500);
  };
  std::vector<std::uint32_t> first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
}

TEST(LossyUdpRelayTest, DelaysEachDirection) {
  UdpPeer client, server;
  LossyUdpRelay::Options options = OptionsFor(server);
  options.Delay = 50ms;
  LossyUdpRelay relay(options);

  auto start = std::chrono::steady_clock::now();
  client.SendSequence(1, relay.ClientFacingEndPoint());
  auto there = server.Receive(10'000ms);
  ASSERT_TRUE(there.has_value());
  server.SendSequence(2, there->from);
  auto back = client.Receive(10'000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(UdpPeer::SequenceOf(*back), 2u);
  // Two legs of 50ms give the lower bound of 100ms. There is no upper bound, since a loaded
  // machine may take any time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(LossyUdpRelayTest, RebindMovesTheClientFacingPortAndKeepsTheOldOneForwarding) {
  UdpPeer client, server;
  LossyUdpRelay relay(OptionsFor(server));
  const udp::endpoint first_port = relay.ClientFacingEndPoint();

  // The options name only the server, so this first exchange is what brings the client to the
  // relay's notice before the port moves.
  client.SendSequence(1, first_port);
  auto there = server.Receive(10'000ms);
  ASSERT_TRUE(there.has_value());
  server.SendSequence(2, there->from);
  auto back = client.Receive(10'000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->from, first_port);
  EXPECT_EQ(relay.GetCounts().ClientOnCurrentPort, 1u);

  const udp::endpoint second_port = relay.Rebind();
  EXPECT_NE(second_port.port(), first_port.port());
  EXPECT_EQ(relay.ClientFacingEndPoint(), second_port);
  EXPECT_EQ(relay.GetCounts().Rebinds, 1u);
  // Falls from 1 to 0, because the client has not yet sent anything to the new port.
  EXPECT_EQ(relay.GetCounts().ClientOnCurrentPort, 0u);

  // The server's answers now come from the new port.
  server.SendSequence(3, there->from);
  back = client.Receive(10'000ms);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(UdpPeer::SequenceOf(*back), 3u);
  EXPECT_EQ(back->from, second_port);

  // The old port still forwards; only the new one counts as current.
  client.SendSequence(4, first_port);
  auto late = server.Receive(10'000ms);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(UdpPeer::SequenceOf(*late), 4u);
  EXPECT_EQ(relay.GetCounts().ClientOnCurrentPort, 0u);
  // Datagram 4 went through the old port and left the count at 0; this one uses the new port and
  // raises it to 1.
  client.SendSequence(5, second_port);
  auto moved = server.Receive(10'000ms);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(UdpPeer::SequenceOf(*moved), 5u);
  EXPECT_EQ(moved->from, relay.ServerFacingEndPoint());
  EXPECT_EQ(relay.GetCounts().ClientOnCurrentPort, 1u);

  EXPECT_NE(relay.Rebind().port(), second_port.port());
  EXPECT_EQ(relay.GetCounts().Rebinds, 2u);
}

TEST(LossyUdpRelayTest, DropsDatagramsFromStrangers) {
  UdpPeer client, server, stranger;
  LossyUdpRelay relay(OptionsFor(server));
  client.SendSequence(1, relay.ClientFacingEndPoint());
  // Waits until the client's datagram has passed through, so that the client is known before the
  // stranger sends.
  ASSERT_TRUE(server.Receive(10'000ms).has_value());
  stranger.SendSequence(2, relay.ClientFacingEndPoint());
  // The stranger tries the server's side as well, where only the configured server is expected;
  // Foreign counts both attempts.
  stranger.SendSequence(3, relay.ServerFacingEndPoint());
  ASSERT_TRUE(Eventually([&] { return relay.GetCounts().Foreign == 2; }));
  client.SendSequence(4, relay.ClientFacingEndPoint());
  auto next = server.Receive(10'000ms);
  ASSERT_TRUE(next.has_value());
  // A forwarded datagram 2 would have been queued ahead of this one, so reading 4 next shows that
  // it was dropped.
  EXPECT_EQ(UdpPeer::SequenceOf(*next), 4u);
  EXPECT_FALSE(stranger.Receive(0ms).has_value());
}

TEST(LossyUdpRelayTest, StopsByItselfAfterItsLifetime) {
  UdpPeer client, server;
  LossyUdpRelay::Options options = OptionsFor(server);
  options.Lifetime = 200ms;
  LossyUdpRelay relay(options);
  ASSERT_TRUE(relay.WaitUntilStopped(20s));
  EXPECT_EQ(relay.Reason(), LossyUdpRelay::StopReason::TimeLimit);
  EXPECT_THROW(relay.Rebind(), InvalidOperationError);
  // The endpoint can still be asked for after the stop, and sending to it succeeds locally because
  // UDP does not wait for a receiver; only the server's silence shows that forwarding has ended.
  client.SendSequence(2, relay.ClientFacingEndPoint());
  EXPECT_FALSE(server.Receive(100ms).has_value());
}

TEST(LossyUdpRelayTest, StopsByItselfAfterItsDatagramLimit) {
  UdpPeer client, server;
  LossyUdpRelay::Options options = OptionsFor(server);
  options.MaxDatagrams = 10;
  LossyUdpRelay relay(options);
  for (std::uint32_t i = 0; i < 15; ++i) client.SendSequence(i, relay.ClientFacingEndPoint());
  ASSERT_TRUE(relay.WaitUntilStopped(20s));
  EXPECT_EQ(relay.Reason(), LossyUdpRelay::StopReason::DatagramLimit);
  EXPECT_EQ(relay.GetCounts().ClientToServer.Received, 10u);
  // Reaching the limit does not discard what was accepted: numbers 0 to 9 still arrive in order,
  // and 10 to 14 never do.
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto d = server.Receive(10'000ms);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(UdpPeer::SequenceOf(*d), i);
  }
  EXPECT_FALSE(server.Receive(100ms).has_value());
}

TEST(LossyUdpRelayTest, StopIsIdempotentAndBoundsWhatWaits) {
  UdpPeer client, server;
  LossyUdpRelay::Options options = OptionsFor(server);
  // Far longer than the steps below should take, so nothing leaves the queue: of 8 datagrams 5
  // wait and 3 overflow, and Stop then discards the 5 without sending any.
  options.Delay = 10s;
  options.MaxQueued = 5;
  LossyUdpRelay relay(options);
  for (std::uint32_t i = 0; i < 8; ++i) client.SendSequence(i, relay.ClientFacingEndPoint());
  ASSERT_TRUE(Eventually([&] { return relay.GetCounts().ClientToServer.Received == 8; }));
  EXPECT_EQ(relay.GetCounts().ClientToServer.Overflowed, 3u);
  relay.Stop();
  relay.Stop();
  ASSERT_TRUE(relay.WaitUntilStopped(20s));
  EXPECT_EQ(relay.Reason(), LossyUdpRelay::StopReason::Stopped);
  EXPECT_EQ(relay.GetCounts().Discarded, 5u);
  EXPECT_EQ(relay.GetCounts().ClientToServer.Sent, 0u);
}

TEST(LossyUdpRelayTest, RefusesBadOptions) {
  UdpPeer server;
  // Each case spoils one field of otherwise valid options, and param is the name the resulting
  // ArgumentError must carry.
  struct Case {
    const char* param;
    std::function<void(LossyUdpRelay::Options&)> change;
  };
  // NaN has its own row because it compares false with both ends of a range, so a test for "below
  // 0 or above 1" alone would accept it.
  const Case cases[] = {
      {"LossRate", [](auto& o) { o.LossRate = -0.1; }},
      {"DuplicationRate", [](auto& o) { o.DuplicationRate = 1.5; }},
      {"ReorderRate", [](auto& o) { o.ReorderRate = std::nan(""); }},
      {"Server", [](auto& o) { o.Server.port(0); }},
      {"Delay", [](auto& o) { o.Delay = -1ms; }},
      {"ReorderDistance", [](auto& o) { o.ReorderDistance = 0; }},
      {"Lifetime", [](auto& o) { o.Lifetime = 0s; }},
      {"MaxDatagrams", [](auto& o) { o.MaxDatagrams = 0; }},
  };
  for (const Case& c : cases) {
    LossyUdpRelay::Options options = OptionsFor(server);
    c.change(options);
    try {
      LossyUdpRelay relay(options);
      ADD_FAILURE() << c.param << " was accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), c.param);
    }
  }
}

}  // namespace
}  // namespace morvane::test
