// Shared set-up of the session tests: shrunk timings on a manual clock,
// links of each kind, frames built by hand, and counts of events. The
// one-session fixture runs its session on a test executor the test thread
// drives, so a check runs the session until idle and looks once instead of
// waiting for other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/protocol/p2p_connection_options.h"
#include "p2p/protocol/p2p_frame_codec.h"
#include "p2p/session/p2p_multipath_session.h"
#include "runtime/thread_pool.h"
#include "testing/fresh_errors.h"
#include "testing/manual_timer_source.h"
#include "testing/p2p/scripted_p2p_link.h"
#include "testing/test_executor.h"

namespace morvane::p2p::session_test {

using testing::LinkSendAction;
using testing::ScriptedP2PLink;
using namespace std::chrono_literals;

inline constexpr auto kRunLimit = std::chrono::seconds(20);

// Options with the test timings: RTO 20 ms (so the maintenance tick is
// 20 ms), at most 160 ms, keep-alive 50 ms, idle 150 ms, stall 50 ms.
inline std::shared_ptr<P2PConnectionOptions> ShrunkOptions(const std::string& session, const std::string& peer) {
  auto options = std::make_shared<P2PConnectionOptions>();
  options->SessionId = session;
  options->PeerId = peer;
  options->RetransmitTimeout = 20ms;
  options->MaximumRetransmitTimeout = 160ms;
  options->KeepAliveInterval = 50ms;
  options->LinkIdleTimeout = 150ms;
  options->SendStallTimeout = 50ms;
  options->MaximumRetries = 4;
  return options;
}

inline constexpr auto kTick = 20ms;

// The link kinds as the session meets them.
enum class LinkKind { DirectDatagram, DatagramRelay, DirectStream, DirectTcp, StreamRelay };

inline const char* LinkKindName(LinkKind kind) {
  switch (kind) {
    case LinkKind::DirectDatagram:
      return "direct datagram";
    case LinkKind::DatagramRelay:
      return "datagram relay";
    case LinkKind::DirectStream:
      return "direct stream";
    case LinkKind::DirectTcp:
      return "direct TCP";
    case LinkKind::StreamRelay:
      return "stream relay";
  }
  return "?";
}

inline ScriptedP2PLink::Options LinkOptions(LinkKind kind, test::ManualTimerSource& timers, std::string id = {}) {
  ScriptedP2PLink::Options options;
  options.Timers = &timers;
  options.Link.TimeSource = &timers.GetClock();
  options.Link.Id = id.empty() ? LinkKindName(kind) : std::move(id);
  switch (kind) {
    case LinkKind::DirectDatagram:
      options.Link.Kind = P2PTransportKind::Quic;
      options.Link.IsReliable = false;
      options.Link.MaximumPacketSize = 1400;
      options.FastSend = true;
      break;
    case LinkKind::DatagramRelay:
      options.Link.Kind = P2PTransportKind::QuicDatagramRelay;
      options.Link.IsReliable = false;
      options.Link.MaximumPacketSize = 1300;
      break;
    case LinkKind::DirectStream:
      options.Link.Kind = P2PTransportKind::Quic;
      break;
    case LinkKind::DirectTcp:
      options.Link.Kind = P2PTransportKind::TcpDirect;
      break;
    case LinkKind::StreamRelay:
      options.Link.Kind = P2PTransportKind::QuicRelay;
      break;
  }
  return options;
}

// Errors come back as fresh copies, so no exception object crosses threads.
template <typename T>
T Await(asio::awaitable<T> work) {
  return test::RunWithFreshErrors(std::move(work), kRunLimit);
}

// A subscription that ends with its scope, so that a handler never outlives
// what it captured.
template <typename... Args>
class [[nodiscard]] ScopedSubscription {
 public:
  template <typename F>
  ScopedSubscription(runtime::Event<Args...>& event, F&& handler)
      : event_(event), subscription_(event.Subscribe(std::forward<F>(handler))) {}
  ~ScopedSubscription() { event_.Unsubscribe(subscription_); }
  ScopedSubscription(const ScopedSubscription&) = delete;
  ScopedSubscription& operator=(const ScopedSubscription&) = delete;

 private:
  runtime::Event<Args...>& event_;
  typename runtime::Event<Args...>::Subscription subscription_;
};
template <typename... Args, typename F>
ScopedSubscription(runtime::Event<Args...>&, F&&) -> ScopedSubscription<Args...>;

// Counts calls and lets a test wait for a number of them (a test whose
// session runs on the pool) or check them once its executor is idle.
class CallCounter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool WaitFor(int count, std::chrono::nanoseconds timeout = kRunLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// The data frames among those handed to a link.
inline std::vector<Bytes> DataFrames(const ScriptedP2PLink& link) {
  std::vector<Bytes> data;
  for (Bytes& frame : link.Frames()) {
    P2PDecodedFrame decoded;
    if (P2PFrameCodec::TryDecode(frame, decoded) && decoded.Type == P2PFrameType::Data)
      data.push_back(std::move(frame));
  }
  return data;
}

// One session on a manual clock whose peer is played by the test through the
// far ends of its links.
class SessionFixture : public ::testing::Test {
 protected:
  static constexpr char kSession[] = "group";
  static constexpr char kLocal[] = "node-a";
  static constexpr char kRemote[] = "node-b";

  void SetUp() override { CreateSession(ShrunkOptions(kSession, kLocal)); }

  void CreateSession(std::shared_ptr<P2PConnectionOptions> options) {
    options_ = std::move(options);
    const auto delays_before = timers_.DelaysStarted();
    session_ = P2PMultipathSession::Create(options_, timers_, executor_.Executor());
    removed_subscription_ = session_->LinkRemoved.Subscribe([this](std::uint64_t, const std::string& id) {
      {
        std::lock_guard lock(removed_mutex_);
        removed_ids_.push_back(id);
      }
      removed_.Add();
    });
    // The maintenance loop is asleep on the manual clock.
    executor_.RunUntilIdle();
    ASSERT_GE(timers_.DelaysStarted(), delays_before + 1);
  }

  void TearDown() override {
    if (session_ != nullptr) Await(session_->DisposeAsync());
  }

  // Attaches a new link of `kind`; returns (session's end, far end).
  std::pair<std::shared_ptr<ScriptedP2PLink>, std::shared_ptr<ScriptedP2PLink>> Attach(LinkKind kind,
                                                                                       std::string id = {}) {
    auto ends = ScriptedP2PLink::CreatePair(LinkOptions(kind, timers_, std::move(id)));
    session_->AddLink(remote_, ends.first);
    return ends;
  }

  // One maintenance tick: the clock moves one period and the loop finishes
  // its pass.
  void Tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      const auto started = timers_.DelaysStarted();
      executor_.Advance(timers_, kTick);
      ASSERT_GE(timers_.DelaysStarted(), started + 1);
    }
  }
  // Moves the clock by `span` (less than a tick), without passing a tick.
  void AdvanceWithinTick(std::chrono::nanoseconds span) {
    ASSERT_LT(span, kTick);
    executor_.Advance(timers_, span);
  }

  // Runs `work` on the executor until it ends.
  template <typename T>
  T Await(asio::awaitable<T> work) {
    return executor_.Run(std::move(work));
  }
  // Starts `work` on the executor; it moves while the test runs the executor.
  test::TestExecutor::Started<void> Start(asio::awaitable<void> work) { return executor_.Start(std::move(work)); }
  // Runs the session until nothing is left for it to do now, then answers
  // whether `work` has ended.
  bool Finishes(const test::TestExecutor::Started<void>& work) {
    executor_.RunUntilIdle();
    return work.Done();
  }
  // Runs the session until idle, then answers whether `counter` has reached
  // `count`.
  bool Reached(const CallCounter& counter, int count) {
    executor_.RunUntilIdle();
    return counter.Count() >= count;
  }

  P2POwnedBuffer Frame(P2PFrameType type, P2PDeliveryMode mode, std::uint64_t sequence, std::uint64_t ack,
                       ByteSpan payload = {}) const {
    return P2PFrameCodec::Encode(type, mode, P2PTrafficClass::Normal, session_->SessionHash(), remote_,
                                 session_->LocalPeerId(), sequence, ack, payload);
  }
  void Inject(ScriptedP2PLink& far, const P2POwnedBuffer& frame) {
    Await(far.Inner().SendAsync(frame.Memory(), P2PTrafficClass::Normal));
  }
  // The next frame the session sent to the far end, decoded.
  P2PDecodedFrame NextFrame(ScriptedP2PLink& far, P2PReceiveResult& holder) {
    holder = Await(far.ReceiveAsync());
    P2PDecodedFrame decoded;
    EXPECT_TRUE(P2PFrameCodec::TryDecode(holder.Memory(), decoded));
    return decoded;
  }

  void Send(ByteSpan payload, P2PDeliveryMode mode = P2PDeliveryMode::Unreliable,
            P2PTrafficClass traffic_class = P2PTrafficClass::Normal) {
    Await(session_->SendAsync(remote_, payload, mode, traffic_class));
  }

  std::shared_ptr<P2PLinkState> StateOf(const IP2PLink& link) {
    auto peer = session_->FindPeer(remote_);
    if (peer == nullptr) return nullptr;
    for (auto& state : peer->SnapshotLinks()) {
      if (state->Link.get() == &link) return state;
    }
    return nullptr;
  }

  std::vector<std::string> RemovedIds() {
    std::lock_guard lock(removed_mutex_);
    return removed_ids_;
  }

  // First, so that it goes last: what the session leaves queued on it is
  // dropped after the session and the clock are gone.
  test::TestExecutor executor_;
  test::ManualTimerSource timers_;
  std::shared_ptr<P2PConnectionOptions> options_;
  std::shared_ptr<P2PMultipathSession> session_;
  const std::uint64_t remote_ = P2PFrameCodec::HashIdentifier(kRemote);
  CallCounter removed_;
  std::mutex removed_mutex_;
  std::vector<std::string> removed_ids_;
  runtime::Event<std::uint64_t, const std::string&>::Subscription removed_subscription_;
};

}  // namespace morvane::p2p::session_test
