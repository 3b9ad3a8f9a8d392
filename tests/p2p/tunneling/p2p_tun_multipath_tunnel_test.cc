#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/ipv4_packet.h"
#include "runtime/thread_pool.h"
#include "tests/p2p/tunneling/tunnel_test_support.h"

namespace morvane::p2p::tunnel_test {
namespace {

using Reason = P2PTunDropReason;

P2PTunFragmentHeader HeaderOf(const Bytes& message) {
  P2PTunFragmentHeader header;
  EXPECT_TRUE(P2PTunFragmentHeader::TryRead(message, header));
  return header;
}

Bytes FragmentMessage(const P2PTunFragmentHeader& header, ByteSpan packet) {
  Bytes message(P2PTunFragmentHeader::kSize + header.FragmentLength);
  header.WriteTo(MutableByteSpan(message.data(), message.size()));
  std::memcpy(message.data() + P2PTunFragmentHeader::kSize,
              packet.data() + static_cast<std::size_t>(header.FragmentIndex) * 1200, header.FragmentLength);
  return message;
}

// The fragment messages of `packet` under one id.
std::vector<Bytes> Fragments(const Bytes& packet, std::uint32_t packet_id) {
  const auto total = static_cast<std::int32_t>(packet.size());
  const std::int32_t count = P2PTunFragmentHeader::CountFor(total);
  std::vector<Bytes> messages;
  for (std::int32_t i = 0; i < count; ++i) {
    const P2PTunFragmentHeader header{packet_id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                                      static_cast<std::uint16_t>(total),
                                      static_cast<std::uint16_t>(P2PTunFragmentHeader::LengthOf(i, total))};
    messages.push_back(FragmentMessage(header, packet));
  }
  return messages;
}

// Drops other than those named, summed.
std::int64_t OtherDrops(const P2PTunMultipathTunnel& tunnel, std::initializer_list<Reason> expected) {
  std::int64_t total = tunnel.DroppedPackets();
  for (Reason reason : expected) total -= tunnel.DroppedPackets(reason);
  return total;
}

class TunnelOutboundTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    links_ = Join();
    StartTunnel(a_);
  }
  std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> links_;
};

TEST_F(TunnelOutboundTest, PacketsUpTo1200BytesGoWholeAndLongerOnesAsFragments) {
  const struct {
    std::size_t length;
    std::int32_t fragments;
  } cases[] = {{28, 1}, {64, 1}, {1200, 1}, {1201, 2}, {9000, 8}, {65535, 55}};
  std::uint32_t previous_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes packet = UdpAToB(c.length);
    a_.Device->Inject(packet);
    if (c.fragments == 1) {
      EXPECT_EQ(NextMessage(b_), packet);
      continue;
    }
    Bytes joined;
    std::uint32_t id = 0;
    for (std::int32_t i = 0; i < c.fragments; ++i) {
      const Bytes message = NextMessage(b_);
      const P2PTunFragmentHeader header = HeaderOf(message);
      if (i == 0) id = header.PacketId;
      EXPECT_EQ(header.PacketId, id);
      EXPECT_EQ(header.FragmentIndex, i);
      EXPECT_EQ(header.FragmentCount, c.fragments);
      EXPECT_EQ(header.TotalLength, c.length);
      EXPECT_EQ(header.FragmentLength, i + 1 < c.fragments ? 1200 : c.length - static_cast<std::size_t>(i) * 1200);
      joined.insert(joined.end(), message.begin() + 16, message.end());
    }
    EXPECT_EQ(joined, packet);
    if (previous_id != 0) {
      EXPECT_EQ(id, P2PTunMultipathTunnel::PacketIdAfter(previous_id));
    }
    previous_id = id;
  }
  // 1201 bytes: 1200 + 1, byte for byte.
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
}

TEST(P2PTunPacketIdTest, IdsWrapAroundAndSkipZero) {
  EXPECT_EQ(P2PTunMultipathTunnel::PacketIdAfter(1), 2u);
  EXPECT_EQ(P2PTunMultipathTunnel::PacketIdAfter(0xFFFFFFFE), 0xFFFFFFFFu);
  EXPECT_EQ(P2PTunMultipathTunnel::PacketIdAfter(0xFFFFFFFF), 1u);
}

class ThrowingTranslator final : public IP2PPacketTranslator {
 public:
  ByteSpan TranslateOutbound(ByteSpan packet, std::uint64_t, Bytes&) override {
    if (fail_.exchange(false)) throw InvalidOperationError("translator failed");
    return packet;
  }
  ByteSpan TranslateInbound(ByteSpan packet, std::uint64_t, Bytes&) override { return packet; }
  void FailNext() { fail_ = true; }

 private:
  std::atomic<bool> fail_{false};
};

TEST_F(TunnelOutboundTest, EachBadPacketCostsOneDropOfItsCauseAndThePumpGoesOn) {
  auto translator = std::make_shared<ThrowingTranslator>();
  a_.Tunnel->SetPacketTranslator(translator);
  const struct {
    const char* name;
    Reason reason;
    std::function<void()> inject;
  } cases[] = {
      {"not an IP packet", Reason::UnparsablePacket, [&] { a_.Device->Inject(Bytes(40, 0x50)); }},
      {"IPv6", Reason::NoRoute,
       [&] { a_.Device->Inject(test::PacketForge::Ipv6("fd00::1", "fd00::2").Udp(1, 2).PayloadSize(10).Build()); }},
      {"no route", Reason::NoRoute, [&] { a_.Device->Inject(Udp(kAddressA, "10.77.0.99", 100)); }},
      {"more than 65535 bytes", Reason::OversizedPacket, [&] { a_.Device->Inject(Bytes(70000, 0x45)); }},
      {"translator throws", Reason::SendFailed,
       [&] {
         translator->FailNext();
         a_.Device->Inject(UdpAToB(100));
       }},
  };
  std::uint16_t port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = a_.Tunnel->DroppedPackets(c.reason);
    const std::int64_t total_before = a_.Tunnel->DroppedPackets();
    c.inject();
    const Bytes good = UdpAToB(80, port++);
    a_.Device->Inject(good);
    EXPECT_EQ(NextMessage(b_), good);
    EXPECT_EQ(a_.Tunnel->DroppedPackets(c.reason), before + 1);
    EXPECT_EQ(a_.Tunnel->DroppedPackets(), total_before + 1);
  }
  const auto drops = static_cast<std::int64_t>(std::size(cases));

  // Read knobs act from the read after the one waiting now, which takes the
  // first packet.
  SCOPED_TRACE("a failed read costs a drop and is retried after 10 ms");
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  const auto delays = timers_.DelaysStarted();
  a_.Device->FailReads(1);
  const Bytes first = UdpAToB(80, 900);
  const Bytes second = UdpAToB(80, 901);
  a_.Device->Inject(first);
  EXPECT_EQ(NextMessage(b_), first);
  ASSERT_TRUE(Settled([&] { return timers_.DelaysStarted() >= delays + 1; }));
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::DeviceReadFailed), 1);
  a_.Device->Inject(second);
  Advance(9ms);
  const auto reads = a_.Device->ReadCalls();
  Advance(1ms);
  EXPECT_EQ(NextMessage(b_), second);
  EXPECT_GT(a_.Device->ReadCalls(), reads);

  SCOPED_TRACE("a read of 0 is no drop");
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  a_.Device->ReturnZeroReads(2);
  const Bytes third = UdpAToB(80, 902);
  const Bytes fourth = UdpAToB(80, 903);
  a_.Device->Inject(third);
  a_.Device->Inject(fourth);
  EXPECT_EQ(NextMessage(b_), third);
  EXPECT_EQ(NextMessage(b_), fourth);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), drops + 1);
}

TEST_F(TunnelOutboundTest, PaddedIpv4PacketsAreSentWithoutThePadding) {
  const Bytes packet = UdpAToB(100);
  Bytes padded = packet;
  padded.resize(packet.size() + 6, 0);
  a_.Device->Inject(padded);
  EXPECT_EQ(NextMessage(b_), packet);
}

TEST_F(TunnelOutboundTest, TcpSynsAreClampedAndTheOutboundEventSeesThePacketAsRead) {
  std::vector<P2PNetworkPacketInfo> seen;
  std::mutex seen_lock;
  auto throwing = a_.Tunnel->OutboundPacket.Subscribe([](const P2PNetworkPacketInfo&) { throw IoError("subscriber"); });
  auto recording = a_.Tunnel->OutboundPacket.Subscribe([&](const P2PNetworkPacketInfo& info) {
    std::lock_guard lock(seen_lock);
    seen.push_back(info);
  });
  const Bytes syn = test::PacketForge::Ipv4(kAddressA, kAddressB).Tcp(40000, 80).TcpFlags(0x02).Mss(1460).Build();
  a_.Device->Inject(syn);
  const Bytes sent = NextMessage(b_);
  ASSERT_EQ(sent.size(), syn.size());
  EXPECT_NE(sent, syn);
  EXPECT_EQ(test::ChecksumErrors(sent), "");
  // The MSS option follows the 20-byte TCP header: kind 2, length 4, value.
  EXPECT_EQ(ReadU16BE(sent.data() + 20 + 20 + 2), 1160);
  a_.Tunnel->OutboundPacket.Unsubscribe(throwing);
  a_.Tunnel->OutboundPacket.Unsubscribe(recording);
  std::lock_guard lock(seen_lock);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Protocol, kIpProtocolTcp);
  EXPECT_EQ(seen[0].DestinationPort, 80);
}

class TunnelSendFailureTest : public TunnelFixture {};

TEST_F(TunnelSendFailureTest, AFailedFragmentEndsItsPacketAndAStalledSendIsAbandonedAfterTheTimeOut) {
  auto [a_end, b_end] = Join(DatagramLink(/*fast_send=*/false));
  StartTunnel(a_);

  SCOPED_TRACE("the second fragment fails: the third is never sent");
  a_end->QueueActions({LinkSendAction::Deliver, LinkSendAction::Fail});
  a_.Device->Inject(UdpAToB(3000));
  const Bytes first = NextMessage(b_);
  EXPECT_EQ(HeaderOf(first).FragmentIndex, 0);
  const Bytes next = UdpAToB(90);
  a_.Device->Inject(next);
  EXPECT_EQ(NextMessage(b_), next) << "no fragment of the failed packet after the failure";
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::SendFailed), 1);

  SCOPED_TRACE("a send that stalls costs one drop at the time-out");
  a_end->QueueActions({LinkSendAction::Block});
  // The previous packet's time-out may be made after its frame arrived: count
  // only once the pump is back at the device, so the next new time-out is the
  // stalled send's own.
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  const std::size_t timeouts = timers_.PendingTimeouts();
  a_.Device->Inject(UdpAToB(100));
  ASSERT_TRUE(Settled([&] { return timers_.PendingTimeouts() > timeouts; }));
  Advance(2999ms);
  const Bytes after = UdpAToB(90, 6000);
  a_.Device->Inject(after);
  Advance(1ms);
  EXPECT_EQ(NextMessage(b_), after);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::SendTimedOut), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 2);
}

// The messages b's session delivers for one packet of `length` sent by a,
// joined back into the packet (fragment headers checked on the way).
Bytes ReceivePacket(TunnelNode& node, std::size_t length) {
  const auto total = static_cast<std::int32_t>(length);
  if (total <= P2PTunMultipathTunnel::kFragmentPayloadSize) {
    P2PMessage message = node.Await(node.Session->InboundMessages().ReadAsync());
    const MutableByteSpan payload = message.Payload();
    return Bytes(payload.begin(), payload.end());
  }
  Bytes joined;
  for (std::int32_t i = 0; i < P2PTunFragmentHeader::CountFor(total); ++i) {
    P2PMessage message = node.Await(node.Session->InboundMessages().ReadAsync());
    const MutableByteSpan payload = message.Payload();
    const Bytes bytes(payload.begin(), payload.end());
    const P2PTunFragmentHeader header = HeaderOf(bytes);
    EXPECT_EQ(header.FragmentIndex, i);
    EXPECT_EQ(header.TotalLength, length);
    joined.insert(joined.end(), bytes.begin() + P2PTunFragmentHeader::kSize, bytes.end());
  }
  return joined;
}

// A frame the session can queue at once goes out on the spot: no ordinary
// (waiting) link send and no send time-out. A full queue sends every frame
// through the abandonable send instead. Either way the bytes are the same.
TEST_F(TunnelSendFailureTest, QueuedFramesSkipTheTimedSendAndAFullQueueFallsBackToIt) {
  auto [a_end, b_end] = Join();
  StartTunnel(a_);
  for (const bool queue_full : {false, true}) {
    SCOPED_TRACE(queue_full ? "full queue" : "free queue");
    a_end->SetFastSendAccepts(!queue_full);
    for (const std::size_t length : {28u, 64u, 1200u, 1201u, 5000u}) {
      SCOPED_TRACE(length);
      const auto frames = static_cast<std::uint64_t>(
          length <= 1200 ? 1 : P2PTunFragmentHeader::CountFor(static_cast<std::int32_t>(length)));
      ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
      const std::uint64_t sends = a_end->SendCalls();
      const std::size_t timeouts = timers_.PendingTimeouts();
      const Bytes packet = UdpAToB(length, static_cast<std::uint16_t>(5000 + length));
      a_.Device->Inject(packet);
      EXPECT_EQ(ReceivePacket(b_, length), packet);
      ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
      if (queue_full) {
        EXPECT_EQ(a_end->SendCalls() - sends, frames);
        EXPECT_EQ(timers_.PendingTimeouts() - timeouts, frames);
      } else {
        EXPECT_EQ(a_end->SendCalls(), sends);
        EXPECT_EQ(timers_.PendingTimeouts(), timeouts);
      }
    }
  }

  SCOPED_TRACE("refused in the middle of a packet: only that fragment waits");
  a_end->SetFastSendAccepts(true);
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  const std::size_t timeouts = timers_.PendingTimeouts();
  // Fragment 0 is queued, fragment 1 is refused once (a fast path refuses
  // what would fail), the fallback queues it, and 2..4 are queued again.
  a_end->QueueActions({LinkSendAction::Deliver, LinkSendAction::Fail});
  const Bytes packet = UdpAToB(5000, 7000);
  a_.Device->Inject(packet);
  EXPECT_EQ(ReceivePacket(b_, packet.size()), packet);
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  EXPECT_EQ(timers_.PendingTimeouts() - timeouts, 1u);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
}

// A full queue whose ordinary send stalls: the packet is abandoned at the
// send time-out and counted once; the next packet waits behind it (one
// packet at a time), then takes the fast path again.
TEST_F(TunnelSendFailureTest, AFullQueueThatStallsCostsOneDropAtTheTimeOutAndKeepsTheOrder) {
  auto [a_end, b_end] = Join();
  StartTunnel(a_);
  a_end->SetFastSendAccepts(false);
  a_end->QueueActions({LinkSendAction::Block});
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  const std::size_t timeouts = timers_.PendingTimeouts();
  a_.Device->Inject(UdpAToB(100));
  ASSERT_TRUE(Settled([&] { return timers_.PendingTimeouts() > timeouts; }));
  const Bytes after = UdpAToB(90, 6000);
  a_.Device->Inject(after);
  a_end->SetFastSendAccepts(true);
  Advance(2999ms);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
  EXPECT_FALSE(b_.Session->InboundMessages().TryRead().has_value()) << "a later packet overtook a waiting one";
  const std::uint64_t fast_before = a_end->FastSendCalls();
  Advance(1ms);
  EXPECT_EQ(NextMessage(b_), after);
  EXPECT_GT(a_end->FastSendCalls(), fast_before);
  EXPECT_EQ(a_end->SendCalls(), 1u) << "the packet after the stall waited again";
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::SendTimedOut), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 1);
}

// A disposed session fails every send, whatever its link offered: one
// SendFailed drop per packet, whole or fragmented, and the pump goes on.
TEST_F(TunnelSendFailureTest, ADisposedSessionCostsOneSendFailedDropPerPacket) {
  for (const bool fast_send : {true, false}) {
    SCOPED_TRACE(fast_send ? "fast path" : "no fast path");
    TunnelNode from = MakeNode(fast_send ? "from-fast" : "from-slow");
    TunnelNode to = MakeNode(fast_send ? "to-fast" : "to-slow");
    auto [from_end, to_end] = ScriptedP2PLink::CreatePair(DatagramLink(fast_send));
    from.Session->AddLink(to.PeerId, from_end);
    to.Session->AddLink(from.PeerId, to_end);
    from.Router->SetRoute(asio::ip::make_address(kAddressB), to.PeerId);
    StartTunnel(from);
    const Bytes first = UdpAToB(64);
    from.Device->Inject(first);
    EXPECT_EQ(NextMessage(to), first);
    Await(from.Session->DisposeAsync());
    from.Device->Inject(UdpAToB(64));
    from.Device->Inject(UdpAToB(3000));
    from.Device->Inject(UdpAToB(1200));
    EXPECT_TRUE(Settled([&] { return from.Tunnel->DroppedPackets(Reason::SendFailed) == 3; }));
    ASSERT_TRUE(Settled([&] { return from.Device->WaitingReads() == 1; }));
    EXPECT_EQ(from.Tunnel->DroppedPackets(Reason::SendFailed), 3);
    // The ended inbound queue is counted too, once: its retry waits on the clock.
    ASSERT_TRUE(Settled([&] { return from.Tunnel->DroppedPackets(Reason::InboundReadFailed) == 1; }));
    EXPECT_EQ(OtherDrops(*from.Tunnel, {Reason::SendFailed, Reason::InboundReadFailed}), 0);
    Await(from.Tunnel->DisposeAsync());
    Await(to.Session->DisposeAsync());
  }
}

// A stalled best link and a healthy relay to one peer, default timings: the
// packet stuck on the stalled link is abandoned at the 3 s send time-out,
// which the session counts as that link's failure, so the packets queued
// behind it and every later one take the relay.
TEST_F(TunnelSendFailureTest, AnAbandonedSendMovesTheNextPacketsToThePeersNextLink) {
  auto [stalled, far_stalled] = Join();
  ScriptedP2PLink::Options relay_options = DatagramLink();
  relay_options.Link.Id = "relay";
  relay_options.Link.Kind = P2PTransportKind::QuicDatagramRelay;
  auto [relay, far_relay] = Join(relay_options);
  StartTunnel(a_);
  stalled->SetFastSendAccepts(false);
  stalled->SetAction(LinkSendAction::Block);

  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  const std::size_t timeouts = timers_.PendingTimeouts();
  a_.Device->Inject(UdpAToB(100));
  ASSERT_TRUE(Settled([&] { return timers_.PendingTimeouts() > timeouts; }));
  // The frame waits on the stalled link (a send given up before it reached
  // a link charges none).
  ASSERT_TRUE(Settled([&, &stalled = stalled] { return stalled->SendCalls() == 1; }));
  const Bytes second = UdpAToB(90, 6001);
  const Bytes third = UdpAToB(3000, 6002);
  a_.Device->Inject(second);
  a_.Device->Inject(third);
  ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }));
  Advance(2999ms);
  EXPECT_FALSE(b_.Session->InboundMessages().TryRead().has_value());
  Advance(1ms);
  EXPECT_EQ(NextMessage(b_), second);
  EXPECT_EQ(ReceivePacket(b_, third.size()), third);
  const auto stalled_state = [&, &stalled = stalled]() -> std::shared_ptr<P2PLinkState> {
    for (const auto& link : a_.Session->FindPeer(b_.PeerId)->SnapshotLinks()) {
      if (link->Link == stalled) return link;
    }
    return nullptr;
  }();
  ASSERT_NE(stalled_state, nullptr);
  EXPECT_EQ(stalled_state->Failures.load(), 1);
  EXPECT_EQ(stalled->SendCalls(), 1u) << "only the abandoned frame waited on the stalled link";

  SCOPED_TRACE("later packets go to the relay at once");
  const Bytes later = UdpAToB(64, 6003);
  a_.Device->Inject(later);
  EXPECT_EQ(NextMessage(b_), later);
  // Counted once the frame has been handed over, which the receiver may see first.
  EXPECT_TRUE(Settled([&, &relay = relay] { return relay->CompletedSends() == 1u + 3u + 1u; }))
      << relay->CompletedSends();
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::SendTimedOut), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 1);
}

// Three nodes: A sends to B over a healthy link and to C over one that has
// stalled; B's packets never wait behind C's.
class TunnelPeerIsolationTest : public TunnelFixture {
 protected:
  static constexpr char kAddressC[] = "10.77.0.3";

  void SetUp() override {
    TunnelFixture::SetUp();
    c_ = MakeNode("node-c");
    Join();
    auto [a_end, c_end] = ScriptedP2PLink::CreatePair(DatagramLink());
    a_.Session->AddLink(c_.PeerId, a_end);
    c_.Session->AddLink(a_.PeerId, c_end);
    to_c_ = a_end;
    a_.Router->SetRoute(asio::ip::make_address(kAddressC), c_.PeerId);
    c_.Router->SetRoute(asio::ip::make_address(kAddressA), a_.PeerId);
    to_c_->SetFastSendAccepts(false);
    to_c_->SetAction(LinkSendAction::Block);
  }
  void TearDown() override {
    TunnelFixture::TearDown();
    Await(c_.Session->DisposeAsync());
  }
  // Waits until a new send time-out is armed after `action` (a send started
  // waiting on the stalled link).
  template <typename F>
  void StartStalledSend(F action) {
    const std::size_t timeouts = timers_.PendingTimeouts();
    action();
    ASSERT_TRUE(Settled([&] { return timers_.PendingTimeouts() > timeouts; }));
  }

  TunnelNode c_;
  std::shared_ptr<ScriptedP2PLink> to_c_;
};

TEST_F(TunnelPeerIsolationTest, PacketsToAHealthyPeerNeverWaitBehindAStalledPeersQueueWhichIsBounded) {
  P2PTunMultipathTunnel::Timings timings;
  timings.MaximumQueuedFramesPerPeer = 8;
  StartTunnel(a_, timings);
  ASSERT_NO_FATAL_FAILURE(StartStalledSend([&] { a_.Device->Inject(Udp(kAddressA, kAddressC, 100)); }));
  // Behind the stalled send: a full queue for C (a 3000-byte packet is 3
  // frames, so the third of those no longer fits), then packets for B.
  for (int i = 0; i < 2; ++i) a_.Device->Inject(Udp(kAddressA, kAddressC, 3000));
  a_.Device->Inject(Udp(kAddressA, kAddressC, 3000));
  for (int i = 0; i < 2; ++i) a_.Device->Inject(Udp(kAddressA, kAddressC, 100));
  a_.Device->Inject(Udp(kAddressA, kAddressC, 100));
  const Bytes to_b = UdpAToB(100);
  const Bytes large_to_b = UdpAToB(5000, 5001);
  a_.Device->Inject(to_b);
  a_.Device->Inject(large_to_b);
  // No time passes: B's packets are not held by C's stalled link.
  EXPECT_EQ(NextMessage(b_), to_b);
  EXPECT_EQ(ReceivePacket(b_, large_to_b.size()), large_to_b);
  // 2 x 3 + 2 x 1 frames fill C's queue of 8; the third large packet and
  // the last small one are refused, whole.
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::PeerQueueFull), 2);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 2);

  SCOPED_TRACE("C's link recovers: its queue drains in order after the abandoned packet");
  to_c_->SetAction(LinkSendAction::Deliver);
  to_c_->SetFastSendAccepts(true);
  Advance(3s);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ReceivePacket(c_, 3000).size(), 3000u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(NextMessage(c_).size(), 100u);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::SendTimedOut), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 3);
}

TEST_F(TunnelPeerIsolationTest, AnEchoReplyToAStalledPeerDoesNotHoldTheInboundPump) {
  StartTunnel(a_);
  a_.Tunnel->SetLocalAddress(asio::ip::make_address(kAddressA));
  a_.Tunnel->SetRespondToEchoRequests(true);
  const Bytes request = test::PacketForge::Ipv4(kAddressC, kAddressA).Icmp(8, 0, 7, 1).PayloadSize(56).Build();
  ASSERT_NO_FATAL_FAILURE(StartStalledSend([&] { SendRaw(c_, a_, request); }));
  // No time passes: B's packets reach the device, and B's echo requests
  // are answered, while the reply to C waits.
  const Bytes from_b = UdpBToA(200);
  SendRaw(b_, a_, from_b);
  EXPECT_EQ(NextWritten(a_), from_b);
  const Bytes request_b = test::PacketForge::Ipv4(kAddressB, kAddressA).Icmp(8, 0, 8, 1).PayloadSize(56).Build();
  SendRaw(b_, a_, request_b);
  const Bytes reply_b = NextMessage(b_);
  EXPECT_EQ(reply_b.size(), request_b.size());
  EXPECT_EQ(Ipv4Destination(reply_b), Ipv4Source(request_b));
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);

  Advance(3s);
  ASSERT_TRUE(Settled([&] { return a_.Tunnel->DroppedPackets(Reason::SendTimedOut) == 1; }));
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 1);
}

class TunnelInboundTest : public TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    links_ = Join();
    StartTunnel(a_, timings_);
    a_.Tunnel->SetLocalAddress(asio::ip::make_address(kAddressA));
  }
  // Sends `payload` from B, then a marker; returns what A wrote before the
  // marker (the pump takes one message at a time, in order).
  std::vector<Bytes> WrittenFor(const std::vector<Bytes>& payloads) {
    for (const Bytes& payload : payloads) SendRaw(b_, a_, payload);
    // Known by its port: a translator may rewrite the marker's header.
    const auto port = static_cast<std::uint16_t>(++marker_port_);
    SendRaw(b_, a_, UdpBToA(33, port));
    std::vector<Bytes> written;
    for (;;) {
      Bytes packet = NextWritten(a_);
      if (packet.size() == 33 && ReadU16BE(packet.data() + 22) == port) return written;
      written.push_back(std::move(packet));
    }
  }
  std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> links_;
  int marker_port_ = 60000;
  P2PTunMultipathTunnel::Timings timings_;
};

// The whole map for one sender, to reach its own bound.
class TunnelWholeMapTest : public TunnelInboundTest {
 protected:
  TunnelWholeMapTest() {
    timings_.MaximumAssembliesPerPeer = timings_.MaximumAssemblies;
    timings_.MaximumAssemblyBytesPerPeer = timings_.MaximumAssemblies * 65535;
  }
};

class MarkingTranslator final : public IP2PPacketTranslator {
 public:
  // Outbound: sets the TTL to 7; inbound: to 9 (checksums aside).
  ByteSpan TranslateOutbound(ByteSpan packet, std::uint64_t peer, Bytes& copy) override {
    outbound_peer = peer;
    ++outbound_calls;
    return Mark(packet, 7, copy);
  }
  ByteSpan TranslateInbound(ByteSpan packet, std::uint64_t peer, Bytes& copy) override {
    inbound_peer = peer;
    return Mark(packet, 9, copy);
  }
  std::atomic<std::uint64_t> outbound_peer{0};
  std::atomic<std::uint64_t> inbound_peer{0};
  std::atomic<int> outbound_calls{0};

 private:
  static ByteSpan Mark(ByteSpan packet, std::uint8_t ttl, Bytes& copy) {
    const MutableByteSpan out = CopyPacketInto(packet, copy);
    out[8] = ttl;
    return out;
  }
};

TEST_F(TunnelInboundTest, WholePacketsPassFilterTranslationAndClampToTheDevice) {
  const Bytes plain = UdpBToA(200);
  EXPECT_EQ(WrittenFor({plain}), std::vector<Bytes>{plain});

  SCOPED_TRACE("the filter sees the packet and its source");
  std::atomic<std::uint64_t> filtered_source{0};
  a_.Tunnel->SetInboundFilter([&](ByteSpan packet, std::uint64_t source) {
    filtered_source = source;
    return packet.size() != 201;
  });
  EXPECT_TRUE(WrittenFor({UdpBToA(201)}).empty());
  EXPECT_EQ(filtered_source.load(), b_.PeerId);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::Filtered), 1);
  a_.Tunnel->SetInboundFilter(nullptr);

  SCOPED_TRACE("inbound translation, then the clamp");
  auto translator = std::make_shared<MarkingTranslator>();
  a_.Tunnel->SetPacketTranslator(translator);
  const Bytes syn = test::PacketForge::Ipv4(kAddressB, kAddressA).Tcp(40000, 80).TcpFlags(0x02).Mss(1460).Build();
  const std::vector<Bytes> written = WrittenFor({syn});
  a_.Tunnel->SetPacketTranslator(nullptr);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][8], 9);
  EXPECT_EQ(ReadU16BE(written[0].data() + 42), 1160);
  EXPECT_EQ(translator->inbound_peer.load(), b_.PeerId);

  SCOPED_TRACE("a failed device write costs one drop");
  a_.Device->FailWrites(1);
  EXPECT_TRUE(WrittenFor({UdpBToA(150)}).empty());
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::DeliveryFailed), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 2);
}

// A device that joins writes is handed the packets of a burst to hold and
// told to flush before the pump waits, so nothing stays held; a packet it
// will not hold is written behind the ones it holds, and a flush that
// fails costs one drop.
TEST_F(TunnelInboundTest, ABurstIsHeldForTheDeviceAndFlushedBeforeThePumpWaits) {
  a_.Device->HoldWritesUpTo(500);
  const std::vector<Bytes> burst = {UdpBToA(100), UdpBToA(300, 5001), UdpBToA(500, 5002)};
  EXPECT_EQ(WrittenFor(burst), burst);
  EXPECT_EQ(a_.Device->HeldCount(), burst.size() + 1);  // and the marker
  EXPECT_EQ(a_.Device->WriteCount(), 0u);
  EXPECT_EQ(a_.Device->HeldNow(), 0u);

  SCOPED_TRACE("one it will not hold goes by a write, behind the held");
  const std::vector<Bytes> mixed = {UdpBToA(200), UdpBToA(900, 5003), UdpBToA(200, 5004)};
  EXPECT_EQ(WrittenFor(mixed), mixed);
  EXPECT_EQ(a_.Device->WriteCount(), 1u);

  SCOPED_TRACE("a failed flush");
  const std::uint64_t flushes = a_.Device->FlushCount();
  a_.Device->FailFlushes(1);
  SendRaw(b_, a_, UdpBToA(120));
  ASSERT_TRUE(Settled([&] { return a_.Tunnel->DroppedPackets(P2PTunDropReason::DeliveryFailed) == 1; }));
  EXPECT_EQ(WrittenFor({UdpBToA(130)}), std::vector<Bytes>{UdpBToA(130)});
  EXPECT_GT(a_.Device->FlushCount(), flushes);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 1);
}

// Messages the inbound pump takes in a row, a batch of them without the
// queue running dry, ask for the pool's second thread: the device writes then
// run beside the connections' work. Nothing else here asks for it (B runs no
// device pump, and the sessions' loops never ask). The second thread comes on
// the pool's own time and leaves 10 ms after the last request, so each round
// sends another burst and looks for it a while.
TEST_F(TunnelInboundTest, AnInboundBacklogAsksForThePoolsSecondThread) {
  auto& pool = runtime::ThreadPool::Instance();
  const Bytes packet = UdpBToA(200);
  bool joined = false;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!joined && std::chrono::steady_clock::now() < give_up) {
    // Queued on A's link without running the executor: the pump finds them
    // all waiting when it next runs.
    for (int i = 0; i < 2 * P2PTunMultipathTunnel::kPacketsPerBatch; ++i) {
      ASSERT_TRUE(b_.Session->TrySendUnreliable(a_.PeerId, packet, P2PTrafficClass::Normal));
    }
    executor_.RunUntilIdle();
    for (int i = 0; i < 100 && !joined; ++i) {
      joined = pool.ActiveThreads() == 2;
      std::this_thread::sleep_for(100us);
    }
  }
  EXPECT_TRUE(joined);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
}

// The pump keeps its rewriting copies from one packet to the next: packets
// whose lengths go up and down, held by the device or written, whole or
// reassembled, each arrive whole and rewritten, never with bytes or the
// length of the one before.
TEST_F(TunnelInboundTest, RewrittenPacketsOfMixedLengthsEachArriveWhole) {
  a_.Device->HoldWritesUpTo(500);
  auto translator = std::make_shared<MarkingTranslator>();
  a_.Tunnel->SetPacketTranslator(translator);
  const Bytes reassembled = UdpBToA(3000, 5004);
  std::vector<Bytes> expected = {UdpBToA(400),       UdpBToA(100, 5001), UdpBToA(900, 5002),
                                 UdpBToA(300, 5003), reassembled,        UdpBToA(60, 5005)};
  std::vector<Bytes> payloads(expected.begin(), expected.begin() + 4);
  for (const Bytes& piece : Fragments(reassembled, 91)) payloads.push_back(piece);
  payloads.push_back(expected.back());
  for (Bytes& packet : expected) packet[8] = 9;  // the inbound mark

  const std::vector<Bytes> written = WrittenFor(payloads);
  a_.Tunnel->SetPacketTranslator(nullptr);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(a_.Device->WriteCount(), 2u) << "the 900- and 3000-byte packets are more than it holds";
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 0u);
}

TEST_F(TunnelInboundTest, FragmentsReassembleOutOfOrderAndBadOnesAreCountedOnce) {
  const Bytes packet = UdpBToA(3000);
  std::vector<Bytes> pieces = Fragments(packet, 77);
  Bytes conflicting = Fragments(UdpBToA(2500), 77)[1];
  Bytes invalid = pieces[0];
  invalid[4] = invalid[5] = invalid[6] = invalid[7] = 0;  // packet id 0
  const Bytes single_fragment = Fragments(UdpBToA(100), 78)[0];
  Bytes single_claiming_1201 = single_fragment;
  WriteU16BE(single_claiming_1201.data() + 12, 1201);

  const std::vector<Bytes> written = WrittenFor({pieces[2], pieces[0], pieces[0], conflicting, invalid, Bytes(30, 0x11),
                                                 single_claiming_1201, single_fragment, pieces[1]});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], UdpBToA(100)) << "a fragment of count 1 is a packet by itself";
  EXPECT_EQ(written[1], packet);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::FragmentRefused), 1) << "the duplicate";
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::FragmentConflict), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::InvalidMessage), 3);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 5);
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 0u);

  SCOPED_TRACE("a reassembled payload that is not one IP packet");
  Bytes not_ip(1300, 0x77);
  EXPECT_TRUE(WrittenFor(Fragments(not_ip, 79)).empty());
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::InvalidReassembly), 1);
}

TEST_F(TunnelWholeMapTest, TheAssemblyMapIsBoundedExpiresStaleAssembliesAndRecovers) {
  constexpr std::uint32_t kOpen = 4096;
  std::vector<Bytes> second_pieces;
  for (std::uint32_t id = 1; id <= kOpen; ++id) {
    std::vector<Bytes> pieces = Fragments(UdpBToA(1201, static_cast<std::uint16_t>(id)), id);
    SendRaw(b_, a_, pieces[0]);
    if (id <= 2) second_pieces.push_back(pieces[1]);
  }
  ASSERT_TRUE(WrittenFor({}).empty());
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), kOpen);

  SCOPED_TRACE("full: a new packet is refused, the open ones still complete");
  const std::vector<Bytes> written = WrittenFor({Fragments(UdpBToA(1300), kOpen + 1)[0], second_pieces[0]});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], UdpBToA(1201, 1));
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::AssemblyMapFull), 1);
  ASSERT_TRUE(WrittenFor({Fragments(UdpBToA(1300), kOpen + 2)[0]}).empty());
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), kOpen);

  SCOPED_TRACE("stale assemblies give way to a new packet");
  Advance(10s);
  const Bytes fresh = UdpBToA(1300, 2);
  EXPECT_EQ(WrittenFor(Fragments(fresh, kOpen + 3)), std::vector<Bytes>{fresh});
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::AssemblyExpired), kOpen);
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 0u);
  EXPECT_TRUE(WrittenFor({second_pieces[1]}).empty()) << "its assembly expired: the piece starts a new one";
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 1u);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 1 + kOpen);
}

// A member flooding fragment sets that never complete fills its own share
// of the map, by count or by bytes; another peer's fragmented packets keep
// passing, and the flooder's share comes back once its sets expire.
TEST_F(TunnelInboundTest, AFragmentFloodFromOnePeerLeavesTheOthersTheirShare) {
  TunnelNode c = MakeNode("node-c");
  auto ends = ScriptedP2PLink::CreatePair(DatagramLink());
  a_.Session->AddLink(c.PeerId, ends.first);
  c.Session->AddLink(a_.PeerId, ends.second);
  constexpr char kAddressC[] = "10.77.0.3";
  a_.Router->SetRoute(asio::ip::make_address(kAddressC), c.PeerId);
  const std::size_t share = timings_.MaximumAssembliesPerPeer;
  const auto from_c = [&](std::uint32_t id) {
    Bytes packet = Udp(kAddressC, kAddressA, 3000, static_cast<std::uint16_t>(id));
    for (const Bytes& piece : Fragments(packet, id)) SendRaw(c, a_, piece);
    return packet;
  };

  struct Flood {
    const char* name;
    std::size_t total_length;  // of each set
    std::size_t open;          // the flooder's share it reaches
  };
  const Flood floods[] = {
      {"small sets: the count bounds them", 1201, share},
      {"large sets: the bytes bound them", 65535, timings_.MaximumAssemblyBytesPerPeer / 65535},
  };
  std::uint32_t id = 1;
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    const std::int64_t refused_before = a_.Tunnel->DroppedPackets(Reason::AssemblyMapFull);
    // More sets than the whole map holds: the share, then refusals.
    Bytes first = Fragments(UdpBToA(flood.total_length), id)[0];
    for (std::size_t i = 0; i < timings_.MaximumAssemblies + 100; ++i, ++id) {
      WriteU32BE(first.data() + 4, id);
      SendRaw(b_, a_, first);
    }
    ASSERT_TRUE(WrittenFor({}).empty());
    EXPECT_EQ(a_.Tunnel->OpenAssemblies(), flood.open);
    EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::AssemblyMapFull) - refused_before,
              static_cast<std::int64_t>(timings_.MaximumAssemblies + 100 - flood.open));
    // Another peer's fragmented packets still pass, several at a time.
    std::vector<Bytes> expected;
    for (std::uint32_t k = 0; k < 20; ++k) expected.push_back(from_c(id + k));
    for (const Bytes& packet : expected) EXPECT_EQ(NextWritten(a_), packet);
    id += 20;
    Advance(10s);  // the flood expires at the next full-share sweep
    const Bytes fresh = UdpBToA(2000, 7);
    EXPECT_EQ(WrittenFor(Fragments(fresh, id++)), std::vector<Bytes>{fresh});
    EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 0u);
    Advance(1s);
  }
  Await(c.Session->DisposeAsync());
}

TEST_F(TunnelInboundTest, AnAssemblyThatNeverCompletesIsExpiredByTheSweepAfterItsLifetime) {
  ASSERT_TRUE(WrittenFor({Fragments(UdpBToA(2000), 5)[0]}).empty());
  Advance(9999ms);
  // Sweeps run every 1024 accepted fragment messages; count-1 fragments are the cheapest.
  const Bytes single = Fragments(UdpBToA(40), 6)[0];
  EXPECT_EQ(WrittenFor(std::vector<Bytes>(1023, single)).size(), 1023u);
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 1u) << "not yet 10 s old at the sweep of the 1024th";
  Advance(1ms);
  EXPECT_EQ(WrittenFor(std::vector<Bytes>(1024, single)).size(), 1024u);
  EXPECT_EQ(a_.Tunnel->OpenAssemblies(), 0u);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::AssemblyExpired), 1);
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 1);
}

TEST_F(TunnelInboundTest, EchoRequestsToTheTunnelAreAnsweredInsideIt) {
  a_.Tunnel->SetRespondToEchoRequests(true);
  const Bytes request = test::PacketForge::Ipv4(kAddressB, kAddressA)
                            .Icmp(8, 0, 0x4242, 7)
                            .Ipv4Options({0x01, 0x01, 0x01, 0x00})
                            .Identification(0x5151)
                            .Ttl(3)
                            .PayloadSize(56)
                            .Build();
  auto translator = std::make_shared<MarkingTranslator>();
  a_.Tunnel->SetPacketTranslator(translator);
  EXPECT_TRUE(WrittenFor({request}).empty()) << "the request is not written";
  a_.Tunnel->SetPacketTranslator(nullptr);
  Bytes reply = NextMessage(b_);
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(translator->outbound_calls.load(), 1) << "the reply passes the outbound translation";
  EXPECT_EQ(translator->outbound_peer.load(), b_.PeerId);
  EXPECT_EQ(reply[8], 7) << "as the outbound translator left it";
  reply[8] = 64;  // back to what the tunnel built, whose checksums must hold
  EXPECT_EQ(test::ChecksumErrors(reply), "");
  const std::size_t ihl = 24;
  EXPECT_EQ(Ipv4Source(reply), Ipv4Destination(request));
  EXPECT_EQ(Ipv4Destination(reply), Ipv4Source(request));
  EXPECT_EQ(reply[ihl], 0) << "echo reply";
  EXPECT_EQ(reply[ihl + 1], 0);
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.begin() + 24), Bytes(request.begin() + 20, request.begin() + 24))
      << "options";
  EXPECT_EQ(Bytes(reply.begin() + ihl + 4, reply.end()), Bytes(request.begin() + ihl + 4, request.end()))
      << "identifier, sequence and data";
  EXPECT_EQ(Ipv4Identification(reply), 0x5151);

  SCOPED_TRACE("written instead: fragmented, to another address, or with answering off");
  const Bytes large = test::PacketForge::Ipv4(kAddressB, kAddressA).Icmp(8, 0, 1, 1).PayloadSize(1400).Build();
  const Bytes other = test::PacketForge::Ipv4(kAddressB, "10.77.0.3").Icmp(8, 0, 1, 2).PayloadSize(8).Build();
  EXPECT_EQ(WrittenFor(Fragments(large, 900)), std::vector<Bytes>{large});
  EXPECT_EQ(WrittenFor({other}), std::vector<Bytes>{other});
  a_.Tunnel->SetRespondToEchoRequests(false);
  EXPECT_EQ(WrittenFor({request}), std::vector<Bytes>{request});
  EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
}

TEST(P2PTunEchoReplyTest, RepliesOnlyToWholeEchoRequestsToTheLocalAddress) {
  const std::uint32_t local = test::PacketForge::Address("10.77.0.1");
  const Bytes request = test::PacketForge::Ipv4("10.77.0.2", "10.77.0.1").Icmp(8, 0, 9, 9).PayloadSize(7).Build();
  Bytes reply;
  ASSERT_TRUE(P2PTunMultipathTunnel::TryCreateIpv4EchoReply(request, local, reply));
  EXPECT_EQ(test::ChecksumErrors(reply), "");
  EXPECT_EQ(reply[8], 64);
  Bytes padded = request;
  padded.push_back(0);
  ASSERT_TRUE(P2PTunMultipathTunnel::TryCreateIpv4EchoReply(padded, local, reply));
  EXPECT_EQ(reply.size(), request.size()) << "the first total-length bytes";

  const struct {
    const char* name;
    Bytes packet;
  } refused[] = {
      {"echo reply", test::PacketForge::Ipv4("10.77.0.2", "10.77.0.1").Icmp(0, 0).Build()},
      {"code 1", test::PacketForge::Ipv4("10.77.0.2", "10.77.0.1").Icmp(8, 1).Build()},
      {"another destination", test::PacketForge::Ipv4("10.77.0.2", "10.77.0.5").Icmp(8, 0).Build()},
      {"UDP", test::PacketForge::Ipv4("10.77.0.2", "10.77.0.1").Udp(1, 2).Build()},
      {"a fragment", test::PacketForge::Ipv4("10.77.0.2", "10.77.0.1").Icmp(8, 0).MoreFragments().Build()},
      {"IPv6", test::PacketForge::Ipv6("fd00::2", "fd00::1").Icmp(128, 0).Build()},
      {"truncated", Bytes(request.begin(), request.begin() + 27)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(P2PTunMultipathTunnel::TryCreateIpv4EchoReply(c.packet, local, reply));
  }
}

class TunnelLossyPairTest : public TunnelFixture {};

// Both tunnels at once, over a link that drops, duplicates and reorders:
// whatever arrives is byte for byte a packet that was sent, and every drop
// has a cause that the faults explain.
TEST_F(TunnelLossyPairTest, EveryDeliveredPacketIsOneThatWasSent) {
  auto [a_end, b_end] = Join();
  // Loss one way only, so the other way must deliver every packet.
  a_end->SetRandomFaults(/*seed=*/11, /*drop=*/0.01, /*duplicate=*/0.03, /*hold=*/0.05);
  b_end->SetRandomFaults(/*seed=*/12, /*drop=*/0, /*duplicate=*/0.05, /*hold=*/0.05);
  StartTunnel(a_);
  StartTunnel(b_);

  constexpr int kPackets = 150;
  std::mt19937 random(2024);
  std::uniform_int_distribution<std::size_t> size(20, 65535);
  std::set<Bytes> sent_to_b;
  std::set<Bytes> sent_to_a;
  for (int i = 0; i < kPackets; ++i) {
    for (TunnelNode* from : {&a_, &b_}) {
      const bool to_b = from == &a_;
      const std::size_t length = size(random);
      Bytes payload(length - 20);
      for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
      Bytes packet = test::PacketForge::Ipv4(to_b ? kAddressA : kAddressB, to_b ? kAddressB : kAddressA)
                         .Protocol(253)
                         .Identification(static_cast<std::uint16_t>(i))
                         .Payload(std::move(payload))
                         .Build();
      (to_b ? sent_to_b : sent_to_a).insert(packet);
      from->Device->Inject(std::move(packet));
    }
    // The pumps and the receivers take the packets as they come, as threads
    // of the pool would; all of them at once would only fill the queues.
    executor_.RunUntilIdle();
  }
  // Both pumps have taken every packet and sent it; then a marker each way
  // over a clean link shows the far side has handled everything before it.
  ASSERT_TRUE(Settled([&] { return a_.Device->ReadCalls() > kPackets && b_.Device->ReadCalls() > kPackets; }));
  a_end->SetRandomFaults(0, 0, 0, 0);
  b_end->SetRandomFaults(0, 0, 0, 0);
  const Bytes marker_to_b = UdpAToB(40, 1);
  const Bytes marker_to_a = UdpBToA(40, 1);
  a_.Device->Inject(marker_to_b);
  b_.Device->Inject(marker_to_a);

  for (auto [node, sent, marker] :
       {std::tuple{&b_, &sent_to_b, &marker_to_b}, std::tuple{&a_, &sent_to_a, &marker_to_a}}) {
    SCOPED_TRACE(node == &a_ ? "to a" : "to b");
    std::set<Bytes> delivered;
    for (;;) {
      Bytes packet = NextWritten(*node);
      if (packet == *marker) break;
      ASSERT_EQ(sent->count(packet), 1u) << "a packet of " << packet.size() << " bytes that was never sent";
      delivered.insert(std::move(packet));
    }
    if (node == &a_) {
      EXPECT_EQ(delivered, *sent) << "without loss every packet arrives";
    } else {
      EXPECT_GT(delivered.size(), static_cast<std::size_t>(kPackets) / 4);
    }
    EXPECT_EQ(OtherDrops(*node->Tunnel, {Reason::FragmentRefused}), 0) << "only duplicates are refused";
  }
  EXPECT_EQ(a_.Tunnel->DroppedPackets(Reason::SendFailed) + b_.Tunnel->DroppedPackets(Reason::SendFailed), 0);
}

class TunnelLifecycleTest : public TunnelFixture {};

TEST_F(TunnelLifecycleTest, CreateStartAndDisposalFollowTheirRules) {
  const struct {
    const char* name;
    std::function<void()> create;
  } missing[] = {
      {"tunDevice", [&] { P2PTunMultipathTunnel::Create(nullptr, nullptr, nullptr); }},
      {"session", [&] { P2PTunMultipathTunnel::Create(a_.Device, nullptr, nullptr); }},
      {"router", [&] { P2PTunMultipathTunnel::Create(a_.Device, a_.Session, nullptr); }},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    try {
      c.create();
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.ParamName(), c.name);
    }
  }

  StartTunnel(a_);
  try {
    a_.Tunnel->Start();
    ADD_FAILURE() << "started twice";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()), "TUN 隧道已经启动。");
  }
  // Disposal with a read pending ends the pumps and disposes the device once.
  ASSERT_TRUE(Settled([&] { return a_.Device->ReadCalls() >= 1; }));
  Await(a_.Tunnel->DisposeAsync());
  Await(a_.Tunnel->DisposeAsync());
  EXPECT_EQ(a_.Device->DisposeCount(), 1);
  EXPECT_THROW(a_.Tunnel->Start(), ObjectDisposedError);

  auto unstarted = P2PTunMultipathTunnel::Create(b_.Device, b_.Session, b_.Router, timers_, {}, executor_.Executor());
  Await(unstarted->DisposeAsync());
  EXPECT_EQ(b_.Device->DisposeCount(), 1);
  EXPECT_THROW(unstarted->Start(), ObjectDisposedError);
}

TEST_F(TunnelLifecycleTest, CancellingTheStartSignalStopsBothPumps) {
  Join();
  a_.Tunnel = P2PTunMultipathTunnel::Create(a_.Device, a_.Session, a_.Router, timers_, {}, executor_.Executor());
  runtime::CancellationSource stop;
  a_.Tunnel->Start(stop.Token());
  ASSERT_TRUE(Settled([&] { return a_.Device->ReadCalls() >= 1; }));
  stop.Cancel();
  // The session-to-device pump no longer takes messages: they stay queued.
  SendRaw(b_, a_, UdpBToA(64));
  ASSERT_TRUE(Settled([&] { return a_.Session->InboundMessages().Count() == 1; }));
  EXPECT_EQ(a_.Device->WriteCount(), 0u);
  EXPECT_EQ(a_.Device->ReadCalls(), 1u);
}

// The packets the device has queued at one wake-up are read without waiting
// and their frames wait in the link's queue until the device has no more or
// the batch is full; the link then gets one Flush for them. A queue that
// refuses a frame in the middle of a batch sends what it holds first, and
// the refused frame takes the peer's send queue, so the order holds.
class TunnelBatchTest : public TunnelFixture {
 protected:
  // Fresh nodes joined by a batching fast link whose queue holds `limit`
  // frames (0: any number).
  std::shared_ptr<ScriptedP2PLink> Renew(std::size_t limit) {
    std::shared_ptr<ScriptedP2PLink> link = RenewWithBatchingLink(limit);
    a_.Device->OfferTryRead(true);
    return link;
  }
};

TEST_F(TunnelBatchTest, PacketsQueuedOnTheDeviceLeaveInOneFlushPerWakeUpAndInOrder) {
  const struct {
    const char* name;
    std::vector<std::size_t> lengths;
    std::size_t queue_limit;
    std::uint64_t flushes;  // 0: not fixed (a refusal flushes too)
    std::uint64_t queued;   // frames the link took into its queue
    // Packets that reach the device while the first batch is flushed, after
    // the read that found the device empty: the pump takes them before it
    // waits, in a batch of their own.
    std::size_t late = 0;
  } cases[] = {
      {"three packets in one read-out", {64, 1200, 500}, 0, 1, 3},
      {"a batch cut short at its limit", std::vector<std::size_t>(40, 100), 0, 2, 40},
      {"a packet longer than the MTU goes as fragments in the batch", {100, 3000, 100}, 0, 1, 5},
      {"a queue that refuses in the middle of the batch", std::vector<std::size_t>(8, 200), 5, 0, 0},
      {"a packet that comes while the drained batch is flushed", {64, 64, 64, 64}, 0, 2, 4, 1},
      {"a batch cut short, then packets while it is flushed", std::vector<std::size_t>(34, 100), 0, 2, 34, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<ScriptedP2PLink> link = Renew(c.queue_limit);
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      packets.push_back(UdpAToB(c.lengths[i], static_cast<std::uint16_t>(6000 + i)));
      if (i < c.lengths.size() - c.late) a_.Device->Inject(packets.back());
    }
    if (c.late != 0) {
      link->RunOnNextFlush([&] {
        for (std::size_t i = c.lengths.size() - c.late; i < c.lengths.size(); ++i) a_.Device->Inject(packets[i]);
      });
    }
    StartTunnel(a_);
    for (const Bytes& packet : packets) EXPECT_EQ(ReceivePacket(b_, packet.size()), packet);
    ASSERT_TRUE(Settled([&] { return a_.Device->WaitingReads() == 1; }))
        << a_.Device->TryReadCount() << " " << a_.Device->ReadCalls() << " " << a_.Tunnel->DroppedPackets();
    EXPECT_EQ(a_.Device->TryReadCount() + a_.Device->ReadCalls() - 1, packets.size());
    EXPECT_EQ(a_.Tunnel->DroppedPackets(), 0);
    if (c.flushes != 0) {
      EXPECT_EQ(link->FlushCalls(), c.flushes);
      EXPECT_EQ(link->QueueCalls(), c.queued);
      EXPECT_EQ(link->SendCalls(), 0u);
    } else {
      // The refused frame went by the ordinary send, behind the five queued.
      EXPECT_GE(link->FlushCalls(), 2u);
      EXPECT_GE(link->SendCalls() + link->FastSendCalls(), 1u);
    }
  }
}

}  // namespace
}  // namespace morvane::p2p::tunnel_test
