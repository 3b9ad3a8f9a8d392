// Two nodes joined by in-memory links: a session, a memory packet device,
// a router and a tunnel on each, all run by the test thread on one test
// executor. Sessions run on real time with default timings (nothing in a
// test comes near them); the tunnels run on one manual clock, so send
// time-outs, retry delays and assembly lifetimes are stepped, never waited
// for, and a test checks the nodes' state once the executor is idle instead
// of polling for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/session/p2p_multipath_session.h"
#include "p2p/tunneling/p2p_ipv4_packet_router.h"
#include "p2p/tunneling/p2p_tun_multipath_tunnel.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/memory_tun_device.h"
#include "testing/p2p/scripted_p2p_link.h"
#include "testing/packet_forge.h"
#include "testing/test_executor.h"

namespace morvane::p2p::tunnel_test {

using namespace std::chrono_literals;
using testing::LinkSendAction;
using testing::MemoryTunDevice;
using testing::ScriptedP2PLink;

struct TunnelNode {
  std::shared_ptr<P2PMultipathSession> Session;
  std::shared_ptr<MemoryTunDevice> Device;
  std::shared_ptr<P2PIpv4PacketRouter> Router;
  std::shared_ptr<P2PTunMultipathTunnel> Tunnel;
  std::uint64_t PeerId = 0;
  test::TestExecutor* Executor = nullptr;  // the fixture's

  // Runs `work` on the fixture's executor until it ends.
  template <typename T>
  T Await(asio::awaitable<T> work) const {
    return Executor->Run(std::move(work));
  }
};

class TunnelFixture : public ::testing::Test {
 protected:
  static constexpr char kAddressA[] = "10.77.0.1";
  static constexpr char kAddressB[] = "10.77.0.2";

  void SetUp() override {
    a_ = MakeNode("node-a");
    b_ = MakeNode("node-b");
    a_.Router->SetRoute(asio::ip::make_address(kAddressB), b_.PeerId);
    b_.Router->SetRoute(asio::ip::make_address(kAddressA), a_.PeerId);
  }

  void TearDown() override {
    for (TunnelNode* node : {&a_, &b_}) {
      if (node->Tunnel) Await(node->Tunnel->DisposeAsync());
      Await(node->Session->DisposeAsync());
    }
  }

  TunnelNode MakeNode(const char* peer) {
    auto options = std::make_shared<P2PConnectionOptions>();
    options->SessionId = "tunnel-test";
    options->PeerId = peer;
    TunnelNode node;
    node.Executor = &executor_;
    node.Session = P2PMultipathSession::Create(options, runtime::TimerSource::System(), executor_.Executor());
    node.Device = std::make_shared<MemoryTunDevice>();
    node.Router = std::make_shared<P2PIpv4PacketRouter>();
    node.PeerId = node.Session->LocalPeerId();
    return node;
  }

  // A datagram link pair with a fast path, as a direct QUIC datagram link.
  static ScriptedP2PLink::Options DatagramLink(bool fast_send = true) {
    ScriptedP2PLink::Options options;
    options.Link.Id = "datagram";
    options.Link.Kind = P2PTransportKind::Quic;
    options.Link.IsReliable = false;
    options.Link.MaximumPacketSize = 1400;
    options.Link.QueueCapacity = 4096;
    options.FastSend = fast_send;
    options.RecordFrames = false;
    return options;
  }

  // Joins a and b; returns (a's end, b's end).
  std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> Join(
      ScriptedP2PLink::Options options = DatagramLink()) {
    auto ends = ScriptedP2PLink::CreatePair(options);
    a_.Session->AddLink(b_.PeerId, ends.first);
    b_.Session->AddLink(a_.PeerId, ends.second);
    return ends;
  }

  // Fresh nodes routed to each other and joined by a batching fast link
  // whose queue holds `limit` frames (0: any number); returns A's end.
  std::shared_ptr<ScriptedP2PLink> RenewWithBatchingLink(std::size_t limit = 0) {
    TunnelFixture::TearDown();
    TunnelFixture::SetUp();
    ScriptedP2PLink::Options options = DatagramLink();
    options.Batches = true;
    options.QueueLimit = limit;
    return Join(options).first;
  }

  void StartTunnel(TunnelNode& node, const P2PTunMultipathTunnel::Timings& timings = {}) {
    node.Tunnel =
        P2PTunMultipathTunnel::Create(node.Device, node.Session, node.Router, timers_, timings, executor_.Executor());
    node.Tunnel->Start();
  }

  // The next payload the node's session delivered (read directly, with no
  // tunnel on that node).
  static Bytes NextMessage(TunnelNode& node) {
    P2PMessage message = node.Await(node.Session->InboundMessages().ReadAsync());
    const MutableByteSpan payload = message.Payload();
    return Bytes(payload.begin(), payload.end());
  }
  // Sends a raw payload from `from` to `to` as the tunnel would.
  static void SendRaw(TunnelNode& from, const TunnelNode& to, const Bytes& payload) {
    from.Await(from.Session->SendAsync(to.PeerId, payload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal));
  }
  static Bytes NextWritten(TunnelNode& node) { return node.Await(node.Device->Written().ReadAsync()); }

  static Bytes Udp(const char* source, const char* destination, std::size_t total_length, std::uint16_t port = 5000) {
    return test::PacketForge::Ipv4(source, destination).Udp(4000, port).PayloadSize(total_length - 28).Build();
  }
  Bytes UdpAToB(std::size_t total_length, std::uint16_t port = 5000) const {
    return Udp(kAddressA, kAddressB, total_length, port);
  }
  Bytes UdpBToA(std::size_t total_length, std::uint16_t port = 5000) const {
    return Udp(kAddressB, kAddressA, total_length, port);
  }

  // Runs `work` on the executor until it ends.
  template <typename T>
  T Await(asio::awaitable<T> work) {
    return executor_.Run(std::move(work));
  }
  // Runs the nodes until nothing is left for them to do now, then answers
  // `condition`.
  template <typename F>
  bool Settled(F condition) {
    executor_.RunUntilIdle();
    return condition();
  }
  // Moves the tunnels' clock, running what each deadline on the way wakes.
  void Advance(std::chrono::nanoseconds step) { executor_.Advance(timers_, step); }

  // First, so that it goes last: what the timers and nodes leave queued on
  // it is dropped after they are gone.
  test::TestExecutor executor_;
  test::ManualTimerSource timers_;
  TunnelNode a_;
  TunnelNode b_;
};

}  // namespace morvane::p2p::tunnel_test
