/*
 * Drives a gateway device that takes IP packets from tunnel peers, carries their UDP, TCP and ping
 * traffic to LAN hosts through ordinary sockets, and builds the packets that go back. The LAN, the
 * pinger, the clock and the executor are test doubles, so a test writes a packet, inspects what
 * reached the LAN end, lets the host answer and reads the reply. Time moves only when a test
 * advances it. Conditions are checked once the executor has run out of work, and each device must
 * be disposed before the doubles it uses are destroyed.
 */
#include "client/devices/proxy_gateway_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "runtime/one_shot.h"
#include "testing/devices/fake_machine_info.h"
#include "testing/devices/memory_proxy_lan.h"
#include "testing/manual_timer_source.h"
#include "testing/packet_forge.h"
#include "testing/test_executor.h"

namespace morvane::client::proxy_gateway_device_test {
namespace {

using namespace std::chrono_literals;
using test::MemoryLanEnd;
using test::PacketForge;

constexpr const char* kPeer = "10.8.0.2";
constexpr const char* kOtherPeer = "10.8.0.3";
constexpr const char* kHost = "192.168.1.20";
constexpr std::uint32_t kIsn = 0xFFFFFFF0u;  // near the wrap on purpose

Ipv4Address A(const char* dotted) { return Ipv4Address(PacketForge::Address(dotted)); }

// An empty interface name leaves the choice of route to the system. The client entry "*" admits
// every peer, while an address admits that peer alone.
policy::GatewayNetwork Network(std::string subnet, std::string interface_name, std::vector<std::string> allowed) {
  policy::GatewayNetwork network;
  network.Subnet = std::move(subnet);
  network.Interface = std::move(interface_name);
  std::vector<std::optional<std::string>> list(allowed.begin(), allowed.end());
  network.AllowedClients = std::move(list);
  return network;
}

policy::NetworkPolicy Policy(std::vector<policy::GatewayNetwork> networks) {
  policy::NetworkPolicy policy;
  policy.NetworkMode = "proxy";
  policy.GatewayMode = "nat";  // "local" exposes nothing
  // Reached through the arrow, so this relies on a newly made policy already holding a network
  // list.
  for (auto& network : networks) policy.GatewayNetworks->push_back(std::move(network));
  return policy;
}

policy::NetworkPolicy DefaultPolicy() {
  // Each network serves one situation: open, bound to lan0, an interface that does not exist, one
  // without IPv4, and one closed to kPeer. The last three cover loopback, unspecified and
  // multicast addresses, so that refusing those cannot be put down to having no matching network.
  return Policy({Network("192.168.1.0/24", "", {"*"}), Network("192.168.2.0/24", "lan0", {"*"}),
                 Network("192.168.3.0/24", "missing0", {"*"}), Network("192.168.4.0/24", "noaddr0", {"*"}),
                 Network("192.168.5.0/24", "", {kOtherPeer}), Network("127.0.0.0/8", "", {"*"}),
                 Network("0.0.0.0/1", "", {"*"}), Network("224.0.0.0/4", "", {"*"})});
}

// Marks `done` as soon as the device's disposal has ended.
asio::awaitable<void> DisposeThenMark(std::shared_ptr<ProxyGatewayDevice> device, std::atomic<bool>& done) {
  // The device is held by value, which keeps it alive across the wait. The flag is held by
  // reference and must outlive this coroutine.
  co_await device->DisposeAsync();
  done.store(true);
}

class ProxyGatewayDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::NetworkInterface lan0;
    lan0.name = "lan0";
    lan0.id = "7";
    // The IPv6 address comes first and two IPv4 addresses follow, so a test can tell that the
    // first IPv4 one is chosen and not simply the first entry.
    lan0.unicast_addresses.push_back({asio::ip::make_address("fe80::1"), 64});
    lan0.unicast_addresses.push_back({asio::ip::make_address("192.168.2.1"), 24});
    lan0.unicast_addresses.push_back({asio::ip::make_address("192.168.2.9"), 24});
    platform::NetworkInterface noaddr0;
    noaddr0.name = "noaddr0";
    noaddr0.id = "8";
    noaddr0.unicast_addresses.push_back({asio::ip::make_address("fe80::2"), 64});
    machine_.interfaces = {lan0, noaddr0};
    Start(DefaultPolicy());
  }

  void TearDown() override {
    if (device_ == nullptr) return;
    // Disposal comes first, because the tasks that still hold the device end only once it has told
    // them to stop.
    Run(device_->DisposeAsync());
    // Packet tasks and flow pumps hold the device until they have left the
    // fixture's timers, LAN and pinger, which die with the test.
    EXPECT_TRUE(Settled([&] { return device_.use_count() == 1; }));
    device_.reset();
  }

  void Start(policy::NetworkPolicy policy) {
    ProxyGatewayEnvironment environment;
    environment.timers = &timers_;
    environment.machine = &machine_;
    environment.lan = &lan_;
    environment.pinger = &pinger_;
    environment.executor = executor_.Executor();
    // Fills the buffer with the bytes of kIsn, highest first and repeated, so the first four read
    // FF FF FF F0. This makes the device's initial TCP sequence number predictable.
    environment.fill_random = [](MutableByteSpan out) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(kIsn >> (8 * (3 - i % 4)));
    };
    device_ = ProxyGatewayDevice::Create(std::move(policy), environment);
    // The sweep is asleep once its first delay has started.
    ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= 1; }));
  }

  // Runs `work` on the device's executor until it ends.
  template <typename T>
  T Run(asio::awaitable<T> work, std::chrono::nanoseconds limit = 30s) {
    return executor_.Run(std::move(work), limit);
  }
  // Runs the device until nothing is left for it to do now, then answers
  // `condition`.
  template <typename F>
  bool Settled(F condition) {
    // All ready work is finished before the condition is looked at, so it is evaluated once and
    // needs no polling.
    executor_.RunUntilIdle();
    return condition();
  }
  // Moves the clock, running what each deadline on the way wakes.
  void Advance(std::chrono::nanoseconds step) { executor_.Advance(timers_, step); }

  template <typename T>
  T Take(runtime::AsyncQueue<T>& queue) {
    runtime::CancellationSource limit;
    // An item that does not arrive cancels the read after 20 seconds, before the 30-second limit
    // of Run is reached.
    limit.CancelAfter(20s);
    return Run(queue.ReadAsync(limit.Token()));
  }

  void Write(const Bytes& packet) { Run(device_->WriteAsync(packet, {})); }

  Bytes Read() {
    // Larger than the 65535 bytes an IPv4 packet can have, so the buffer is big enough for
    // whatever the device emits.
    Bytes buffer(70000);
    runtime::CancellationSource limit;
    limit.CancelAfter(20s);
    const int n = Run(device_->ReadAsync(buffer, limit.Token()));
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  static Bytes Udp(const char* source, std::uint16_t source_port, const char* destination, std::uint16_t port,
                   Bytes payload) {
    return PacketForge::Ipv4(source, destination).Udp(source_port, port).Payload(std::move(payload)).Build();
  }
  static Bytes Syn(const char* destination, std::uint16_t port, std::uint32_t sequence = 5000) {
    // The source port is fixed at 40000, so the destination and its port are what set one test
    // connection apart from another.
    return PacketForge::Ipv4(kPeer, destination).Tcp(40000, port).TcpFlags(0x02).Sequence(sequence).Build();
  }

  // A UDP flow from the peer's port that has connected, with its LAN end.
  std::shared_ptr<MemoryLanEnd> OpenUdp(std::uint16_t peer_port, const char* peer = kPeer) {
    Write(Udp(peer, peer_port, kHost, 53, {1}));
    // Waits for the connection and then takes the first datagram off the queue, so the caller
    // starts with an empty one.
    auto end = Take(lan_.Connections());
    EXPECT_EQ(Take(end->Sent()), Bytes{1});
    return end;
  }

  // First, so that it goes last: what the others leave queued on it is
  // dropped after they are gone.
  test::TestExecutor executor_;
  test::ManualTimerSource timers_;
  test::FakeMachineInfo machine_;
  test::MemoryProxyLan lan_;
  // Built from timers_, which therefore has to be declared before it.
  test::MemoryPinger pinger_{timers_};
  std::shared_ptr<ProxyGatewayDevice> device_;
};

// Every refused packet: no LAN socket, no flow, no ping, nothing for the
// tunnel, and its processing slot back at once.
TEST_F(ProxyGatewayDeviceTest, RefusedPacketsLeaveNoTrace) {
  // Returns the unfinished builder, so a case can still change the flags or add fragment fields
  // before building.
  const auto tcp = [](const char* destination) {
    return PacketForge::Ipv4(kPeer, destination).Tcp(40000, 80).TcpFlags(0x02);
  };
  const auto udp = [](const char* destination) {
    return PacketForge::Ipv4(kPeer, destination).Udp(40000, 53).PayloadSize(10);
  };
  // Changes the bytes after the packet is built, so its checksums still describe the old contents
  // unless the change repairs them.
  const auto with = [](Bytes packet, const std::function<void(Bytes&)>& change) {
    change(packet);
    return packet;
  };
  const auto reheader = [](Bytes& packet) {  // keeps the header checksum right after a change
    // The checksum field counts as zero while the sum is taken, so it has to be cleared first.
    packet[10] = packet[11] = 0;
    WriteU16BE(packet.data() + 10, ProxyGatewayDevice::Checksum(ByteSpan(packet).first(20)));
  };
  // The cases with a wrong total length or a cut transport header repair the header checksum, so
  // it cannot be the reason for the refusal. The one with a wrong UDP length sends no UDP checksum
  // for the same reason. Cutting to 35 bytes leaves 15 of the 20 TCP header bytes, and cutting to
  // 26 leaves 6 of the 8 UDP ones.
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"outside every network", udp("192.168.9.9").Build()},
      {"loopback", udp("127.0.0.1").Build()},
      {"unspecified", udp("0.0.0.0").Build()},
      {"multicast", udp("224.0.0.1").Build()},
      {"peer not allowed", PacketForge::Ipv4(kPeer, "192.168.5.5").Udp(40000, 53).PayloadSize(4).Build()},
      {"more fragments", udp(kHost).MoreFragments().Build()},
      {"fragment offset", udp(kHost).FragmentOffset(3).Build()},
      {"bad header checksum", with(udp(kHost).Build(), [](Bytes& p) { p[10] ^= 0x01; })},
      {"bad TCP checksum", with(tcp(kHost).Build(), [](Bytes& p) { p[20 + 16] ^= 0x40; })},
      {"bad UDP checksum", with(udp(kHost).Build(), [](Bytes& p) { p[20 + 6] ^= 0x40; })},
      {"total length above the packet", with(udp(kHost).Build(), [&](Bytes& p) { p[3] += 1, reheader(p); })},
      {"total length below the packet", with(udp(kHost).Build(), [&](Bytes& p) { p.push_back(0); })},
      {"UDP length field disagrees",
       with(PacketForge::Ipv4(kPeer, kHost).Udp(40000, 53).NoUdpChecksum().PayloadSize(10).Build(),
            [](Bytes& p) { p[20 + 5] -= 1; })},
      {"UDP destination port 0", PacketForge::Ipv4(kPeer, kHost).Udp(40000, 0).PayloadSize(4).Build()},
      {"TCP destination port 0", PacketForge::Ipv4(kPeer, kHost).Tcp(40000, 0).TcpFlags(0x02).Build()},
      {"TCP ACK without a flow", PacketForge::Ipv4(kPeer, kHost).Tcp(40000, 80).TcpFlags(0x10).Build()},
      {"TCP SYN+ACK without a flow", tcp(kHost).TcpFlags(0x12).Build()},
      {"TCP SYN+RST without a flow", tcp(kHost).TcpFlags(0x06).Build()},
      {"TCP SYN+FIN without a flow", tcp(kHost).TcpFlags(0x03).Build()},
      {"TCP data offset below 5", with(tcp(kHost).Build(), [](Bytes& p) { p[20 + 12] = 0x40; })},
      {"TCP header shorter than 20",
       with(tcp(kHost).Build(), [&](Bytes& p) { p.resize(35), WriteU16BE(p.data() + 2, 35), reheader(p); })},
      {"UDP header cut",
       with(udp(kHost).Build(), [&](Bytes& p) { p.resize(26), WriteU16BE(p.data() + 2, 26), reheader(p); })},
      {"IPv6", PacketForge::Ipv6("fd00::2", "fd00::1").Udp(40000, 53).PayloadSize(4).Build()},
      {"header length below 20", with(udp(kHost).Build(), [&](Bytes& p) { p[0] = 0x44; })},
      {"shorter than a header", Bytes(19, 0x45)},
      {"other protocol", PacketForge::Ipv4(kPeer, kHost).Protocol(47).PayloadSize(8).Build()},
      {"ICMP echo with a bad checksum",
       with(PacketForge::Ipv4(kPeer, kHost).Icmp(8, 0, 1, 1).PayloadSize(8).Build(), [](Bytes& p) { p[20 + 9] ^= 1; })},
      {"ICMP echo reply", PacketForge::Ipv4(kPeer, kHost).Icmp(0, 0, 1, 1).PayloadSize(8).Build()},
      {"ICMP echo with code 1", PacketForge::Ipv4(kPeer, kHost).Icmp(8, 1, 1, 1).PayloadSize(8).Build()},
      {"ICMP shorter than its header",
       with(PacketForge::Ipv4(kPeer, kHost).Protocol(1).PayloadSize(4).Build(), [](Bytes&) {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.packet);
    // One device serves all the cases, so a trace left by any of them would also make the cases
    // after it fail.
    EXPECT_EQ(device_->FlowCount(), 0u);
    EXPECT_EQ(lan_.SocketsCreated(), 0u);
    EXPECT_EQ(device_->OutboundCount(), 0u);
    EXPECT_EQ(pinger_.Requests().Count(), 0u);
    EXPECT_EQ(device_->FreeSlots(), ProxyGatewayDevice::kProcessingSlots);
  }
  // The builders above make packets the device takes once left unbroken.
  Write(udp(kHost).Build());
  Write(tcp(kHost).Build());
  Write(PacketForge::Ipv4(kPeer, kHost).Icmp(8, 0, 1, 1).PayloadSize(8).Build());
  // The attempts are queued in the order of the writes, so UDP, protocol 17, comes before TCP,
  // protocol 6.
  EXPECT_EQ(Take(lan_.ConnectAttempts())->Protocol(), 17);
  EXPECT_EQ(Take(lan_.ConnectAttempts())->Protocol(), 6);
  EXPECT_EQ(Take(pinger_.Requests()).destination, A(kHost));
}

TEST_F(ProxyGatewayDeviceTest, AcceptsDontFragmentAndUdpWithoutChecksum) {
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"Don't Fragment", PacketForge::Ipv4(kPeer, kHost).DontFragment().Udp(40001, 53).Payload({7, 8}).Build()},
      {"checksum 0", PacketForge::Ipv4(kPeer, kHost).Udp(40002, 53).NoUdpChecksum().Payload({7, 8}).Build()},
      {"odd length", PacketForge::Ipv4(kPeer, kHost).Udp(40003, 53).Payload({7, 8, 9}).Build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.packet);
    auto end = Take(lan_.Connections());
    EXPECT_EQ(end->RemoteAddress(), A(kHost));
    EXPECT_EQ(end->RemotePort(), 53);
    EXPECT_FALSE(end->Bound().has_value());  // no interface named: the system routes
    const Bytes sent = Take(end->Sent());
    // The payload starts at byte 28, after 20 bytes of IP header and 8 of UDP header. No header
    // bytes may reach the LAN socket.
    EXPECT_EQ(sent, Bytes(c.packet.begin() + 28, c.packet.end()));
  }
  // The three source ports differ, so each datagram opened a flow of its own.
  EXPECT_EQ(device_->FlowCount(), 3u);
}

TEST_F(ProxyGatewayDeviceTest, UdpRoundTripCarriesPortsAndNoChecksum) {
  auto end = OpenUdp(40000);
  end->Deliver({'p', 'o', 'n', 'g', '!'});
  const Bytes reply = Read();
  EXPECT_EQ(test::ChecksumErrors(reply), "");
  ASSERT_EQ(reply.size(), 20u + 8 + 5);
  EXPECT_EQ(reply[0], 0x45);
  // 0x4000 is the Don't Fragment flag with a fragment offset of 0.
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 6), 0x4000);
  EXPECT_EQ(reply[8], 64);
  EXPECT_EQ(reply[9], 17);
  // The reply carries the LAN host's address and port as its source, so the peer can match it to
  // the datagram it sent.
  EXPECT_EQ(ProxyGatewayDevice::U32(reply, 12), A(kHost).Value());
  EXPECT_EQ(ProxyGatewayDevice::U32(reply, 16), A(kPeer).Value());
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 20), 53);
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 22), 40000);
  // The UDP length counts its own 8-byte header as well as the 5 payload bytes.
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 24), 13);
  // Over IPv4 a zero means that no checksum was computed, which is why ChecksumErrors accepted the
  // packet above.
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 26), 0);
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), (Bytes{'p', 'o', 'n', 'g', '!'}));

  // The same flow carries the next datagram.
  Write(Udp(kPeer, 40000, kHost, 53, {2, 3}));
  EXPECT_EQ(Take(end->Sent()), (Bytes{2, 3}));
  EXPECT_EQ(lan_.SocketsCreated(), 1u);
}

// Datagrams that arrive while their flow is still connecting go through that
// flow, in the order they came.
TEST_F(ProxyGatewayDeviceTest, DatagramsDuringTheOpeningKeepTheirOrder) {
  // Holding has to start before the first write, or the flow could connect before the other
  // datagrams arrive.
  lan_.HoldAll();
  // Each payload is its own index, so a lost, doubled or misplaced datagram shows up at the exact
  // position.
  for (std::uint8_t i = 0; i < 40; ++i) Write(Udp(kPeer, 40000, kHost, 53, {i}));
  Take(lan_.ConnectAttempts());
  lan_.ReleaseAll();
  auto end = Take(lan_.Connections());
  for (std::uint8_t i = 0; i < 40; ++i) EXPECT_EQ(Take(end->Sent()), Bytes{i});
  EXPECT_EQ(lan_.SocketsCreated(), 1u);
  // The waiting datagrams must have given back every processing slot by the time the queue has
  // drained.
  EXPECT_TRUE(Settled([&] { return device_->FreeSlots() == ProxyGatewayDevice::kProcessingSlots; }));
}

TEST_F(ProxyGatewayDeviceTest, NamedInterfaceBindsItsFirstIpv4Address) {
  Write(Udp(kPeer, 40000, "192.168.2.30", 53, {1}));
  auto end = Take(lan_.Connections());
  ASSERT_TRUE(end->Bound().has_value());
  EXPECT_EQ(*end->Bound(), A("192.168.2.1"));
}

// An interface that is missing or has no IPv4 address ends the opening
// before the flow exists: no connection and no reset.
TEST_F(ProxyGatewayDeviceTest, UnusableInterfaceGivesNoConnectionAndNoReset) {
  const struct {
    const char* name;
    const char* host;
    std::uint8_t protocol;
  } cases[] = {{"missing, TCP", "192.168.3.3", 6},
               {"missing, UDP", "192.168.3.3", 17},
               {"no IPv4 address, TCP", "192.168.4.4", 6},
               {"no IPv4 address, UDP", "192.168.4.4", 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first packet of either protocol is enough to make the device open a flow and look up the
    // interface.
    Write(c.protocol == 6 ? Syn(c.host, 80) : Udp(kPeer, 40000, c.host, 53, {1}));
    EXPECT_TRUE(Settled([&] { return device_->FlowCount() == 0; }));
    EXPECT_TRUE(Settled([&] { return device_->FreeSlots() == ProxyGatewayDevice::kProcessingSlots; }));
    EXPECT_EQ(lan_.ConnectsStarted(), 0u);
    // Unlike a connect that fails, this sends nothing back, not even for a SYN.
    EXPECT_EQ(device_->OutboundCount(), 0u);
  }
}

// A SYN to a port that refuses, or that does not answer within the connect
// time-out, is answered with RST+ACK: the flow's send sequence, ack = SYN+1.
TEST_F(ProxyGatewayDeviceTest, FailedConnectAnswersWithResetAndAck) {
  lan_.Refuse(A(kHost), 81);
  // A held connect neither succeeds nor fails, so nothing but the device's own time-out can end
  // it.
  lan_.Hold(A(kHost), 82);
  const struct {
    const char* name;
    std::uint16_t port;
    std::uint32_t sequence;
  } cases[] = {{"refused", 81, 5000}, {"no answer", 82, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(Syn(kHost, c.port, c.sequence));
    Take(lan_.ConnectAttempts());
    if (c.port == 82) {
      // Stops one millisecond short of the 5-second limit to show that the reset does not come
      // early.
      Advance(4999ms);
      EXPECT_EQ(device_->OutboundCount(), 0u);
      Advance(1ms);
    }
    const Bytes reset = Read();
    EXPECT_EQ(test::ChecksumErrors(reset), "");
    // An IP header and a TCP header of 20 bytes each, with no options and no payload.
    ASSERT_EQ(reset.size(), 40u);
    EXPECT_EQ(ProxyGatewayDevice::U32(reset, 12), A(kHost).Value());
    EXPECT_EQ(ProxyGatewayDevice::U32(reset, 16), A(kPeer).Value());
    EXPECT_EQ(ProxyGatewayDevice::U16(reset, 20), c.port);
    EXPECT_EQ(ProxyGatewayDevice::U16(reset, 22), 40000);
    EXPECT_EQ(ProxyGatewayDevice::U32(reset, 24), kIsn);
    // A SYN takes up one sequence number, so 5000 is answered with 5001, and 0xFFFFFFFF wraps
    // around to 0.
    EXPECT_EQ(ProxyGatewayDevice::U32(reset, 28), c.sequence + 1);
    // Byte 33 is the TCP flags byte, and 0x14 is RST, 0x04, together with ACK, 0x10.
    EXPECT_EQ(reset[33], 0x14);
    EXPECT_TRUE(Settled([&] { return device_->FlowCount() == 0; }));
  }
}

// A TCP segment of the peer's connection from port 40000 to kHost:80.
Bytes PeerTcp(std::uint8_t flags, std::uint32_t sequence, std::uint32_t ack, Bytes payload = {}) {
  return PacketForge::Ipv4(kPeer, kHost)
      .Tcp(40000, 80)
      .TcpFlags(flags)
      .Sequence(sequence)
      .Acknowledgement(ack)
      .Payload(std::move(payload))
      .Build();
}

// What the device sent the peer, as the peer reads it.
struct SeenSegment {
  std::uint8_t flags = 0;
  std::uint32_t sequence = 0;
  std::uint32_t ack = 0;
  Bytes payload;
};

SeenSegment Parse(const Bytes& packet) {
  EXPECT_EQ(test::ChecksumErrors(packet), "");
  EXPECT_EQ(ProxyGatewayDevice::U32(packet, 12), A(kHost).Value());
  EXPECT_EQ(ProxyGatewayDevice::U32(packet, 16), A(kPeer).Value());
  // The ports are fixed to the connection that PeerTcp builds, so segments of other connections
  // fail here.
  EXPECT_EQ(ProxyGatewayDevice::U16(packet, 20), 80);
  EXPECT_EQ(ProxyGatewayDevice::U16(packet, 22), 40000);
  // The upper four bits of byte 32 give the TCP header length in words. A value of 5 means 20
  // bytes, which puts the payload at byte 40, and a larger one steps over the options.
  const std::size_t data_offset = 20 + static_cast<std::size_t>(packet[32] >> 4) * 4;
  return SeenSegment{packet[33], ProxyGatewayDevice::U32(packet, 24), ProxyGatewayDevice::U32(packet, 28),
                     Bytes(packet.begin() + static_cast<std::ptrdiff_t>(data_offset), packet.end())};
}

constexpr std::uint32_t kPeerIsn = 0xFFFFFFFEu;  // the peer's numbers wrap too

TEST_F(ProxyGatewayDeviceTest, TcpFlowCarriesBytesBothWaysAndClosesWithFin) {
  // The SYN uses up one number, so the peer's first data byte has the number 0xFFFFFFFF and the
  // following ones wrap to 0.
  const std::uint32_t peer = kPeerIsn + 1;
  Write(Syn(kHost, 80, kPeerIsn));
  auto end = Take(lan_.Connections());
  const SeenSegment syn_ack = Parse(Read());
  EXPECT_EQ(syn_ack.flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(syn_ack.sequence, kIsn);
  EXPECT_EQ(syn_ack.ack, peer);
  EXPECT_TRUE(end->NoDelay());
  // Acknowledges the device's SYN, which also took one number, and so completes the handshake.
  Write(PeerTcp(kTcpAck, peer, kIsn + 1));

  // Peer to LAN host: the bytes arrive, the device acknowledges them.
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  Write(PeerTcp(kTcpPsh | kTcpAck, peer, kIsn + 1, hello));
  EXPECT_EQ(Take(end->Sent()), hello);
  const SeenSegment acked = Parse(Read());
  EXPECT_EQ(acked.flags, kTcpAck);
  // Five bytes from 0xFFFFFFFF on lead to 4, so this acknowledgement has crossed the wrap.
  EXPECT_EQ(acked.ack, peer + 5);
  // A bare acknowledgement takes up no sequence number, so the data segment that follows starts at
  // the same value.
  EXPECT_EQ(acked.sequence, kIsn + 1);

  // LAN host to peer: a data segment, which the peer acknowledges.
  const Bytes world{'w', 'o', 'r', 'l', 'd', '!'};
  end->Deliver(world);
  const SeenSegment data = Parse(Read());
  EXPECT_EQ(data.flags, kTcpPsh | kTcpAck);
  EXPECT_EQ(data.sequence, kIsn + 1);
  EXPECT_EQ(data.ack, peer + 5);
  EXPECT_EQ(data.payload, world);
  // The six bytes began at kIsn + 1, so kIsn + 7 is the next number the peer expects.
  Write(PeerTcp(kTcpAck, peer + 5, kIsn + 7));

  // The LAN host closes: FIN+ACK after the data. The peer's FIN ends the
  // LAN host's stream.
  end->EndStream();
  const SeenSegment fin = Parse(Read());
  EXPECT_EQ(fin.flags, kTcpFin | kTcpAck);
  // The FIN comes right after the data and takes a number of its own, which the peer confirms
  // below with kIsn + 8.
  EXPECT_EQ(fin.sequence, kIsn + 7);
  EXPECT_EQ(fin.ack, peer + 5);
  // One direction is still open, so the flow has to stay until the peer has finished too.
  EXPECT_EQ(device_->FlowCount(), 1u);
  Write(PeerTcp(kTcpFin | kTcpAck, peer + 5, kIsn + 8));
  const SeenSegment last = Parse(Read());
  EXPECT_EQ(last.flags, kTcpAck);
  // The peer's FIN is counted like a byte, which takes the acknowledgement from peer + 5 to peer +
  // 6.
  EXPECT_EQ(last.ack, peer + 6);
  EXPECT_TRUE(end->IsSendShutdown());

  // The flow lingers, then goes away with its socket.
  Advance(ProxyGatewayTcpLimits::kLinger);
  EXPECT_TRUE(Settled([&] { return device_->FlowCount() == 0 && end->IsClosed(); }));
  EXPECT_EQ(device_->OutboundCount(), 0u);  // no reset after a clean close
}

// A reset from the peer closes the LAN socket and removes the flow; the
// device answers it with nothing.
TEST_F(ProxyGatewayDeviceTest, PeerResetClosesTheLanSocket) {
  const std::uint32_t peer = kPeerIsn + 1;
  Write(Syn(kHost, 80, kPeerIsn));
  auto end = Take(lan_.Connections());
  ASSERT_EQ(Parse(Read()).flags, kTcpSyn | kTcpAck);
  Write(PeerTcp(kTcpAck, peer, kIsn + 1));
  // The reset carries exactly the sequence number the device expects next from the peer.
  Write(PeerTcp(kTcpRst, peer, 0));
  EXPECT_TRUE(Settled([&] { return end->IsClosed() && device_->FlowCount() == 0; }));
  EXPECT_TRUE(Settled([&] { return device_->FreeSlots() == ProxyGatewayDevice::kProcessingSlots; }));
  EXPECT_EQ(device_->OutboundCount(), 0u);
  EXPECT_EQ(end->Sent().Count(), 0u);
}

TEST_F(ProxyGatewayDeviceTest, FlowTableHoldsAtMost256Flows) {
  std::vector<std::shared_ptr<MemoryLanEnd>> ends;
  // The flows differ in the source port alone, from 1 to 256, and that is enough to keep them
  // apart.
  for (std::uint16_t port = 1; port <= ProxyGatewayDevice::kMaxFlows; ++port) {
    Write(Udp(kPeer, port, kHost, 53, {1}));
  }
  // Taking every connection first makes sure that the table is full of open flows before another
  // one is tried.
  for (std::size_t i = 0; i < ProxyGatewayDevice::kMaxFlows; ++i) ends.push_back(Take(lan_.Connections()));
  EXPECT_EQ(device_->FlowCount(), ProxyGatewayDevice::kMaxFlows);

  Write(Udp(kPeer, 9999, kHost, 53, {1}));
  Write(Syn(kHost, 80));
  EXPECT_EQ(device_->FlowCount(), ProxyGatewayDevice::kMaxFlows);
  EXPECT_EQ(lan_.SocketsCreated(), ProxyGatewayDevice::kMaxFlows);
  EXPECT_EQ(device_->OutboundCount(), 0u);  // no reset for the refused SYN

  // Existing flows still forward.
  Write(Udp(kPeer, 7, kHost, 53, {42}));
  // (The ends connected in any order: look for the one that got a second datagram.)
  EXPECT_TRUE(Settled([&] {
    // Nothing has been taken from these queues, so each still holds its first datagram. With the
    // one just sent the total has to be 257.
    std::size_t sent = 0;
    for (auto& end : ends) sent += end->Sent().Count();
    return sent == ProxyGatewayDevice::kMaxFlows + 1;
  }));
  EXPECT_EQ(lan_.SocketsCreated(), ProxyGatewayDevice::kMaxFlows);
}

TEST_F(ProxyGatewayDeviceTest, IdleUdpFlowIsClosedAtTheSweepAfter120Seconds) {
  auto end = OpenUdp(40000);
  // 120 s of silence is not yet more than 120 s.
  for (int tick = 0; tick < 8; ++tick) {
    const auto started = timers_.DelaysStarted();
    Advance(15s);
    // A new delay means that the sweep has finished its round and sleeps again. Moving the clock
    // earlier could leave it waiting for a later deadline.
    ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= started + 1; }));
  }
  EXPECT_EQ(device_->FlowCount(), 1u);
  EXPECT_FALSE(end->IsClosed());
  const auto started = timers_.DelaysStarted();
  // The ninth step brings the silence to 135 seconds, which is over the limit, so this sweep
  // closes the flow.
  Advance(15s);
  ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= started + 1; }));
  EXPECT_EQ(device_->FlowCount(), 0u);
  EXPECT_TRUE(end->IsClosed());

  // The next datagram opens a new flow.
  auto reopened = OpenUdp(40000);
  EXPECT_NE(reopened, end);
  EXPECT_EQ(lan_.SocketsCreated(), 2u);
}

TEST_F(ProxyGatewayDeviceTest, TrafficEitherWayKeepsAUdpFlowAlive) {
  auto end = OpenUdp(40000);
  for (int tick = 0; tick < 12; ++tick) {
    // Each direction is used on every second tick, 200 seconds apart. If one of them did not count
    // as activity, the flow would be idle for more than 120 seconds and be closed.
    if (tick % 2 == 0) {
      Write(Udp(kPeer, 40000, kHost, 53, {9}));
      Take(end->Sent());
    } else {
      end->Deliver({9});
      Read();
    }
    const auto started = timers_.DelaysStarted();
    // Less than the idle limit in one step, though the twelve ticks together last 1200 seconds.
    Advance(100s);
    ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= started + 1; }));
    ASSERT_EQ(device_->FlowCount(), 1u) << "tick " << tick;
  }
}

TEST_F(ProxyGatewayDeviceTest, UpdatePolicyClosesRevokedFlowsAndRefusesTheirPackets) {
  auto revoked = OpenUdp(40000, kPeer);
  // Both flows use port 40000 to the same host and port, so the peer address is what separates
  // them.
  auto kept = OpenUdp(40000, kOtherPeer);
  device_->UpdatePolicy(Policy({Network("192.168.1.0/24", "", {kOtherPeer})}));
  // Checked without running the executor first, so the sockets have to be closed by the time
  // UpdatePolicy returns.
  EXPECT_TRUE(revoked->IsClosed());
  EXPECT_FALSE(kept->IsClosed());
  EXPECT_EQ(device_->FlowCount(), 1u);

  // The first datagram belongs to the flow just closed and the second would need a new one.
  // Neither may open a socket.
  Write(Udp(kPeer, 40000, kHost, 53, {5}));
  Write(Udp(kPeer, 40001, kHost, 53, {5}));
  EXPECT_EQ(device_->FlowCount(), 1u);
  EXPECT_EQ(lan_.SocketsCreated(), 2u);

  // A datagram already on its way back to the revoked peer is not emitted.
  kept->Deliver({1});
  const Bytes reply = Read();
  EXPECT_EQ(ProxyGatewayDevice::U32(reply, 16), A(kOtherPeer).Value());
}

TEST_F(ProxyGatewayDeviceTest, EmitChecksThePolicyAndNeverWaits) {
  // A UDP segment written by hand: source port 53, destination port 0x9C40, which is 40000, length
  // 9, checksum 0 and one payload byte.
  const Bytes udp_payload = {0, 53, 0x9C, 0x40, 0, 9, 0, 0, 1};
  // Towards a peer the network does not allow: dropped.
  device_->Emit(ProxyGatewayDevice::Ip(17, A("192.168.5.5"), A(kPeer), udp_payload));
  EXPECT_EQ(device_->OutboundCount(), 0u);
  // Nobody reads the queue here, so the last ten packets find it full and have to be dropped
  // without blocking the caller.
  for (std::size_t i = 0; i < ProxyGatewayDevice::kOutboundCapacity + 10; ++i)
    device_->Emit(ProxyGatewayDevice::Ip(17, A(kHost), A(kPeer), udp_payload));
  EXPECT_EQ(device_->OutboundCount(), ProxyGatewayDevice::kOutboundCapacity);
}

TEST_F(ProxyGatewayDeviceTest, PingIsAnsweredOnlyAfterTheHostAnswers) {
  pinger_.Answer(A(kHost));
  const Bytes data = {'a', 'b', 'c', 'd', 'e'};
  Write(PacketForge::Ipv4(kPeer, kHost).Icmp(8, 0, 0x1234, 0x0042).Payload(data).Build());
  const auto request = Take(pinger_.Requests());
  EXPECT_EQ(request.destination, A(kHost));
  EXPECT_EQ(request.data, data);
  // The device passes this limit on to the pinger, and the silent host below is given up after the
  // same time.
  EXPECT_EQ(request.timeout, 3000ms);
  const Bytes reply = Read();
  EXPECT_EQ(test::ChecksumErrors(reply), "");
  ASSERT_EQ(reply.size(), 20u + 8 + data.size());
  EXPECT_EQ(reply[9], 1);
  EXPECT_EQ(ProxyGatewayDevice::U32(reply, 12), A(kHost).Value());
  EXPECT_EQ(ProxyGatewayDevice::U32(reply, 16), A(kPeer).Value());
  EXPECT_EQ(reply[20], 0);
  EXPECT_EQ(reply[21], 0);
  // The identifier and sequence number come back unchanged, since the peer uses them to match the
  // reply to its request.
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 24), 0x1234);
  EXPECT_EQ(ProxyGatewayDevice::U16(reply, 26), 0x0042);
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), data);
  // A ping takes a processing slot but no place in the flow table.
  EXPECT_EQ(device_->FlowCount(), 0u);

  // A silent host: nothing, once the time-out has passed.
  const auto started = timers_.DelaysStarted();
  Write(PacketForge::Ipv4(kPeer, "192.168.1.99").Icmp(8, 0, 1, 1).PayloadSize(16).Build());
  Take(pinger_.Requests());
  ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= started + 1; }));  // the pinger waits for its time-out
  Advance(2999ms);
  // The one finished ping is the first, answered one. The second is still waiting a millisecond
  // before its limit.
  EXPECT_EQ(pinger_.Finished(), 1u);
  Advance(1ms);
  EXPECT_TRUE(Settled([&] { return pinger_.Finished() == 2; }));
  EXPECT_TRUE(Settled([&] { return device_->FreeSlots() == ProxyGatewayDevice::kProcessingSlots; }));
  EXPECT_EQ(device_->OutboundCount(), 0u);
}

// Packets in processing hold slots; with all 128 taken a packet is dropped at
// once instead of waiting.
TEST_F(ProxyGatewayDeviceTest, WriteDropsWhenEverySlotIsTaken) {
  const auto started = timers_.DelaysStarted();
  // The host stays silent, so every ping keeps its slot until its time-out passes.
  for (int i = 0; i < ProxyGatewayDevice::kProcessingSlots; ++i) {
    Write(PacketForge::Ipv4(kPeer, "192.168.1.99").Icmp(8, 0, 1, static_cast<std::uint16_t>(i)).Build());
  }
  // One new delay for each ping shows that all of them are waiting in the pinger before the slots
  // are counted.
  ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= started + ProxyGatewayDevice::kProcessingSlots; }));
  EXPECT_EQ(device_->FreeSlots(), 0);
  Write(Udp(kPeer, 40000, kHost, 53, {1}));
  EXPECT_EQ(device_->FlowCount(), 0u);
  EXPECT_EQ(lan_.SocketsCreated(), 0u);

  Advance(3000ms);
  EXPECT_TRUE(Settled([&] { return device_->FreeSlots() == ProxyGatewayDevice::kProcessingSlots; }));
  // Opening a flow now shows that the freed slots can be used again and that the dropped datagram
  // left nothing behind.
  OpenUdp(40000);
}

TEST_F(ProxyGatewayDeviceTest, ReadRefusesAShortBuffer) {
  // The 9-byte segment and a 20-byte header make 29 bytes, one more than the buffer below can
  // take.
  device_->Emit(ProxyGatewayDevice::Ip(17, A(kHost), A(kPeer), Bytes{0, 53, 0x9C, 0x40, 0, 9, 0, 0, 1}));
  Bytes small(28);
  try {
    Run(device_->ReadAsync(small, {}));
    ADD_FAILURE() << "a 28-byte buffer took a 29-byte packet";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.ParamName(), "buffer");
  }
}

TEST_F(ProxyGatewayDeviceTest, DisposeClosesFlowsAndCanRunAgain) {
  auto first = OpenUdp(40000);
  auto second = OpenUdp(40001);
  lan_.Hold(A(kHost), 90);
  Write(Syn(kHost, 90));
  // Two of these attempts belong to the open UDP flows. Taking the third makes sure that the held
  // SYN is in the middle of its connect when disposal starts.
  Take(lan_.ConnectAttempts());
  Take(lan_.ConnectAttempts());
  Take(lan_.ConnectAttempts());

  Run(device_->DisposeAsync());
  EXPECT_TRUE(first->IsClosed());
  EXPECT_TRUE(second->IsClosed());
  EXPECT_EQ(device_->FlowCount(), 0u);
  // A second disposal must end normally, as TearDown disposes the device once more.
  Run(device_->DisposeAsync());

  // Nothing is taken or emitted afterwards, and reads end.
  Write(Udp(kPeer, 40002, kHost, 53, {1}));
  // The three sockets are those of the two UDP flows and the held TCP connect, so the late
  // datagram created none.
  EXPECT_EQ(lan_.SocketsCreated(), 3u);
  EXPECT_TRUE(Settled([&] { return device_->FreeSlots() == ProxyGatewayDevice::kProcessingSlots; }));
  EXPECT_EQ(device_->OutboundCount(), 0u);  // the held SYN's reset was not emitted
  Bytes buffer(100);
  EXPECT_THROW(Run(device_->ReadAsync(buffer, {})), ObjectDisposedError);
}

// A pinger that, once cancelled, returns only when the test lets it: a task
// still inside it after the device's disposal would be caught here.
class LingeringPinger final : public IProxyPinger {
 public:
  asio::awaitable<bool> PingAsync(Ipv4Address, ByteSpan, std::chrono::milliseconds,
                                  runtime::CancellationToken token) override {
    entered_.store(true);
    try {
      // This event is not completed anywhere in the class, so the wait ends when the token is
      // cancelled.
      co_await never_.WaitAsync(token);
    } catch (const OperationCanceledError&) {
    }
    cancelled_.store(true);
    // Takes no token, so cancellation cannot end this wait and the test decides when the ping
    // returns.
    co_await release_.WaitAsync();
    // Read just before returning. A true value would mean that disposal had ended while this task
    // was still inside the pinger.
    disposed_when_returning_.store(dispose_done.load());
    returned_.store(true);
    co_return false;
  }
  void Release() { release_.TrySetResult(); }
  bool Entered() const { return entered_.load(); }
  bool Cancelled() const { return cancelled_.load(); }
  bool Returned() const { return returned_.load(); }
  bool DisposedWhenReturning() const { return disposed_when_returning_.load(); }

  // Public because the test hands it to DisposeThenMark, which sets it when the disposal has
  // ended.
  std::atomic<bool> dispose_done{false};

 private:
  runtime::OneShot<void> never_;
  runtime::OneShot<void> release_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> returned_{false};
  std::atomic<bool> disposed_when_returning_{false};
};

TEST_F(ProxyGatewayDeviceTest, DisposeWaitsForTasksStillInTheEnvironment) {
  // Declared before the device made below, so it is destroyed after this function's reference to
  // that device is gone.
  LingeringPinger pinger;
  ProxyGatewayEnvironment environment;
  environment.timers = &timers_;
  environment.machine = &machine_;
  environment.lan = &lan_;
  environment.pinger = &pinger;
  environment.executor = executor_.Executor();
  auto device = ProxyGatewayDevice::Create(DefaultPolicy(), environment);
  // A TCP flow whose engine runs, and a ping inside the pinger.
  Run(device->WriteAsync(Syn(kHost, 22), {}));
  auto end = Take(lan_.Connections());
  Run(device->WriteAsync(PacketForge::Ipv4(kPeer, kHost).Icmp(8, 0, 1, 1).Build(), {}));
  // The ping has to be inside the pinger before disposal starts, or there would be nothing to wait
  // for.
  ASSERT_TRUE(Settled([&] { return pinger.Entered(); }));

  // Started without waiting for it, because the disposal cannot end until the pinger is released
  // further down.
  auto disposal = executor_.Start(DisposeThenMark(device, pinger.dispose_done));
  // Cancellation has to be seen first. It shows that the disposal is under way while the pinger is
  // still being held.
  ASSERT_TRUE(Settled([&] { return pinger.Cancelled(); }));
  pinger.Release();
  disposal.Get(60s);
  // The echo task had left the pinger, and every slot was back, before the
  // disposal ended; the flow's socket is closed.
  EXPECT_TRUE(pinger.Returned());
  EXPECT_FALSE(pinger.DisposedWhenReturning());
  EXPECT_EQ(device->FreeSlots(), ProxyGatewayDevice::kProcessingSlots);
  EXPECT_TRUE(end->IsClosed());
}

TEST_F(ProxyGatewayDeviceTest, NameAndUpkeepDoNothing) {
  EXPECT_EQ(device_->Name(), "userspace-proxy");
  Run(device_->ReconfigureAsync(std::nullopt, 24, {}));
  Run(device_->SynchronizePeerAddressesAsync({}, {}));
  Run(device_->SynchronizeRemoteRoutesAsync({"10.0.0.0/8"}, {}));
  EXPECT_EQ(device_->OutboundCount(), 0u);
}

TEST(ProxyGatewayPacketsTest, HelpersAgreeWithAnIndependentBuild) {
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"TCP with options",
       PacketForge::Ipv4(kHost, kPeer).Tcp(443, 51514).TcpFlags(0x12).Mss(1160).PayloadSize(7).Build()},
      {"UDP odd length", PacketForge::Ipv4(kHost, kPeer).Udp(53, 40000).PayloadSize(13).Build()},
      {"UDP empty", PacketForge::Ipv4("255.255.255.255", "0.0.0.1").Udp(1, 2).Build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteSpan packet(c.packet);
    const Ipv4Address source(ProxyGatewayDevice::U32(packet, 12));
    const Ipv4Address destination(ProxyGatewayDevice::U32(packet, 16));
    const ByteSpan segment = packet.subspan(20);
    EXPECT_EQ(ProxyGatewayDevice::Checksum(packet.first(20)), 0);
    // This sum also takes in both addresses, the protocol and the segment length, so a segment
    // that carries its right checksum comes to 0.
    EXPECT_EQ(ProxyGatewayDevice::TransportChecksum(packet[9], source, destination, segment), 0);
    Bytes zeroed(segment.begin(), segment.end());
    // The checksum field lies 16 bytes into a TCP header and 6 bytes into a UDP header.
    const std::size_t at = packet[9] == 6 ? 16 : 6;
    const std::uint16_t carried = ProxyGatewayDevice::U16(segment, at);
    zeroed[at] = zeroed[at + 1] = 0;
    // With the field cleared, the function must compute the very value that the other builder
    // stored in it.
    EXPECT_EQ(ProxyGatewayDevice::TransportChecksum(packet[9], source, destination, zeroed), carried);

    // Wraps the same segment in a new header. The segment has to come through unchanged, with the
    // total length and the header checksum filled in.
    const Bytes rebuilt = ProxyGatewayDevice::Ip(packet[9], source, destination, segment);
    EXPECT_EQ(test::ChecksumErrors(rebuilt), "");
    EXPECT_EQ(test::ReferenceChecksum(ByteSpan(rebuilt).first(20)), 0);
    EXPECT_EQ(ProxyGatewayDevice::U16(rebuilt, 2), c.packet.size());
    EXPECT_EQ(ProxyGatewayDevice::U16(rebuilt, 6), 0x4000);
    EXPECT_EQ(Bytes(rebuilt.begin() + 20, rebuilt.end()), Bytes(segment.begin(), segment.end()));
  }
  const ProxyGatewayDevice::FlowKey key{6, A("10.8.0.2"), 51514, A("192.168.1.20"), 443};
  EXPECT_EQ(key.ToString(), "6:10.8.0.2:51514:192.168.1.20:443");
  // With the 20-byte header this would be 65536 bytes, one more than the 16-bit total length field
  // can express.
  EXPECT_THROW(ProxyGatewayDevice::Ip(17, A(kHost), A(kPeer), Bytes(65516)), ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace morvane::client::proxy_gateway_device_test
