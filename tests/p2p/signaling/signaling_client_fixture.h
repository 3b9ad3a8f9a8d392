// What the signalling client tests share: two clients registered with the
// test coordinator on loopback, recorders of their events, and the manual
// timer source every client's clock, waits and time limits run on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/signaling/p2p_signaling_client.h"
#include "quic/security/pre_shared_key_provider.h"
#include "runtime/thread_pool.h"
#include "testing/coordinator/test_coordinator.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/run_outcome.h"

namespace morvane::p2p::signaling_test {

using test::CoordinatorFaults;
using test::TestCoordinator;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr char kSecret[] = "signalling test secret";
constexpr char kGroup[] = "group-1";

// Errors come back as fresh copies, so no exception object is shared with
// the pool thread that raised it.
template <typename T>
T Await(asio::awaitable<T> work) {
  return test::RunWithFreshErrors(std::move(work), kLimit);
}

template <typename F>
CoordinatorFaults With(F set) {
  CoordinatorFaults faults;
  set(faults);
  return faults;
}

// What one client's events said, collected on the pool's threads.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<IP2PLink>>> links;
  std::vector<std::uint64_t> generations;
  std::vector<DiscoveredPeer> peers;
  std::vector<std::string> disconnects;
  std::vector<P2PTraversalEvent> traversal;

  void Attach(P2PSignalingClient& client) {
    client.LinkEstablished.Subscribe([this](std::uint64_t peer, const std::shared_ptr<IP2PLink>& link) {
      Note([&] { links.emplace_back(peer, link); });
    });
    client.PeerGenerationStarted.Subscribe([this](std::uint64_t peer) { Note([&] { generations.push_back(peer); }); });
    client.PeerChanged.Subscribe([this](const DiscoveredPeer& peer) { Note([&] { peers.push_back(peer); }); });
    client.TraversalStateChanged.Subscribe(
        [this](const P2PTraversalEvent& event) { Note([&] { traversal.push_back(event); }); });
    client.Disconnected.Subscribe([this](const std::exception_ptr& error) {
      std::string text;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        text = e.what();
      }
      Note([&] { disconnects.push_back(text); });
    });
  }
  template <typename F>
  void Note(F change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }
  // Waits until `ready` holds (under the lock), at most kLimit.
  template <typename P>
  bool WaitFor(P ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLimit, ready);
  }
  // The traversal events of `kind` so far.
  std::vector<P2PTraversalEvent> Events(P2PTraversalEventKind kind) {
    std::lock_guard lock(mutex);
    std::vector<P2PTraversalEvent> out;
    for (const P2PTraversalEvent& event : traversal) {
      if (event.Kind == kind) out.push_back(event);
    }
    return out;
  }
  std::size_t Count(P2PTraversalEventKind kind) {
    std::lock_guard lock(mutex);
    return Seen(kind);
  }
  // The same for a WaitFor predicate, which runs under the lock.
  std::size_t Seen(P2PTraversalEventKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(traversal.begin(), traversal.end(), [&](const auto& e) { return e.Kind == kind; }));
  }
  std::shared_ptr<IP2PLink> Link(std::uint64_t peer, P2PTransportKind kind) {
    std::lock_guard lock(mutex);
    for (const auto& [id, link] : links) {
      if (id == peer && link->Kind() == kind) return link;
    }
    return nullptr;
  }
  // The links of `kind` announced so far; the count also for a WaitFor
  // predicate, which runs under the lock.
  std::size_t LinkCount(P2PTransportKind kind) {
    std::lock_guard lock(mutex);
    return SeenLinks(kind);
  }
  std::size_t SeenLinks(P2PTransportKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(links.begin(), links.end(), [&](const auto& l) { return l.second->Kind() == kind; }));
  }
  // The link of `kind` announced last, or null.
  std::shared_ptr<IP2PLink> LastLink(P2PTransportKind kind) {
    std::lock_guard lock(mutex);
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      if (it->second->Kind() == kind) return it->second;
    }
    return nullptr;
  }
  // The traversal events so far, one line each, for failure messages.
  std::string Trace() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const P2PTraversalEvent& event : traversal) {
      out += std::string(P2PTraversalEventKindName(event.Kind)) + " #" + std::to_string(event.AttemptNumber) + " " +
             event.Detail.value_or("") + "\n";
    }
    return out;
  }
  std::size_t TraversalCount() {
    std::lock_guard lock(mutex);
    return traversal.size();
  }
  std::shared_ptr<IP2PLink> LinkById(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& [peer, link] : links) {
      if (link->Id() == id) return link;
    }
    return nullptr;
  }
};

class P2PSignalingClientTest : public ::testing::Test {
 protected:
  void StartCoordinator(test::TestCoordinatorOptions options = {}) {
    options.Secret = kSecret;
    options.Network = asio::ip::make_address_v4("10.0.0.0");
    options.PrefixLength = 24;
    options.PunchRequestInterval = std::chrono::nanoseconds(0);
    coordinator_ = TestCoordinator::Start(std::move(options));
  }
  void TearDown() override {
    for (auto& client : clients_) Await(client->DisposeAsync());
    for (auto& client : clients_) EXPECT_EQ(client->TrackedCount(), 0u);
    clients_.clear();
    if (coordinator_) coordinator_->Dispose();
  }
  std::shared_ptr<P2PConnectionOptions> Options(const std::string& peer) {
    auto options = std::make_shared<P2PConnectionOptions>();
    options->SessionId = kGroup;
    options->PeerId = peer;
    options->ClientVersion = "1.2.3";
    options->ClientPlatform = "linux-x64";
    options->ShutdownTimeout = std::chrono::seconds(2);
    options->TcpPunchTimeout = std::chrono::milliseconds(500);
    return options;
  }
  // A client on the fixture's manual timer source (or on `clients_timers_`).
  std::shared_ptr<P2PSignalingClient> MakeClient(std::shared_ptr<P2PConnectionOptions> options, Recorder& recorder) {
    auto client = P2PSignalingClient::Create(std::move(options), quic::PreSharedKeyProvider::FromSharedSecret(kSecret),
                                             *clients_timers_);
    recorder.Attach(*client);
    clients_.push_back(client);
    return client;
  }
  std::string ConnectError(P2PSignalingClient& client) {
    return testing::RunErrorText(client.ConnectAsync(coordinator_->EndPoint(), std::nullopt));
  }
  void Connect(P2PSignalingClient& client) { ASSERT_EQ(ConnectError(client), ""); }
  // Two registered clients that have each other's relay links.
  void ConnectPair(std::shared_ptr<P2PConnectionOptions> a = nullptr,
                   std::shared_ptr<P2PConnectionOptions> b = nullptr) {
    a_ = MakeClient(a != nullptr ? std::move(a) : Options("node-a"), ra_);
    b_ = MakeClient(b != nullptr ? std::move(b) : Options("node-b"), rb_);
    Connect(*a_);
    Connect(*b_);
    ASSERT_TRUE(ra_.WaitFor([&] { return ra_.links.size() == 2; }));
    ASSERT_TRUE(rb_.WaitFor([&] { return rb_.links.size() == 2; }));
  }

  // Recorders outlive the clients, which TearDown disposes.
  Recorder& NewRecorder() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

  std::vector<std::unique_ptr<Recorder>> recorders_;
  test::ManualTimerSource timers_;  // outlives the clients
  // Where clients made from here on take their time.
  runtime::TimerSource* clients_timers_ = &timers_;
  std::shared_ptr<TestCoordinator> coordinator_;
  std::vector<std::shared_ptr<P2PSignalingClient>> clients_;
  Recorder& ra_ = NewRecorder();
  Recorder& rb_ = NewRecorder();
  std::shared_ptr<P2PSignalingClient> a_;
  std::shared_ptr<P2PSignalingClient> b_;
};

inline Bytes Frame(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

inline Bytes ReceiveBytes(IP2PLink& link) {
  P2PReceiveResult result = Await(link.ReceiveAsync());
  const MutableByteSpan bytes = result.Memory();
  Bytes out(bytes.begin(), bytes.end());
  result.Dispose();
  return out;
}

}  // namespace morvane::p2p::signaling_test
