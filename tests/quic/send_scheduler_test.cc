// The order in which the send loop takes commands from its queues.
#include "quic/send_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "runtime/one_shot.h"

namespace morvane::quic {
namespace {

using Source = SendScheduler::Source;

// A command told apart by its offset.
SendCommand Tagged(std::uint64_t tag) { return SendCommand{.Kind = SendCommand::Stream{.Offset = tag}}; }

std::uint64_t TagOf(const SendCommand& command) { return command.As<SendCommand::Stream>()->Offset; }

// A tagged command whose completion is the signal it appends to `signals`:
// completed (cancelled) once the command is dropped unsent.
using Signals = std::vector<std::shared_ptr<runtime::OneShot<void>>>;
SendCommand TaggedWithCompletion(std::uint64_t tag, Signals& signals) {
  SendCommand command = Tagged(tag);
  signals.push_back(std::make_shared<runtime::OneShot<void>>());
  command.Completion = CommandCompletion(signals.back());
  return command;
}

// What one take yields: where it came from and its tag.
struct Taken {
  Source From;
  std::uint64_t Tag;
  friend bool operator==(const Taken&, const Taken&) = default;
};

std::string Describe(const std::vector<Taken>& taken) {
  static constexpr const char* kNames[] = {"probe", "control", "priority", "normal"};
  std::string text;
  for (const Taken& t : taken)
    text += std::string(kNames[static_cast<int>(t.From)]) + ":" + std::to_string(t.Tag) + " ";
  return text;
}

// Takes until nothing is left for `room`.
std::vector<Taken> TakeAll(SendScheduler& scheduler, bool room) {
  std::vector<Taken> taken;
  Source from = Source::Normal;
  while (auto command = scheduler.TakeNext(room, from)) taken.push_back({from, TagOf(*command)});
  return taken;
}

// Posts `count` commands tagged base, base + 1, ... through `post`.
template <typename Post>
void PostTagged(int count, std::uint64_t base, Post post) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(post(Tagged(base + static_cast<std::uint64_t>(i))));
}

// The takes of `sequence` (source, count), with the tags the test posts:
// probes 100+, control 200+, priority 300+, normal 400+.
std::vector<Taken> Expected(std::initializer_list<std::pair<Source, int>> sequence) {
  std::vector<Taken> out;
  std::uint64_t tags[4] = {100, 200, 300, 400};
  for (const auto& [from, count] : sequence) {
    for (int i = 0; i < count; ++i) out.push_back({from, tags[static_cast<int>(from)]++});
  }
  return out;
}

TEST(SendSchedulerTest, TakesQueuesInOrder) {
  struct Case {
    const char* name;
    int probes, control, priority, normal;
    bool room;
    std::vector<Taken> expected;
    std::size_t normal_left;
  };
  const Case cases[] = {
      // Eight priority commands, then the normal one gets its turn.
      {"nine priority and one normal, open window", 0, 0, 9, 1, true,
       Expected({{Source::Priority, 8}, {Source::Normal, 1}, {Source::Priority, 1}}), 0},
      // The normal queue is left alone; the run starts again after eight.
      {"nine priority and one normal, window without room", 0, 0, 9, 1, false, Expected({{Source::Priority, 9}}), 1},
      {"control before priority and normal", 0, 1, 1, 1, true,
       Expected({{Source::Control, 1}, {Source::Priority, 1}, {Source::Normal, 1}}), 0},
      {"probes before control", 2, 2, 0, 0, false, Expected({{Source::Probe, 2}, {Source::Control, 2}}), 0},
      {"control and probes leave without room", 1, 1, 0, 1, false, Expected({{Source::Probe, 1}, {Source::Control, 1}}),
       1},
      {"normal alone with room", 0, 0, 0, 3, true, Expected({{Source::Normal, 3}}), 0},
      {"nothing queued", 0, 0, 0, 0, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendScheduler scheduler(64, 16);
    PostTagged(c.probes, 100, [&](SendCommand command) { return scheduler.PostProbe(std::move(command)); });
    PostTagged(c.control, 200, [&](SendCommand command) { return scheduler.TryPostControl(std::move(command)); });
    PostTagged(c.priority, 300, [&](SendCommand command) { return scheduler.TryPostPriority(std::move(command)); });
    PostTagged(c.normal, 400, [&](SendCommand command) { return scheduler.TryPostNormal(std::move(command)); });
    const std::vector<Taken> taken = TakeAll(scheduler, c.room);
    EXPECT_EQ(taken, c.expected) << Describe(taken);
    EXPECT_EQ(scheduler.NormalCount(), c.normal_left);
  }
}

TEST(SendSchedulerTest, PriorityRunSpansTakesAndIgnoresControl) {
  SendScheduler scheduler(64, 16);
  PostTagged(10, 300, [&](SendCommand command) { return scheduler.TryPostPriority(std::move(command)); });
  Source from = Source::Normal;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(scheduler.TakeNext(true, from).has_value());
    ASSERT_EQ(from, Source::Priority);
  }
  // A normal command and a control command arrive after eight in a row:
  // the control one goes first and leaves the run as it was, so the normal
  // one comes next, and then the run starts over.
  ASSERT_TRUE(scheduler.TryPostNormal(Tagged(400)));
  ASSERT_TRUE(scheduler.TryPostControl(Tagged(200)));
  EXPECT_EQ(TakeAll(scheduler, true),
            (std::vector<Taken>{
                {Source::Control, 200}, {Source::Normal, 400}, {Source::Priority, 308}, {Source::Priority, 309}}));
}

// Normal commands leave their queue several at a time, but what the loop
// holds still yields to priority commands that come later, frees room for
// producers at once, and is dropped (completions cancelled) only when the
// loop ends, not by a Clear that may run beside it.
TEST(SendSchedulerTest, NormalCommandsTakenInABatchStillYieldToLaterPriorityOnes) {
  SendScheduler scheduler(4, 16);
  Signals signals;
  for (std::uint64_t tag = 400; tag < 404; ++tag) {
    ASSERT_TRUE(scheduler.TryPostNormal(TaggedWithCompletion(tag, signals)));
  }
  Source from = Source::Priority;
  std::optional<SendCommand> first = scheduler.TakeNext(true, from);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(from, Source::Normal);
  EXPECT_EQ(TagOf(*first), 400u);
  // The whole queue left in the one take: room for four more.
  EXPECT_EQ(scheduler.NormalCount(), 0u);
  PostTagged(4, 404, [&](SendCommand command) { return scheduler.TryPostNormal(std::move(command)); });
  ASSERT_TRUE(scheduler.TryPostPriority(Tagged(300)));
  ASSERT_TRUE(scheduler.TryPostControl(Tagged(200)));
  EXPECT_EQ(TakeAll(scheduler, false), (std::vector<Taken>{{Source::Control, 200}, {Source::Priority, 300}}));
  std::optional<SendCommand> second = scheduler.TakeNext(true, from);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(TagOf(*second), 401u);
  scheduler.Close();
  scheduler.Clear();
  EXPECT_FALSE(signals[2]->IsCompleted());
  EXPECT_FALSE(signals[3]->IsCompleted());
  scheduler.DropTaken();
  EXPECT_TRUE(signals[2]->IsCompleted());
  EXPECT_TRUE(signals[3]->IsCompleted());
  EXPECT_FALSE(scheduler.TakeNext(true, from).has_value());
}

TEST(SendSchedulerTest, ProbesAreMarkedAsProbesOfPriority) {
  SendScheduler scheduler(4, 16);
  ASSERT_TRUE(scheduler.PostProbe(SendCommand{.Kind = SendCommand::Ping{}}));
  const std::optional<SendCommand> probe = scheduler.TakeProbe();
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->Is<SendCommand::Ping>());
  EXPECT_TRUE(probe->Probe);
  EXPECT_TRUE(probe->Priority);
  EXPECT_FALSE(scheduler.TakeProbe().has_value());
}

TEST(SendSchedulerTest, FullQueuesRefuseWhileTheControlQueueNeverFills) {
  SendScheduler scheduler(2, 16);
  PostTagged(2, 400, [&](SendCommand command) { return scheduler.TryPostNormal(std::move(command)); });
  PostTagged(16, 300, [&](SendCommand command) { return scheduler.TryPostPriority(std::move(command)); });
  // A refused command stays with its producer, payload and all, to be
  // offered again.
  SendCommand datagram{.Kind = SendCommand::Datagram{PooledSegment::CopyFrom(Bytes{9, 9})}};
  const void* const bytes = datagram.As<SendCommand::Datagram>()->Payload.Memory().data();
  EXPECT_FALSE(scheduler.TryPostNormal(std::move(datagram)));
  // NOLINTNEXTLINE(bugprone-use-after-move): a refused item is left as it was
  EXPECT_FALSE(scheduler.TryPostPriority(std::move(datagram)));
  // NOLINTNEXTLINE(bugprone-use-after-move)
  ASSERT_FALSE(datagram.As<SendCommand::Datagram>()->Payload.IsDisposed());
  EXPECT_EQ(datagram.As<SendCommand::Datagram>()->Payload.Memory().data(), bytes);
  // Room again once one was taken.
  Source from = Source::Normal;
  ASSERT_TRUE(scheduler.TakeNext(true, from).has_value());
  ASSERT_EQ(from, Source::Priority);
  EXPECT_TRUE(scheduler.TryPostPriority(std::move(datagram)));
  // However many are waiting, the control queue takes more.
  PostTagged(1000, 200, [&](SendCommand command) { return scheduler.TryPostControl(std::move(command)); });
}

TEST(SendSchedulerTest, CloseRefusesNewCommandsAndClearDropsQueuedOnes) {
  SendScheduler scheduler(8, 16);
  Signals signals;
  const auto with_completion = [&](std::uint64_t tag) { return TaggedWithCompletion(tag, signals); };
  ASSERT_TRUE(scheduler.PostProbe(with_completion(100)));
  ASSERT_TRUE(scheduler.TryPostControl(with_completion(200)));
  ASSERT_TRUE(scheduler.TryPostPriority(with_completion(300)));
  ASSERT_TRUE(scheduler.TryPostNormal(with_completion(400)));
  ASSERT_TRUE(scheduler.TryPostNormal(with_completion(401)));
  scheduler.Close();
  EXPECT_FALSE(scheduler.PostProbe(Tagged(101)));
  EXPECT_FALSE(scheduler.TryPostControl(Tagged(201)));
  EXPECT_FALSE(scheduler.TryPostPriority(Tagged(301)));
  EXPECT_FALSE(scheduler.TryPostNormal(Tagged(402)));
  // What was queued before the close is still there to take.
  Source from = Source::Normal;
  std::optional<SendCommand> taken = scheduler.TakeNext(true, from);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(from, Source::Probe);
  EXPECT_EQ(TagOf(*taken), 100u);
  for (const auto& signal : signals) EXPECT_FALSE(signal->IsCompleted());
  scheduler.Clear();
  EXPECT_FALSE(scheduler.TakeNext(true, from).has_value());
  // Dropped unsent: the completions of the four still queued are
  // cancelled; the one taken is the taker's.
  for (std::size_t i = 1; i < signals.size(); ++i) EXPECT_TRUE(signals[i]->IsCompleted()) << i;
  EXPECT_FALSE(signals[0]->IsCompleted());
  taken.reset();
  EXPECT_TRUE(signals[0]->IsCompleted());
}

}  // namespace
}  // namespace morvane::quic
