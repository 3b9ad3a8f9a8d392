// The proxy gateway's TCP engine against a scripted peer: the test plays the
// peer (it builds the peer's segments and reads what the engine sends), a
// fake LAN stream plays the LAN host, and virtual time drives every timer.
#include "client/devices/proxy_gateway_tcp.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include "common/errors.h"
#include "common/ipv4_packet.h"
#include "runtime/async_queue.h"
#include "runtime/one_shot.h"
#include "testing/manual_timer_source.h"
#include "testing/packet_forge.h"
#include "testing/test_executor.h"

namespace morvane::client::proxy_gateway_tcp_test {
namespace {

using namespace std::chrono_literals;
using test::ManualTimerSource;
using test::PacketForge;

const std::uint32_t kPeer = PacketForge::Address("10.8.0.2");
const std::uint32_t kLan = PacketForge::Address("192.168.1.20");
constexpr std::uint16_t kPeerPort = 51514;
constexpr std::uint16_t kLanPort = 443;
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The LAN host's end of the flow's stream.
class FakeLan final : public IProxyGatewayLanStream {
 public:
  struct Item {
    Bytes data;
    bool end = false;
    bool fail = false;
  };

  asio::awaitable<std::size_t> ReceiveAsync(MutableByteSpan buffer, runtime::CancellationToken token) override {
    SetReading(true, 0);
    struct Leave {
      FakeLan& lan;
      std::size_t taken = 0;
      ~Leave() { lan.SetReading(false, taken); }
    } leave{*this};
    Item item = co_await incoming_.ReadAsync(token);
    leave.taken = 1;
    if (item.fail) throw IoError("connection reset by the LAN host");
    if (item.end) co_return 0;
    EXPECT_LE(item.data.size(), buffer.size());
    std::copy(item.data.begin(), item.data.end(), buffer.begin());
    co_return item.data.size();
  }

  asio::awaitable<void> SendAsync(ByteSpan data, runtime::CancellationToken token) override {
    std::shared_ptr<runtime::OneShot<void>> hold;
    {
      std::lock_guard lock(mutex_);
      hold = hold_;
      if (hold != nullptr) ++writes_waiting_;
    }
    if (hold != nullptr) co_await hold->WaitAsync(token);
    std::lock_guard lock(mutex_);
    ++writes_;
    if (write_error_ != nullptr) throw IoError(write_error_);
    written_.insert(written_.end(), data.begin(), data.end());
  }

  void ShutdownSend() override { shut_down_.store(true); }
  void SetNoDelay() override { no_delay_.store(true); }

  // The LAN host sends / closes / fails.
  void Send(std::string_view text) { Offer(Item{Text(text)}); }
  void Close() { Offer(Item{{}, true}); }
  void Fail() { Offer(Item{{}, false, true}); }

  // The LAN host stops reading: writes wait until ReleaseWrites.
  void HoldWrites() {
    std::lock_guard lock(mutex_);
    hold_ = std::make_shared<runtime::OneShot<void>>();
  }
  void ReleaseWrites() {
    std::shared_ptr<runtime::OneShot<void>> hold;
    {
      std::lock_guard lock(mutex_);
      hold = std::exchange(hold_, nullptr);
    }
    if (hold != nullptr) hold->TrySetResult();
  }
  // Writes that have waited for ReleaseWrites so far.
  int WritesHeld() const {
    std::lock_guard lock(mutex_);
    return writes_waiting_;
  }
  // Later writes fail with this message (nullptr: they succeed).
  void SetWriteError(const char* message) {
    std::lock_guard lock(mutex_);
    write_error_ = message;
  }
  std::string Written() const {
    std::lock_guard lock(mutex_);
    return std::string(written_.begin(), written_.end());
  }
  int Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  bool ShutDown() const { return shut_down_.load(); }
  bool NoDelay() const { return no_delay_.load(); }
  // A read waits and everything offered has been taken.
  bool ReadWaiting() const {
    std::lock_guard lock(mutex_);
    return reading_ && taken_ == offered_;
  }

 private:
  void Offer(Item item) {
    {
      std::lock_guard lock(mutex_);
      ++offered_;
    }
    ASSERT_TRUE(incoming_.TryWrite(std::move(item)));
  }
  void SetReading(bool reading, std::size_t taken) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
    taken_ += taken;
  }

  runtime::AsyncQueue<Item> incoming_;
  bool reading_ = false;
  std::size_t offered_ = 0;
  std::size_t taken_ = 0;
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> no_delay_{false};
  mutable std::mutex mutex_;
  Bytes written_;
  const char* write_error_ = nullptr;
  int writes_ = 0;
  std::shared_ptr<runtime::OneShot<void>> hold_;
  int writes_waiting_ = 0;
};

// One packet the engine handed to the device.
struct Sent {
  std::int64_t at_ms = 0;  // virtual time since the harness started
  bool queued = false;     // EnqueueAsync (a batch transmission) rather than Emit
  Bytes packet;

  ByteSpan Tcp() const { return ByteSpan(packet).subspan(Ipv4HeaderLength(packet)); }
  std::uint8_t Flags() const { return Tcp()[13]; }
  std::uint32_t Seq() const { return ReadU32BE(Tcp().data() + 4); }
  std::uint32_t Ack() const { return ReadU32BE(Tcp().data() + 8); }
  std::uint16_t Window() const { return ReadU16BE(Tcp().data() + 14); }
  std::size_t HeaderLength() const { return static_cast<std::size_t>(Tcp()[12] >> 4) * 4; }
  std::string Payload() const {
    const ByteSpan data = Tcp().subspan(HeaderLength());
    return std::string(data.begin(), data.end());
  }
};

// Virtual time that also tells which time-out the engine set last, so the
// test knows when the engine is parked on it.
class CountingTimers final : public runtime::TimerSource {
 public:
  const Clock& GetClock() const noexcept override { return manual.GetClock(); }
  asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay, runtime::CancellationToken token) override {
    return manual.DelayAsync(delay, std::move(token));
  }
  runtime::CancellationSource CreateTimeout(std::span<const runtime::CancellationToken> parents,
                                            std::chrono::nanoseconds delay) override {
    const std::int64_t deadline = Now() + Clock::ToTicks(delay);
    runtime::CancellationSource source = manual.CreateTimeout(parents, delay);
    std::lock_guard lock(mutex_);
    ++created_;
    last_deadline_ = deadline;
    return source;
  }
  using TimerSource::CreateTimeout;

  // Time-outs created so far and the deadline of the last one.
  std::pair<std::uint64_t, std::int64_t> Last() const {
    std::lock_guard lock(mutex_);
    return {created_, last_deadline_};
  }

  ManualTimerSource manual;

 private:
  mutable std::mutex mutex_;
  std::uint64_t created_ = 0;
  std::int64_t last_deadline_ = 0;
};

// The device's side of a flow, recording everything.
class ScriptedFlow final : public ProxyGatewayTcpFlow {
 public:
  ScriptedFlow(CountingTimers& timers, test::TestExecutor& executor)
      : ProxyGatewayTcpFlow(kPeer, kPeerPort, kLan, kLanPort, executor.Executor()),
        executor_(executor),
        timers_(timers),
        start_(timers.Now()) {}

  void Emit(Bytes packet) override {
    if (!Allows()) return;
    Record(std::move(packet), false);
  }
  asio::awaitable<void> EnqueueAsync(Bytes packet, runtime::CancellationToken token) override {
    token.ThrowIfCancellationRequested();
    Record(std::move(packet), true);
    co_return;
  }
  bool Allows() const override { return allows_.load(); }
  void Remove() override {
    bool expected = false;
    if (!disposed_.compare_exchange_strong(expected, true)) return;
    removed_at_ms_.store(NowMs());
    cancel_.Cancel();
    CancelSignals();
  }
  bool IsDisposed() const override { return disposed_.load(); }
  void Touch() override { touches_.fetch_add(1); }
  IProxyGatewayLanStream& Lan() override { return lan; }
  runtime::CancellationToken Token() const override { return cancel_.Token(); }
  runtime::TimerSource& Timers() const override { return timers_; }

  std::int64_t NowMs() const { return (timers_.Now() - start_) / 1'000'000; }
  // The first segment not taken yet, once the engine has done what it can
  // now; none when it has sent nothing more.
  std::optional<Sent> Next() {
    executor_.RunUntilIdle();
    std::lock_guard lock(mutex_);
    if (sent_.empty()) return std::nullopt;
    Sent first = std::move(sent_.front());
    sent_.pop_front();
    return first;
  }
  std::vector<Sent> TakeAll() {
    executor_.RunUntilIdle();
    std::lock_guard lock(mutex_);
    std::vector<Sent> all(std::make_move_iterator(sent_.begin()), std::make_move_iterator(sent_.end()));
    sent_.clear();
    return all;
  }
  std::int64_t RemovedAtMs() const { return removed_at_ms_.load(); }
  int Touches() const { return touches_.load(); }
  void Revoke() { allows_.store(false); }

  FakeLan lan;

 private:
  void Record(Bytes packet, bool queued) {
    EXPECT_EQ(test::ChecksumErrors(packet), "");
    std::lock_guard lock(mutex_);
    sent_.push_back(Sent{NowMs(), queued, std::move(packet)});
  }

  test::TestExecutor& executor_;
  CountingTimers& timers_;
  const std::int64_t start_;
  runtime::CancellationSource cancel_;
  std::atomic<bool> allows_{true};
  std::atomic<bool> disposed_{false};
  std::atomic<std::int64_t> removed_at_ms_{-1};
  std::atomic<int> touches_{0};
  std::mutex mutex_;
  std::deque<Sent> sent_;
};

class TcpHarness {
 public:
  explicit TcpHarness(std::uint32_t isn = 0x1000'0000, std::uint32_t peer_isn = 5000)
      : isn(isn), peer_isn(peer_isn), flow(std::make_shared<ScriptedFlow>(timers, executor)) {}
  ~TcpHarness() {
    flow->Remove();
    if (started_) {
      EXPECT_TRUE(Settled([&] { return pump_done_->load(); }));
    }
  }

  Bytes Syn(const Bytes& options = {}, std::uint16_t window = 65535) const {
    PacketForge forge = PacketForge::Ipv4(kPeer, kLan);
    forge.Tcp(kPeerPort, kLanPort).TcpFlags(kTcpSyn).Sequence(peer_isn).Window(window);
    if (!options.empty()) forge.TcpOption(options);
    return forge.Build();
  }
  // A segment from the peer; sequence and acknowledgement are offsets from
  // the first byte after each side's SYN.
  Bytes Peer(std::uint8_t flags, std::uint32_t seq_offset, std::uint32_t ack_offset, std::string_view data = "",
             std::uint16_t window = 65535) const {
    return PacketForge::Ipv4(kPeer, kLan)
        .Tcp(kPeerPort, kLanPort)
        .TcpFlags(flags)
        .Sequence(peer_isn + 1 + seq_offset)
        .Acknowledgement(isn + 1 + ack_offset)
        .Window(window)
        .Payload(Text(data))
        .Build();
  }

  // The flow opened by `syn` and its LAN connection made; the pump starts.
  void Open(const Bytes& syn) {
    ProxyGatewayTcp::BeginFromSyn(*flow, syn, isn);
    ProxyGatewayTcp::CompleteOpening(*flow, syn);
    StartPump();
  }
  void StartPump() {
    started_ = true;
    auto done = pump_done_;
    asio::co_spawn(executor.Executor(), ProxyGatewayTcp::RunTcpAsync(flow),
                   [done](std::exception_ptr) { done->store(true); });
  }
  // Opens, takes the SYN-ACK, acknowledges it and waits until the pump reads the LAN.
  void Establish(std::uint16_t window = 65535, const Bytes& options = {}) {
    Open(Syn(options));
    const auto syn_ack = flow->Next();
    ASSERT_TRUE(syn_ack.has_value());
    ASSERT_EQ(syn_ack->Flags(), kTcpSyn | kTcpAck);
    ASSERT_EQ(Deliver(Peer(kTcpAck, 0, 0, "", window)), "");
    ASSERT_TRUE(Settled([&] { return flow->lan.ReadWaiting(); }));
  }

  // Hands a peer segment to the receive side and waits until what it took
  // has been written to the LAN (and acknowledged); the error text, "" on
  // success.
  std::string Deliver(const Bytes& packet) {
    std::string error = DeliverNow(packet);
    EXPECT_TRUE(Settled([&] { return !flow->LanWriterRunning(); }));
    return error;
  }
  // The same without waiting for the LAN writer.
  std::string DeliverNow(const Bytes& packet) {
    try {
      executor.Run(ProxyGatewayTcp::ReceiveAsync(flow, packet));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Advances virtual time in 100 ms steps; whenever the engine's time-out or
  // delay fell due, checks that it has parked again (or ended).
  void Step(std::chrono::milliseconds total) {
    for (auto passed = 0ms; passed < total; passed += 100ms) {
      const auto [mark, deadline] = timers.Last();
      const bool delaying = timers.manual.PendingDelays() > 0;
      executor.Advance(timers.manual, 100ms);
      if (timers.Now() >= deadline || (delaying && timers.manual.PendingDelays() == 0)) {
        EXPECT_TRUE(Settle(mark));
      }
    }
  }
  std::uint64_t Mark() const { return timers.Last().first; }
  // The LAN host sends; returns once the engine has sent what it can and parked.
  bool LanSends(std::string_view text) {
    const std::uint64_t mark = Mark();
    flow->lan.Send(text);
    return Settle(mark);
  }
  // The engine has set a time-out after `mark`, or sleeps, or reads the LAN,
  // or has ended.
  bool Settle(std::uint64_t mark) {
    return Settled([&] {
      return pump_done_->load() || timers.Last().first > mark || timers.manual.PendingDelays() > 0 ||
             flow->lan.ReadWaiting();
    });
  }
  bool PumpDone() const { return pump_done_->load(); }
  bool WaitPumpDone() {
    return Settled([&] { return pump_done_->load(); });
  }
  // Runs the engine until nothing is left for it to do now, then answers
  // `condition`.
  template <typename F>
  bool Settled(F condition) {
    executor.RunUntilIdle();
    return condition();
  }
  std::uint32_t CongestionWindow() {
    // Read while the pump is parked on a timer: the timer's lock orders it.
    return flow->tcp.congestion_window;
  }

  const std::uint32_t isn;
  const std::uint32_t peer_isn;
  // Before the timers and the flow, so that it goes last.
  test::TestExecutor executor;
  CountingTimers timers;
  std::shared_ptr<ScriptedFlow> flow;

 private:
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> pump_done_ = std::make_shared<std::atomic<bool>>(false);
};

// --- opening ------------------------------------------------------------

TEST(ProxyGatewayTcpTest, SynOptionsSetSegmentSizeAndCongestionWindow) {
  struct Case {
    const char* name;
    Bytes options;
    std::uint32_t mss;
    std::uint32_t cwnd;
  };
  const Case cases[] = {
      {"no options", {}, 536, 2144},
      {"1460 is capped", {2, 4, 0x05, 0xB4}, 1160, 4640},
      {"0 is ignored", {2, 4, 0, 0}, 536, 2144},
      {"smaller value kept", {2, 4, 0x01, 0x2C}, 300, 1200},
      {"after NOPs and window scale", {1, 1, 3, 3, 7, 2, 4, 0x03, 0x20}, 800, 3200},
      {"end of list stops the scan", {0, 2, 4, 0x03, 0x20}, 536, 2144},
      {"length below 2 stops the scan", {8, 1, 2, 4, 0x03, 0x20}, 536, 2144},
      {"length past the header stops the scan", {2, 4, 0x03, 0x20, 5, 40}, 800, 3200},
      {"wrong length for the size option", {2, 3, 0x03, 1, 1, 1}, 536, 2144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h;
    const Bytes syn = h.Syn(c.options, 4321);
    ProxyGatewayTcp::BeginFromSyn(*h.flow, syn, h.isn);
    EXPECT_EQ(h.flow->tcp.send_next, h.isn);
    EXPECT_EQ(h.flow->tcp.send_unacknowledged, h.isn);
    EXPECT_EQ(h.flow->tcp.receive_next, h.peer_isn + 1);
    ProxyGatewayTcp::CompleteOpening(*h.flow, syn);
    EXPECT_EQ(h.flow->tcp.maximum_segment_size, c.mss);
    EXPECT_EQ(h.flow->tcp.congestion_window, c.cwnd);
    EXPECT_EQ(h.flow->tcp.peer_window, 4321);
    EXPECT_TRUE(h.flow->lan.NoDelay());
  }
}

TEST(ProxyGatewayTcpTest, SynAckCarriesTheHandshakeFieldsAndIsResent) {
  TcpHarness h;
  h.Open(h.Syn());
  const auto first = h.flow->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->queued);
  const ByteSpan ip(first->packet);
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(Ipv4FlagsAndOffset(ip), 0x4000);
  EXPECT_EQ(ip[8], 64);
  EXPECT_EQ(Ipv4Protocol(ip), kIpProtocolTcp);
  EXPECT_EQ(Ipv4Source(ip), kLan);
  EXPECT_EQ(Ipv4Destination(ip), kPeer);
  EXPECT_EQ(Ipv4TotalLength(ip), 44);
  EXPECT_EQ(ReadU16BE(first->Tcp().data()), kLanPort);
  EXPECT_EQ(ReadU16BE(first->Tcp().data() + 2), kPeerPort);
  EXPECT_EQ(first->Flags(), kTcpSyn | kTcpAck);
  EXPECT_EQ(first->Seq(), h.isn);
  EXPECT_EQ(first->Ack(), h.peer_isn + 1);
  EXPECT_EQ(first->HeaderLength(), 24u);
  EXPECT_EQ(first->Window(), 32768);
  EXPECT_EQ(Bytes(first->Tcp().begin() + 20, first->Tcp().begin() + 24), (Bytes{2, 4, 0x04, 0x88}));
  EXPECT_EQ(first->Payload(), "");
  ASSERT_TRUE(h.Settle(0));

  // The peer repeats its SYN: the SYN-ACK goes out again at once.
  EXPECT_EQ(h.Deliver(h.Syn()), "");
  auto again = h.flow->TakeAll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].queued);
  EXPECT_EQ(again[0].at_ms, 0);
  EXPECT_EQ(again[0].packet, first->packet);

  // Not acknowledged: resent after 400 ms, not before.
  h.Step(300ms);
  EXPECT_TRUE(h.flow->TakeAll().empty());
  h.Step(100ms);
  again = h.flow->TakeAll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].at_ms, 400);
  EXPECT_EQ(again[0].packet, first->packet);

  // The final ACK: the handshake is done and the window grows by one segment.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 0)), "");
  ASSERT_TRUE(h.Settled([&] { return h.flow->lan.ReadWaiting(); }));
  EXPECT_TRUE(h.flow->Established()->IsCompleted());
  // Halved once by the time-out at 400 ms, then grown by one segment.
  EXPECT_EQ(h.flow->tcp.congestion_window, 2144u / 2 + 536u);
  EXPECT_EQ(h.flow->Touches(), 1);
  EXPECT_TRUE(h.flow->TakeAll().empty());
}

TEST(ProxyGatewayTcpTest, AcknowledgementBeforeTheSynAckIsSentDoesNotEstablish) {
  TcpHarness h;
  const Bytes syn = h.Syn();
  ProxyGatewayTcp::BeginFromSyn(*h.flow, syn, h.isn);
  // An ACK for the initial sequence itself is in range but acknowledges no batch.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck | kTcpPsh, 0, static_cast<std::uint32_t>(-1), "early")), "");
  EXPECT_FALSE(h.flow->Established()->IsCompleted());
  EXPECT_EQ(h.flow->lan.Written(), "");
  EXPECT_TRUE(h.flow->TakeAll().empty());
}

// --- receive side -------------------------------------------------------

TEST(ProxyGatewayTcpTest, DataBeforeTheFinalAckIsTakenOnlyWithThatAck) {
  TcpHarness h;
  h.Open(h.Syn());
  ASSERT_TRUE(h.flow->Next().has_value());  // SYN-ACK
  ASSERT_TRUE(h.Settle(0));

  EXPECT_EQ(h.Deliver(h.Peer(kTcpPsh, 0, 0, "early")), "");
  EXPECT_EQ(h.flow->lan.Written(), "");
  EXPECT_TRUE(h.flow->TakeAll().empty());

  EXPECT_EQ(h.Deliver(h.Peer(kTcpPsh | kTcpAck, 0, 0, "early")), "");
  EXPECT_EQ(h.flow->lan.Written(), "early");
  const auto ack = h.flow->Next();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Flags(), kTcpAck);
  EXPECT_EQ(ack->Ack(), h.peer_isn + 1 + 5);
  EXPECT_EQ(ack->Seq(), h.isn + 1);
  EXPECT_EQ(ack->Payload(), "");
}

TEST(ProxyGatewayTcpTest, ReceiveSideTakesInOrderDataAndAnswersEverythingElse) {
  struct Segment {
    std::uint8_t flags;
    std::uint32_t seq;
    std::uint32_t ack;
    const char* data;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    const char* written;
    bool shut_down;
    std::vector<std::uint32_t> acks;  // acknowledgement numbers sent, as offsets from the peer's ISN + 1
  };
  const std::uint8_t data = kTcpPsh | kTcpAck;
  const std::uint8_t fin = kTcpFin | kTcpAck;
  const Case cases[] = {
      {"in order", {{data, 0, 0, "hello"}, {data, 5, 0, " you"}}, "hello you", false, {5, 9}},
      {"future data", {{data, 10, 0, "later"}}, "", false, {0}},
      {"a gap filled later", {{data, 5, 0, " you"}, {data, 0, 0, "hello"}}, "hello you", false, {0, 9}},
      {"a segment kept twice is taken once",
       {{data, 5, 0, " you"}, {data, 5, 0, " you"}, {data, 0, 0, "hello"}},
       "hello you",
       false,
       {0, 0, 9}},
      {"a resend overlapping a kept segment",
       {{data, 5, 0, "world"}, {data, 0, 0, "hellowo"}},
       "helloworld",
       false,
       {0, 10}},
      {"two gaps", {{data, 8, 0, "c"}, {data, 4, 0, "b"}, {data, 0, 0, "aaaa"}}, "aaaab", false, {0, 0, 5}},
      {"FIN kept behind a gap", {{fin | kTcpPsh, 3, 0, "end"}, {data, 0, 0, "the"}}, "theend", true, {0, 7}},
      {"repeated data", {{data, 0, 0, "hello"}, {data, 0, 0, "hello"}}, "hello", false, {5, 5}},
      {"old acknowledgement", {{data, 0, static_cast<std::uint32_t>(-1), "stale"}}, "", false, {}},
      {"acknowledgement beyond send next", {{data, 0, 1, "ahead"}}, "", false, {}},
      {"FIN with data", {{fin | kTcpPsh, 0, 0, "bye"}}, "bye", true, {4}},
      {"bare FIN", {{fin, 0, 0, ""}}, "", true, {1}},
      {"data after FIN", {{fin, 0, 0, ""}, {data, 1, 0, "more"}}, "", true, {1, 1}},
      {"bare ACK", {{kTcpAck, 0, 0, ""}}, "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h;
    h.Establish();
    for (const Segment& s : c.segments) EXPECT_EQ(h.Deliver(h.Peer(s.flags, s.seq, s.ack, s.data)), "");
    EXPECT_EQ(h.flow->lan.Written(), c.written);
    EXPECT_EQ(h.flow->lan.ShutDown(), c.shut_down);
    std::vector<std::uint32_t> acks;
    for (const Sent& sent : h.flow->TakeAll()) {
      EXPECT_EQ(sent.Flags(), kTcpAck);
      EXPECT_EQ(sent.Seq(), h.isn + 1);
      EXPECT_EQ(sent.Payload(), "");
      acks.push_back(sent.Ack() - (h.peer_isn + 1));
    }
    EXPECT_EQ(acks, c.acks);
    // A bare FIN never reaches the LAN socket as an empty write.
    if (std::string(c.written).empty()) {
      EXPECT_EQ(h.flow->lan.Writes(), 0);
    }
  }
}

TEST(ProxyGatewayTcpTest, FailedLanWriteRemovesTheFlowUnacknowledged) {
  TcpHarness h;
  h.Establish();
  h.flow->lan.SetWriteError(kProxyGatewayLanClosed);
  EXPECT_EQ(h.Deliver(h.Peer(kTcpPsh | kTcpAck, 0, 0, "abc")), "");
  ASSERT_TRUE(h.WaitPumpDone());
  EXPECT_TRUE(h.flow->IsDisposed());
  EXPECT_EQ(h.flow->lan.Written(), "");
  // Nothing was written, so nothing is acknowledged, and no reset is sent.
  EXPECT_TRUE(h.flow->TakeAll().empty());
}

TEST(ProxyGatewayTcpTest, AcknowledgementsPassWhileTheLanHostDoesNotRead) {
  TcpHarness h;
  h.Establish();
  h.flow->lan.HoldWrites();
  // The peer's data waits for a LAN host that has stopped reading; more
  // data behind it is taken, up to the window the peer was given.
  EXPECT_EQ(h.DeliverNow(h.Peer(kTcpPsh | kTcpAck, 0, 0, "up")), "");
  ASSERT_TRUE(h.Settled([&] { return h.flow->lan.WritesHeld() == 1; }));
  EXPECT_EQ(h.DeliverNow(h.Peer(kTcpPsh | kTcpAck, 2, 0, "load")), "");
  const std::string rest(32768 - 6, 'z');
  EXPECT_EQ(h.DeliverNow(h.Peer(kTcpPsh | kTcpAck, 6, 0, rest + "!")), "");
  auto refused = h.flow->TakeAll();  // one byte beyond the window: not taken
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Flags(), kTcpAck);
  EXPECT_EQ(refused[0].Ack(), h.peer_isn + 1);
  EXPECT_EQ(h.DeliverNow(h.Peer(kTcpPsh | kTcpAck, 6, 0, rest)), "");
  EXPECT_TRUE(h.flow->TakeAll().empty());

  // The other direction goes on: the LAN host's data reaches the peer and
  // the peer's acknowledgement completes that batch.
  ASSERT_TRUE(h.LanSends("down"));
  auto batch = h.flow->TakeAll();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Payload(), "down");
  EXPECT_EQ(batch[0].Ack(), h.peer_isn + 1);  // nothing of the peer's data is written yet
  EXPECT_EQ(h.DeliverNow(h.Peer(kTcpAck, 32768, 4)), "");
  ASSERT_TRUE(h.Settled([&] { return h.flow->lan.ReadWaiting(); }));
  EXPECT_EQ(h.flow->Touches(), 2);  // the handshake's batch and this one
  EXPECT_TRUE(h.flow->TakeAll().empty());
  EXPECT_EQ(h.flow->lan.Written(), "");

  // The LAN host reads again: everything arrives in order and is acknowledged.
  h.flow->lan.ReleaseWrites();
  ASSERT_TRUE(h.Settled([&] { return !h.flow->LanWriterRunning(); }));
  EXPECT_EQ(h.flow->lan.Written(), "upload" + rest);
  const auto acks = h.flow->TakeAll();
  ASSERT_FALSE(acks.empty());
  std::uint32_t previous = 0;
  for (const Sent& ack : acks) {
    EXPECT_EQ(ack.Flags(), kTcpAck);
    EXPECT_EQ(ack.Seq(), h.isn + 1 + 4);
    EXPECT_GT(ack.Ack() - (h.peer_isn + 1), previous);
    previous = ack.Ack() - (h.peer_isn + 1);
  }
  EXPECT_EQ(previous, 32768u);
  EXPECT_FALSE(h.flow->IsDisposed());
}

TEST(ProxyGatewayTcpTest, PeerResetRemovesTheFlowWithoutAnswer) {
  TcpHarness h;
  h.Establish();
  EXPECT_EQ(h.Deliver(h.Peer(kTcpRst, 0, 0)), "");
  EXPECT_TRUE(h.flow->IsDisposed());
  EXPECT_EQ(h.flow->RemovedAtMs(), 0);
  ASSERT_TRUE(h.WaitPumpDone());
  EXPECT_TRUE(h.flow->TakeAll().empty());
}

// --- send side ----------------------------------------------------------

TEST(ProxyGatewayTcpTest, LanDataIsCutIntoSegmentsAndSentAsOneBatch) {
  TcpHarness h;
  h.Establish(65535, {2, 4, 0, 100});  // MSS 100, congestion window 400 then 500
  std::string data;
  for (int i = 0; i < 450; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(h.LanSends(data));
  auto batch = h.flow->TakeAll();
  ASSERT_EQ(batch.size(), 5u);
  std::string carried;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_TRUE(batch[i].queued);
    EXPECT_EQ(batch[i].Flags(), kTcpPsh | kTcpAck);
    EXPECT_EQ(batch[i].Seq(), h.isn + 1 + 100 * i);
    EXPECT_EQ(batch[i].Ack(), h.peer_isn + 1);
    carried += batch[i].Payload();
  }
  EXPECT_EQ(batch.back().Payload().size(), 50u);
  EXPECT_EQ(carried, data);

  // Part of the batch acknowledged: a resend carries only the rest.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 300)), "");
  h.Step(400ms);
  batch = h.flow->TakeAll();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Seq(), h.isn + 1 + 300);
  EXPECT_EQ(batch[1].Seq(), h.isn + 1 + 400);

  // All acknowledged: the pump reads the LAN again, the window grew by the batch.
  const std::uint32_t before = h.CongestionWindow();
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 450)), "");
  ASSERT_TRUE(h.Settled([&] { return h.flow->lan.ReadWaiting(); }));
  EXPECT_EQ(h.flow->tcp.congestion_window, before + 450);
  EXPECT_TRUE(h.flow->TakeAll().empty());
}

TEST(ProxyGatewayTcpTest, ResentSegmentsAcknowledgeWhatWasReceivedSince) {
  TcpHarness h;
  h.Establish();
  ASSERT_TRUE(h.LanSends("down"));
  auto first = h.flow->TakeAll();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Ack(), h.peer_isn + 1);
  // The peer's data arrives meanwhile, without acknowledging the batch.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpPsh | kTcpAck, 0, 0, "up, meanwhile")), "");
  const auto ack = h.flow->TakeAll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].Ack(), h.peer_isn + 1 + 13);
  // The resend carries the same data with the acknowledgement of now (the
  // recorder checks every checksum).
  h.Step(400ms);
  const auto resent = h.flow->TakeAll();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_TRUE(resent[0].queued);
  EXPECT_EQ(resent[0].Seq(), first[0].Seq());
  EXPECT_EQ(resent[0].Payload(), "down");
  EXPECT_EQ(resent[0].Ack(), h.peer_isn + 1 + 13);
}

// Our data segments among what the engine sent (acknowledgements left out),
// as offsets from the first byte after our SYN.
std::vector<std::uint32_t> DataOffsets(const TcpHarness& h, const std::vector<Sent>& sent, bool queued) {
  std::vector<std::uint32_t> offsets;
  for (const Sent& s : sent) {
    if (!s.Payload().empty() && s.queued == queued) offsets.push_back(s.Seq() - (h.isn + 1));
  }
  return offsets;
}

TEST(ProxyGatewayTcpTest, ThirdDuplicateAcknowledgementResendsOnceBeforeTheTimer) {
  TcpHarness h;
  h.Establish(65535, {2, 4, 0, 100});  // MSS 100, congestion window 500 after the handshake
  std::string data;
  for (int i = 0; i < 500; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(h.LanSends(data));
  ASSERT_EQ(DataOffsets(h, h.flow->TakeAll(), true), (std::vector<std::uint32_t>{0, 100, 200, 300, 400}));

  // The first segment lost, three later ones arrived: the third duplicate
  // brings every unacknowledged segment back at once, at virtual time 0.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 0)), "");
  EXPECT_TRUE(h.flow->TakeAll().empty());
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 0)), "");
  auto resent = h.flow->TakeAll();
  EXPECT_EQ(DataOffsets(h, resent, false), (std::vector<std::uint32_t>{0, 100, 200, 300, 400}));
  std::string carried;
  for (const Sent& s : resent) {
    EXPECT_EQ(s.at_ms, 0);
    carried += s.Payload();
  }
  EXPECT_EQ(carried, data);
  EXPECT_EQ(h.CongestionWindow(), 250u);

  // A fourth duplicate of the same number: no second resend, no second halving.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 0)), "");
  EXPECT_TRUE(h.flow->TakeAll().empty());
  EXPECT_EQ(h.CongestionWindow(), 250u);

  // The timer keeps its schedule: the resend at 400 ms still comes.
  h.Step(400ms);
  resent = h.flow->TakeAll();
  EXPECT_EQ(DataOffsets(h, resent, true), (std::vector<std::uint32_t>{0, 100, 200, 300, 400}));
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent.front().at_ms, 400);

  // A new acknowledgement ends the episode: three duplicates of it resend
  // what is still unacknowledged from there.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 200)), "");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 200)), "");
  EXPECT_TRUE(h.flow->TakeAll().empty());
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 200)), "");
  EXPECT_EQ(DataOffsets(h, h.flow->TakeAll(), false), (std::vector<std::uint32_t>{200, 300, 400}));

  // All acknowledged: the pump reads the LAN again.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 500)), "");
  EXPECT_TRUE(h.Settled([&] { return h.flow->lan.ReadWaiting(); }));
}

TEST(ProxyGatewayTcpTest, OnlyBareRepeatsOfTheSameAcknowledgementCountAsDuplicates) {
  struct Case {
    const char* name;
    // The peer's segments after the batch went out: flags, data, window.
    std::vector<std::tuple<std::uint8_t, std::string, std::uint16_t>> segments;
  };
  const std::vector<Case> cases = {
      {"two duplicates", {{kTcpAck, "", 65535}, {kTcpAck, "", 65535}}},
      {"the third changes the window", {{kTcpAck, "", 65535}, {kTcpAck, "", 65535}, {kTcpAck, "", 60000}}},
      {"the peer's data with the same acknowledgement",
       {{kTcpPsh | kTcpAck, "a", 65535}, {kTcpPsh | kTcpAck, "b", 65535}, {kTcpPsh | kTcpAck, "c", 65535}}},
      {"two duplicates around the peer's data",
       {{kTcpAck, "", 65535}, {kTcpPsh | kTcpAck, "a", 65535}, {kTcpAck, "", 65535}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHarness h;
    h.Establish(65535, {2, 4, 0, 100});
    ASSERT_TRUE(h.LanSends(std::string(300, 'z')));
    ASSERT_EQ(DataOffsets(h, h.flow->TakeAll(), true), (std::vector<std::uint32_t>{0, 100, 200}));
    std::uint32_t peer_sent = 0;
    for (const auto& [flags, text, window] : c.segments) {
      EXPECT_EQ(h.Deliver(h.Peer(flags, peer_sent, 0, text, window)), "");
      peer_sent += static_cast<std::uint32_t>(text.size());
    }
    // Nothing of ours went out again before the timer, which then resends.
    EXPECT_TRUE(DataOffsets(h, h.flow->TakeAll(), false).empty());
    h.Step(400ms);
    EXPECT_EQ(DataOffsets(h, h.flow->TakeAll(), true), (std::vector<std::uint32_t>{0, 100, 200}));
  }
}

TEST(ProxyGatewayTcpTest, PeerThatNeverAcknowledgesGetsTheResendScheduleThenAReset) {
  TcpHarness h;
  h.Establish(65535, {2, 4, 0, 100});
  // Grow the congestion window: 500 after the handshake, then +500 and +1000.
  std::uint32_t acked = 0;
  for (std::size_t size : {500u, 1000u}) {
    ASSERT_TRUE(h.LanSends(std::string(size, 'x')));
    acked += static_cast<std::uint32_t>(size);
    EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, acked)), "");
    ASSERT_TRUE(h.Settled([&] { return h.flow->lan.ReadWaiting(); }));
  }
  ASSERT_EQ(h.flow->tcp.congestion_window, 2000u);
  h.flow->TakeAll();

  const std::int64_t start = h.flow->NowMs();
  ASSERT_TRUE(h.LanSends(std::string(1600, 'y')));
  // The first segment's transmission times, and the congestion window
  // before the first and after every time-out.
  std::vector<std::int64_t> times;
  std::vector<std::uint32_t> windows{h.CongestionWindow()};
  while (!h.PumpDone() && h.flow->NowMs() - start < 20'000) {
    bool resent = false;
    for (const Sent& sent : h.flow->TakeAll()) {
      if (!sent.queued || sent.Seq() != h.isn + 1 + acked) continue;
      times.push_back(sent.at_ms - start);
      resent = times.size() > 1;
    }
    if (resent) windows.push_back(h.CongestionWindow());
    h.Step(100ms);
  }
  ASSERT_TRUE(h.WaitPumpDone());
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 400, 1200, 2400, 4000, 6000, 8000, 10000, 12000, 14000}));
  // Halved at each time-out, down to twice the segment size.
  EXPECT_EQ(windows, (std::vector<std::uint32_t>{2000, 1000, 500, 250, 200, 200, 200, 200, 200, 200}));
  EXPECT_EQ(h.flow->tcp.congestion_window, 200u);
  EXPECT_EQ(h.flow->RemovedAtMs() - start, 16'000);
  const auto rest = h.flow->TakeAll();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Flags(), kTcpRst | kTcpAck);
  EXPECT_FALSE(rest.back().queued);
  EXPECT_EQ(rest.back().Seq(), h.isn + 1 + acked + 1600);
}

TEST(ProxyGatewayTcpTest, ZeroWindowIsProbedEverySecondAndTheTransferResumes) {
  TcpHarness h;
  h.Establish(0);
  ASSERT_TRUE(h.LanSends("abc"));
  h.Step(3000ms);
  const auto probes = h.flow->TakeAll();
  ASSERT_EQ(probes.size(), 4u);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_FALSE(probes[i].queued);
    EXPECT_EQ(probes[i].at_ms, probes[0].at_ms + 1000 * static_cast<std::int64_t>(i));
    EXPECT_EQ(probes[i].Flags(), kTcpAck);
    EXPECT_EQ(probes[i].Seq(), h.isn);
    EXPECT_EQ(probes[i].Payload(), "");
  }
  // The window opens: the data goes out at once, within it.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 0, "", 2)), "");
  const auto data = h.flow->Next();
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->queued);
  EXPECT_EQ(data->Payload(), "ab");
  EXPECT_EQ(data->Seq(), h.isn + 1);
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 2, "", 100)), "");
  const auto tail = h.flow->Next();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->Payload(), "c");
  EXPECT_FALSE(h.flow->IsDisposed());
}

TEST(ProxyGatewayTcpTest, ZeroWindowForThirtySecondsResetsTheFlow) {
  TcpHarness h;
  h.Establish(0);
  ASSERT_TRUE(h.LanSends("abc"));
  const std::int64_t start = h.flow->NowMs();
  h.Step(29'900ms);
  EXPECT_FALSE(h.flow->IsDisposed());
  h.Step(100ms);
  ASSERT_TRUE(h.WaitPumpDone());
  EXPECT_EQ(h.flow->RemovedAtMs() - start, 30'000);
  const auto sent = h.flow->TakeAll();
  ASSERT_EQ(sent.size(), 31u);  // probes at 0 .. 29 s, then the reset
  EXPECT_EQ(sent.back().Flags(), kTcpRst | kTcpAck);
  EXPECT_EQ(sent.back().Seq(), h.isn + 1);
  EXPECT_EQ(sent[29].at_ms - start, 29'000);
}

TEST(ProxyGatewayTcpTest, LanCloseSendsFinAndRemovesTheFlowTwoSecondsAfterItsAck) {
  TcpHarness h;
  h.Establish();
  const std::uint64_t before_data = h.Mark();
  h.flow->lan.Send("last words");
  h.flow->lan.Close();
  auto data = h.flow->Next();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->Payload(), "last words");
  ASSERT_TRUE(h.Settle(before_data));
  const std::uint64_t before_fin = h.Mark();
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 10)), "");
  const auto fin = h.flow->Next();
  ASSERT_TRUE(fin.has_value());
  EXPECT_TRUE(fin->queued);
  EXPECT_EQ(fin->Flags(), kTcpFin | kTcpAck);
  EXPECT_EQ(fin->Seq(), h.isn + 1 + 10);
  EXPECT_EQ(fin->Payload(), "");
  ASSERT_TRUE(h.Settle(before_fin));
  h.Step(500ms);  // the FIN is resent once, unacknowledged
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 0, 11)), "");
  const std::int64_t acked_at = h.flow->NowMs();
  ASSERT_TRUE(h.Settled([&] { return h.timers.manual.PendingDelays() == 1; }));
  h.Step(1900ms);
  EXPECT_FALSE(h.flow->IsDisposed());
  h.Step(100ms);
  ASSERT_TRUE(h.WaitPumpDone());
  EXPECT_EQ(h.flow->RemovedAtMs() - acked_at, 2000);
  for (const Sent& sent : h.flow->TakeAll()) EXPECT_NE(sent.Flags() & kTcpRst, kTcpRst);
}

TEST(ProxyGatewayTcpTest, FailuresResetThePeerUnlessThePolicyRefusesIt) {
  {
    SCOPED_TRACE("LAN read error");
    TcpHarness h;
    h.Establish();
    h.flow->lan.Fail();
    const auto reset = h.flow->Next();
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->Flags(), kTcpRst | kTcpAck);
    EXPECT_EQ(reset->Seq(), h.isn + 1);
    ASSERT_TRUE(h.WaitPumpDone());
    EXPECT_TRUE(h.flow->IsDisposed());
  }
  {
    SCOPED_TRACE("access revoked");
    TcpHarness h;
    h.Establish();
    h.flow->Revoke();
    h.flow->lan.Send("secret");
    ASSERT_TRUE(h.WaitPumpDone());
    EXPECT_TRUE(h.flow->IsDisposed());
    // Neither the data nor the reset passes the policy.
    EXPECT_TRUE(h.flow->TakeAll().empty());
  }
}

TEST(ProxyGatewayTcpTest, SequenceNumbersWrapAroundTwoToThe32) {
  TcpHarness h(0xFFFF'FFFE, 0xFFFF'FFFD);
  h.Establish();
  EXPECT_EQ(h.flow->tcp.send_next, 0xFFFF'FFFFu);
  EXPECT_EQ(h.flow->tcp.receive_next, 0xFFFF'FFFEu);
  // Peer data across the wrap of its sequence space.
  EXPECT_EQ(h.Deliver(h.Peer(kTcpPsh | kTcpAck, 0, 0, "wrap")), "");
  EXPECT_EQ(h.Deliver(h.Peer(kTcpPsh | kTcpAck, 4, 0, "ped")), "");
  EXPECT_EQ(h.flow->lan.Written(), "wrapped");
  auto acks = h.flow->TakeAll();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].Ack(), 5u);  // 0xFFFFFFFE + 7
  // LAN data across the wrap of ours; an ACK from before the wrap is old.
  ASSERT_TRUE(h.LanSends("0123456789"));
  const auto data = h.flow->TakeAll();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Seq(), 0xFFFF'FFFFu);
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 7, static_cast<std::uint32_t>(-1))), "");
  EXPECT_EQ(h.flow->tcp.send_unacknowledged, 0xFFFF'FFFFu);
  EXPECT_EQ(h.Deliver(h.Peer(kTcpAck, 7, 10)), "");
  ASSERT_TRUE(h.Settled([&] { return h.flow->lan.ReadWaiting(); }));
  EXPECT_EQ(h.flow->tcp.send_unacknowledged, 9u);
  EXPECT_EQ(h.flow->tcp.send_next, 9u);
  EXPECT_TRUE(h.flow->TakeAll().empty());
}

}  // namespace
}  // namespace morvane::client::proxy_gateway_tcp_test
