// Link attachment, selection, the send paths, failures, resets, events and
// disposal of the multipath session.
#include <algorithm>
#include <array>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "testing/quic/pool_watch.h"
#include "tests/p2p/session/session_test_support.h"

namespace morvane::p2p::session_test {
namespace {

using ::testing::ElementsAre;

// Exercises the sending side of a multipath session over scripted links whose sends can be made to
// succeed, fail, block or drop. Frames go to the connected link with the lowest score, and counted
// failures raise that score until the link is retired. The fixture holds the session under test, a
// clock moved by hand and a record of removed links, so each step is awaited rather than slept
// for. The first and the last two tests build their own objects instead.
const Bytes kPayload = {1, 2, 3, 4, 5};

// Pins the score table that link selection rests on; a lower score is preferred. Unreliable frames
// favour datagram kinds and reliable ones favour streams. Bulk scores like Normal, while
// Interactive adds 2,000 on the stream and TCP kinds only, for example 100,000 to 102,000 on a
// direct stream.
TEST(P2PLinkStateTest, ScoresEachKindForEachKindOfFrame) {
  test::ManualTimerSource timers;
  struct Case {
    LinkKind kind;
    std::int64_t unreliable_normal, unreliable_interactive, reliable_normal;
  };
  const Case cases[] = {
      {LinkKind::DirectDatagram, 0, 0, 20'000},          {LinkKind::DatagramRelay, 50'000, 50'000, 70'000},
      {LinkKind::DirectStream, 100'000, 102'000, 0},     {LinkKind::DirectTcp, 110'000, 112'000, 10'000},
      {LinkKind::StreamRelay, 150'000, 152'000, 50'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkKindName(c.kind));
    auto ends = ScriptedP2PLink::CreatePair(LinkOptions(c.kind, timers));
    P2PLinkState state(ends.first, 0);
    EXPECT_EQ(state.Score(P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal), c.unreliable_normal);
    EXPECT_EQ(state.Score(P2PDeliveryMode::Unreliable, P2PTrafficClass::Bulk), c.unreliable_normal);
    EXPECT_EQ(state.Score(P2PDeliveryMode::Unreliable, P2PTrafficClass::Interactive), c.unreliable_interactive);
    EXPECT_EQ(state.Score(P2PDeliveryMode::Reliable, P2PTrafficClass::Normal), c.reliable_normal);
    // Load and failures count on top; negative values count as nothing.
    state.PendingBytes = 1500;
    // With 1,500 bytes pending and two failures the surcharge is 2,001,500, so failures outweigh
    // the differences between kinds, while pending bytes mostly separate links that are otherwise
    // close.
    state.Failures = 2;
    EXPECT_EQ(state.Score(P2PDeliveryMode::Reliable, P2PTrafficClass::Normal), c.reliable_normal + 2'001'500);
    // Negative counters must be clamped to zero; otherwise a link with a miscounted load would
    // look better than an idle one.
    state.PendingBytes = -7;
    state.Failures = -1;
    EXPECT_EQ(state.Score(P2PDeliveryMode::Reliable, P2PTrafficClass::Normal), c.reliable_normal);
  }
}

using P2PMultipathSessionSendTest = SessionFixture;

// With all five kinds attached, each kind of frame goes to the kinds in the
// order of their scores as the better ones drop out.
TEST_F(P2PMultipathSessionSendTest, SelectionFollowsTheScoresAsLinksDropOut) {
  struct Case {
    const char* name;
    P2PDeliveryMode mode;
    P2PTrafficClass traffic_class;
    std::array<LinkKind, 5> order;
  };
  const Case cases[] = {
      {"unreliable Normal",
       P2PDeliveryMode::Unreliable,
       P2PTrafficClass::Normal,
       {LinkKind::DirectDatagram, LinkKind::DatagramRelay, LinkKind::DirectStream, LinkKind::DirectTcp,
        LinkKind::StreamRelay}},
      {"unreliable Interactive",
       P2PDeliveryMode::Unreliable,
       P2PTrafficClass::Interactive,
       {LinkKind::DirectDatagram, LinkKind::DatagramRelay, LinkKind::DirectStream, LinkKind::DirectTcp,
        LinkKind::StreamRelay}},
      {"reliable",
       P2PDeliveryMode::Reliable,
       P2PTrafficClass::Normal,
       {LinkKind::DirectStream, LinkKind::DirectTcp, LinkKind::DirectDatagram, LinkKind::StreamRelay,
        LinkKind::DatagramRelay}},
  };
  // The removal counter runs on across the cases because they share one session, so the awaited
  // total is 5, then 10, then 15.
  int retired = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<LinkKind, std::shared_ptr<ScriptedP2PLink>>> links;
    std::vector<std::shared_ptr<ScriptedP2PLink>> far_ends;
    // Attached in reverse order, so attachment order cannot explain the choice.
    for (LinkKind kind : {LinkKind::StreamRelay, LinkKind::DirectTcp, LinkKind::DirectStream, LinkKind::DatagramRelay,
                          LinkKind::DirectDatagram}) {
      auto [near, far] = Attach(kind);
      links.emplace_back(kind, near);
      far_ends.push_back(far);
    }
    for (const LinkKind expected : c.order) {
      SCOPED_TRACE(LinkKindName(expected));
      Send(kPayload, c.mode, c.traffic_class);
      std::shared_ptr<ScriptedP2PLink> carrier;
      for (auto& [kind, near] : links) {
        // Links used in earlier rounds keep their completed send but are disconnected by now, so
        // skipping them leaves only this round's carrier. A second match means the frame was
        // duplicated.
        if (!near->IsConnected() || near->CompletedSends() == 0) continue;
        EXPECT_EQ(carrier, nullptr) << "two links carried the frame";
        EXPECT_EQ(kind, expected);
        carrier = near;
      }
      ASSERT_NE(carrier, nullptr);
      Await(carrier->DisposeAsync());  // the next frame must find the next best
    }
    // Each disposed link is retired when its receive loop ends.
    retired += 5;
    // The next case attaches the same kinds again, so it must wait until the old links have left
    // the session.
    ASSERT_TRUE(Reached(removed_, retired));
  }
}

// Size limits are applied before scores: the datagram relay is the better unreliable link, yet it
// is passed over for a frame it cannot hold. Among equal scores the choice is stable and does not
// rotate.
TEST_F(P2PMultipathSessionSendTest, OversizeFrameGoesToTheStreamRelayAndTiesGoToTheFirstAttached) {
  auto [datagram_relay, far_datagram] = Attach(LinkKind::DatagramRelay);
  auto [relay_1, far_1] = Attach(LinkKind::StreamRelay, "relay-1");
  auto [relay_2, far_2] = Attach(LinkKind::StreamRelay, "relay-2");
  Send(kPayload);
  EXPECT_EQ(datagram_relay->CompletedSends(), 1u);
  const Bytes large(1300, 0x5a);  // 1356 bytes framed: over the datagram relay's 1300
  Send(large);
  // The second large frame shows that the tie is not broken in turn: the first send no longer
  // counts as pending, both relays score the same again, and relay-1 wins once more.
  Send(large);
  EXPECT_EQ(datagram_relay->CompletedSends(), 1u);
  EXPECT_EQ(relay_1->CompletedSends(), 2u);
  EXPECT_EQ(relay_2->CompletedSends(), 0u);
}

TEST_F(P2PMultipathSessionSendTest, FastPathBypassesTheOrdinarySendAndARefusalFallsBackOnTheSameLink) {
  auto [datagram, far] = Attach(LinkKind::DirectDatagram);
  auto [relay, far_relay] = Attach(LinkKind::StreamRelay);
  Send(kPayload);
  EXPECT_EQ(datagram->FastSendCalls(), 1u);
  EXPECT_EQ(datagram->SendCalls(), 0u);
  // A refused fast send is not a link failure. The frame is handed to the ordinary send of the
  // same link, so that link ends with two fast attempts, one ordinary send and two completed
  // frames, and the relay sees nothing.
  datagram->SetFastSendAccepts(false);
  Send(kPayload);
  EXPECT_EQ(datagram->FastSendCalls(), 2u);
  EXPECT_EQ(datagram->SendCalls(), 1u);
  EXPECT_EQ(datagram->CompletedSends(), 2u);
  EXPECT_EQ(relay->SendCalls(), 0u);
  // Reliable frames never take the fast path.
  Send(kPayload, P2PDeliveryMode::Reliable);
  EXPECT_EQ(datagram->FastSendCalls(), 2u);
  // The bytes counted for a send must be taken off again on both the fast and the ordinary route,
  // or the link's score would creep up with use.
  EXPECT_EQ(StateOf(*datagram)->PendingBytes.load(), 0);
}

// The synchronous entry: queued at once on a link with a free fast path,
// otherwise nothing happens and the caller is told to wait with SendAsync.
TEST_F(P2PMultipathSessionSendTest, TrySendUnreliableQueuesOnlyWhenNoWaitIsNeeded) {
  struct Case {
    const char* name;
    bool with_datagram;  // a direct datagram link with a fast path (the best link)
    bool queue_full;     // its fast path refuses, as a full queue does
    bool datagram_down;  // it reports itself disconnected
    bool queued;
  };
  const Case cases[] = {
      {"free fast path", true, false, false, true},
      {"full queue", true, true, false, false},
      {"best link without a fast path", false, false, false, false},
      {"fast link disconnected, stream left", true, false, true, false},
  };
  const Bytes payload = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a new session, so links and counters of the previous case cannot
    // influence the choice.
    Await(session_->DisposeAsync());
    CreateSession(ShrunkOptions(kSession, kLocal));
    std::shared_ptr<ScriptedP2PLink> datagram, far_datagram;
    // The datagram pointers stay null when the case has no such link; the checks below branch on
    // that.
    if (c.with_datagram) std::tie(datagram, far_datagram) = Attach(LinkKind::DirectDatagram);
    auto [stream, far_stream] = Attach(LinkKind::DirectStream);
    if (datagram) {
      datagram->SetFastSendAccepts(!c.queue_full);
      // Disconnecting the datagram link makes the stream the best one left. It has no fast path,
      // so the call reports false instead of falling back to a send that might wait.
      datagram->SetConnected(!c.datagram_down);
    }
    int observed = 0;
    bool queued = false;
    {
      // The subscription covers only the synchronous call; it ends with this block, so the later
      // Send does not reach the handler.
      ScopedSubscription traffic(session_->ApplicationTrafficObserved, [&](std::uint64_t peer) {
        EXPECT_EQ(peer, remote_);
        ++observed;
      });
      queued = session_->TrySendUnreliable(remote_, payload, P2PTrafficClass::Interactive);
    }
    EXPECT_EQ(queued, c.queued);
    // Never an ordinary (waiting) send, and nothing left counted in flight.
    EXPECT_EQ(stream->SendCalls(), 0u);
    if (datagram) {
      EXPECT_EQ(datagram->SendCalls(), 0u);
      EXPECT_EQ(StateOf(*datagram)->PendingBytes.load(), 0);
      // The event is raised when the fast path is tried.
      EXPECT_EQ(observed, datagram->FastSendCalls() == 0 ? 0 : 1);
    } else {
      EXPECT_EQ(observed, 0);
    }
    if (c.queued) {
      P2PReceiveResult holder;
      const P2PDecodedFrame frame = NextFrame(*far_datagram, holder);
      EXPECT_EQ(frame.Type, P2PFrameType::Data);
      EXPECT_EQ(frame.DeliveryMode, P2PDeliveryMode::Unreliable);
      EXPECT_EQ(frame.TrafficClass, P2PTrafficClass::Interactive);
      // Unreliable frames carry sequence 0; numbering from 1 is for reliable frames, as the reset
      // test shows.
      EXPECT_EQ(frame.Sequence, 0u);
      EXPECT_EQ(Bytes(frame.Payload.begin(), frame.Payload.end()), payload);
      EXPECT_EQ(datagram->CompletedSends(), 1u);
      continue;
    }
    // What was refused is sent by SendAsync, on the best link that can carry it.
    if (datagram) datagram->SetFastSendAccepts(true);
    // With the fast path open again, the full-queue case is delivered by the datagram link. In the
    // disconnected case that link stays down, so the stream delivers. Either way exactly one copy
    // goes out.
    Send(payload);
    const std::uint64_t delivered = (datagram ? datagram->CompletedSends() : 0) + stream->CompletedSends();
    EXPECT_EQ(delivered, 1u);
  }
}

// The synchronous entry applies the same checks on payload size, peer and disposal as SendAsync,
// and it reports those by throwing. A false result is kept for the case where the caller should
// wait instead.
TEST_F(P2PMultipathSessionSendTest, TrySendUnreliableRefusesWhatSendAsyncRefuses) {
  auto [datagram, far] = Attach(LinkKind::DirectDatagram);
  const Bytes too_large(static_cast<std::size_t>(options_->MaximumPayloadSize) + 1, 0x11);
  try {
    session_->TrySendUnreliable(remote_, too_large, P2PTrafficClass::Normal);
    ADD_FAILURE() << "an oversize payload was accepted";
  } catch (const ArgumentOutOfRangeError& error) {
    EXPECT_EQ(error.ParamName(), "payload");
  }
  try {
    session_->TrySendUnreliable(P2PFrameCodec::HashIdentifier("stranger"), kPayload, P2PTrafficClass::Normal);
    ADD_FAILURE() << "a peer without links was accepted";
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(error.what(), "目标对端没有已附加路径。");
  }
  {
    ScopedSubscription traffic(session_->ApplicationTrafficObserved,
                               [](std::uint64_t) { throw InvalidOperationError("客户端尚未连接。"); });
    // The subscriber's exception passes through to the caller before the link is touched, which
    // the zero fast-send count at the end confirms.
    EXPECT_THROW(session_->TrySendUnreliable(remote_, kPayload, P2PTrafficClass::Normal), InvalidOperationError);
  }
  EXPECT_EQ(datagram->CompletedSends(), 0u) << "a refused call sent something";
  Await(session_->DisposeAsync());
  EXPECT_THROW(session_->TrySendUnreliable(remote_, kPayload, P2PTrafficClass::Normal), ObjectDisposedError);
  EXPECT_EQ(datagram->FastSendCalls(), 0u);
}

// Follows one link through its failure count: one failure makes it second choice, a success clears
// the count, and three failures without a success between them retire it. Reliable frames are used
// because the stream scores 0 and TCP 10,000, so the stream is preferred while it has no failures.
TEST_F(P2PMultipathSessionSendTest, FailuresAreCountedAvoidedResetAndRetireTheLinkOnTheThird) {
  auto [stream, far_stream] = Attach(LinkKind::DirectStream);
  auto [tcp, far_tcp] = Attach(LinkKind::DirectTcp);
  const auto state = StateOf(*stream);
  const auto reliable = P2PDeliveryMode::Reliable;

  stream->QueueActions({LinkSendAction::Fail});
  Send(kPayload, reliable);  // fails on the stream, goes to TCP
  EXPECT_EQ(state->Failures.load(), 1);
  EXPECT_EQ(tcp->CompletedSends(), 1u);
  Send(kPayload, reliable);  // the failure on record keeps the frame on TCP
  EXPECT_EQ(tcp->CompletedSends(), 2u);
  EXPECT_EQ(stream->SendCalls(), 1u);

  tcp->SetConnected(false);  // now only the stream can carry it: success resets the count
  Send(kPayload, reliable);
  EXPECT_EQ(state->Failures.load(), 0);
  // With the stream's count back at zero, reconnecting TCP restores the starting order, so the
  // next reliable frame tries the stream first.
  tcp->SetConnected(true);

  // The first failure of the new run: the stream's count goes to 1 and the frame is delivered over
  // TCP.
  stream->QueueActions({LinkSendAction::Fail});
  Send(kPayload, reliable);
  stream->QueueActions({LinkSendAction::Fail});
  // On the next frame TCP is tried first, because the stream's recorded failure outweighs TCP's
  // 10,000. TCP fails, then the stream fails and reaches 2, leaving no link to try.
  tcp->QueueActions({LinkSendAction::Fail});
  // Both fail: the error says no path, with the last failure inside. The
  // error is taken apart where it was raised (the nested one is not copied
  // across threads).
  const auto texts = Await([](std::shared_ptr<P2PMultipathSession> session, std::uint64_t remote,
                              P2PDeliveryMode mode) -> asio::awaitable<std::pair<std::string, std::string>> {
    // The defaults stand in for a missing exception, so a send that succeeds or an error without a
    // cause shows up as a text mismatch below.
    std::pair<std::string, std::string> texts{"no error", "no inner error"};
    try {
      co_await session->SendAsync(remote, kPayload, mode, P2PTrafficClass::Normal);
    } catch (const IoError& error) {
      texts.first = error.what();
      try {
        // Does nothing when no exception is nested, in which case the second default text remains.
        std::rethrow_if_nested(error);
      } catch (const IoError& inner) {
        texts.second = inner.what();
      }
    }
    co_return texts;
  }(session_, remote_, reliable));
  EXPECT_EQ(texts.first, "没有能够承载该数据帧的健康 P2P 路径。");
  EXPECT_EQ(texts.second, "The scripted link failed the send.");
  EXPECT_EQ(state->Failures.load(), 2);
  // Two failures are still short of the limit, so the link remains attached and can be used when
  // nothing better is connected.
  EXPECT_EQ(removed_.Count(), 0);
  // The third failure in a row retires the link, once.
  stream->QueueActions({LinkSendAction::Fail});
  // Taking TCP down forces the third attempt onto the stream. With no other connected link the
  // sender also gets the error, while the retirement itself is seen through the removal event.
  tcp->SetConnected(false);
  EXPECT_THROW(Send(kPayload, reliable), IoError);
  ASSERT_TRUE(Reached(removed_, 1));
  EXPECT_TRUE(state->Retired.load());
  EXPECT_EQ(stream->Disposals(), 1u);
  EXPECT_THAT(RemovedIds(), ElementsAre("direct stream"));
  EXPECT_EQ(state->PendingBytes.load(), 0);
}

// Three failures are needed only while a link still reports itself connected. Here one stalled
// send is enough, because the link is already down when the failure is recorded.
TEST_F(P2PMultipathSessionSendTest, AFailureOnADisconnectedLinkRetiresItAtOnce) {
  auto [stream, far_stream] = Attach(LinkKind::DirectStream);
  auto [relay, far_relay] = Attach(LinkKind::StreamRelay);
  // Connected when chosen, disconnected by the time its send fails.
  stream->QueueActions({LinkSendAction::Block});
  auto send = Start(session_->SendAsync(remote_, kPayload, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
  EXPECT_FALSE(Finishes(send));
  // The order matters: a link that is disconnected beforehand would not be chosen at all, so the
  // send has to be waiting on it first.
  stream->SetConnected(false);
  Tick(2);
  AdvanceWithinTick(10ms);  // 50 ms: the stall time
  ASSERT_TRUE(Finishes(send));
  send.Get();
  // The frame is not lost with its link: after the stall it moves on to the relay, which carries
  // it once.
  EXPECT_EQ(DataFrames(*relay).size(), 1u);
  ASSERT_TRUE(Reached(removed_, 1));
  EXPECT_THAT(RemovedIds(), ElementsAre("direct stream"));
}

// Two links that share an id (relay links of two coordinator sessions can):
// the failure of one leaves the other available to the same frame.
TEST_F(P2PMultipathSessionSendTest, AFailedLinkExcludesThatLinkNotItsNamesakes) {
  auto [first, far_first] = Attach(LinkKind::StreamRelay, "relay");
  auto [second, far_second] = Attach(LinkKind::StreamRelay, "relay");
  // The first link is tried first because it was attached first. If the exclusion went by id, the
  // second would be ruled out as well and the frame would have no path.
  first->QueueActions({LinkSendAction::Fail});
  Send(kPayload);
  EXPECT_EQ(second->CompletedSends(), 1u);
}

// Sets a stall, which is charged to the link, against a cancellation by the caller, which is not.
// In both cases the pending bytes have to return to zero.
TEST_F(P2PMultipathSessionSendTest, AStalledSendFailsOverAfterTheStallTimeAndACallerCancellationCountsNothing) {
  auto [stream, far_stream] = Attach(LinkKind::DirectStream);
  auto [tcp, far_tcp] = Attach(LinkKind::DirectTcp);
  const auto state = StateOf(*stream);
  stream->QueueActions({LinkSendAction::Block});
  auto send = Start(session_->SendAsync(remote_, kPayload, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
  EXPECT_FALSE(Finishes(send));
  Tick(2);
  // Two ticks plus 9 ms make 49 ms, just inside the 50 ms limit, so the send must still be
  // waiting; the further 1 ms below tips it over.
  AdvanceWithinTick(9ms);
  EXPECT_FALSE(Finishes(send));
  // While the send waits, the link is charged with the whole frame: 5 payload bytes plus 56 bytes
  // of framing, 61 in all.
  EXPECT_EQ(state->PendingBytes.load(), 5 + 56);
  AdvanceWithinTick(1ms);
  ASSERT_TRUE(Finishes(send));
  send.Get();
  EXPECT_EQ(state->Failures.load(), 1);
  EXPECT_EQ(DataFrames(*tcp).size(), 1u);
  EXPECT_EQ(state->PendingBytes.load(), 0);

  // Cancelled by the caller: a cancellation, and no failure on the link.
  tcp->SetConnected(false);
  stream->QueueActions({LinkSendAction::Block});
  runtime::CancellationSource caller;
  auto cancelled = Start(
      session_->SendAsync(remote_, kPayload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal, caller.Token()));
  EXPECT_FALSE(Finishes(cancelled));
  caller.Cancel();
  ASSERT_TRUE(Finishes(cancelled));
  EXPECT_THROW(cancelled.Get(), OperationCanceledError);
  // The count still holds the one failure from the stall above; cancelling through this token adds
  // nothing.
  EXPECT_EQ(state->Failures.load(), 1);
  EXPECT_EQ(state->PendingBytes.load(), 0);
}

// A caller that gives a send up before the stall limit (as the tunnel does
// after its own time-out) charges the link it waited on, and only that
// link: the frame is not tried elsewhere, and the next frame takes the next
// link at once.
TEST_F(P2PMultipathSessionSendTest, ASendTheCallerGivesUpCountsAsTheLinksFailureAndTheNextFrameMovesOn) {
  auto [datagram, far_datagram] = Attach(LinkKind::DirectDatagram);
  auto [relay, far_relay] = Attach(LinkKind::DatagramRelay);
  const auto state = StateOf(*datagram);
  // Refusing the fast path pushes the unreliable frame into the ordinary send, the one that the
  // queued Block action holds up.
  datagram->SetFastSendAccepts(false);
  datagram->QueueActions({LinkSendAction::Block});
  // This source is passed as the last argument, separate from the ordinary cancellation token
  // before it. Both end the send with a cancellation error, but only this one charges the link.
  runtime::CancellationSource give_up;
  auto abandoned = Start(session_->SendAsync(remote_, kPayload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal,
                                             {}, give_up.Token()));
  EXPECT_FALSE(Finishes(abandoned));
  EXPECT_EQ(state->Failures.load(), 0);
  give_up.Cancel();
  ASSERT_TRUE(Finishes(abandoned));
  EXPECT_THROW(abandoned.Get(), OperationCanceledError);
  EXPECT_EQ(state->Failures.load(), 1);
  EXPECT_EQ(state->PendingBytes.load(), 0);
  EXPECT_EQ(relay->CompletedSends(), 0u) << "a frame given up is not sent on another link";

  // The recorded failure lifts the datagram link well above the relay's 50,000, so this frame goes
  // straight to the relay and the datagram link's send count stays at 1.
  Send(kPayload);
  EXPECT_EQ(relay->CompletedSends(), 1u);
  EXPECT_EQ(datagram->SendCalls(), 1u);
}

// Callers can depend on the exact message or the parameter name of each refusal, so both are
// checked. The order of steps matters: the links pile up until the peer's limit is reached, and
// disposal comes last.
TEST_F(P2PMultipathSessionSendTest, RefusesBadArgumentsWithTheirTexts) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  const auto expect_message = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "expected: " << text;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), text);
    }
  };
  const auto expect_param = [](auto&& call, const std::string& param) {
    try {
      call();
      ADD_FAILURE() << "expected an argument error naming " << param;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.ParamName(), param);
    }
  };
  expect_message(
      [&] { Await(session_->SendAsync(remote_ + 1, kPayload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal)); },
      "目标对端没有已附加路径。");
  const Bytes largest(static_cast<std::size_t>(options_->MaximumPayloadSize), 0);
  // One byte over the limit. The largest payload itself is accepted, so the bound is inclusive.
  const Bytes too_large(largest.size() + 1, 0);
  EXPECT_NO_THROW(Send(largest));
  expect_param([&] { Send(too_large); }, "payload");
  // The initialised capture gives the lambda an ordinary reference, as a structured binding cannot
  // be captured directly before C++20. The refusal comes from the id, which is already attached to
  // this peer.
  expect_message([&, &stream = stream] { session_->AddLink(remote_, stream); }, "链路“direct stream”已经附加。");
  expect_param([&] { session_->AddLink(0, ScriptedP2PLink::CreatePair({}).first); }, "remotePeerId");
  // A session refuses its own id as a remote peer, just as it refuses zero.
  expect_param([&] { session_->AddLink(session_->LocalPeerId(), ScriptedP2PLink::CreatePair({}).first); },
               "remotePeerId");
  expect_param([&] { session_->AddLink(remote_, nullptr); }, "link");
  expect_param([&] { session_->ResetPeerGeneration(0); }, "remotePeerId");
  std::vector<std::shared_ptr<ScriptedP2PLink>> kept;
  // Starts at 1 because the direct stream already takes one place; the loop fills the rest, so the
  // next link is the first one over the limit.
  for (int i = 1; i < options_->MaxLinksPerPeer; ++i) kept.push_back(Attach(LinkKind::StreamRelay).second);
  auto seventh = ScriptedP2PLink::CreatePair(LinkOptions(LinkKind::StreamRelay, timers_));
  expect_message([&] { session_->AddLink(remote_, seventh.first); }, "已经达到单个对端的链路数量上限。");
  EXPECT_EQ(session_->LinkCount(), options_->MaxLinksPerPeer);
  EXPECT_EQ(seventh.first->Disposals(), 0u);  // the caller keeps a refused link

  Await(session_->DisposeAsync());
  EXPECT_THROW(Send(kPayload), ObjectDisposedError);
  EXPECT_THROW(session_->AddLink(remote_, seventh.first), ObjectDisposedError);
  EXPECT_THROW(session_->ResetPeerGeneration(remote_), ObjectDisposedError);
}

// Invalid options are refused when the session is created, and the error names the offending
// property rather than the options object, which is named only when it is null.
TEST(P2PMultipathSessionCreateTest, RefusesMissingOrInvalidOptions) {
  try {
    P2PMultipathSession::Create(nullptr);
    ADD_FAILURE();
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.ParamName(), "options");
  }
  auto options = std::make_shared<P2PConnectionOptions>();
  options->MaxLinksPerPeer = 0;
  try {
    P2PMultipathSession::Create(options);
    ADD_FAILURE();
  } catch (const ArgumentOutOfRangeError& error) {
    EXPECT_EQ(error.ParamName(), "MaxLinksPerPeer");
  }
}

// A reset starts a new generation of the peer. Direct links go, relay links stay, unacknowledged
// reliable frames are reported as dropped and their slots are freed, and numbering begins again at
// 1.
TEST_F(P2PMultipathSessionSendTest, ResetKeepsRelayLinksDropsDirectOnesAndRestartsSequences) {
  auto [stream, far_stream] = Attach(LinkKind::DirectStream);
  auto [tcp, far_tcp] = Attach(LinkKind::DirectTcp);
  auto [relay, far_relay] = Attach(LinkKind::StreamRelay);
  auto [datagram_relay, far_datagram_relay] = Attach(LinkKind::DatagramRelay);
  CallCounter dropped;
  std::vector<std::uint64_t> dropped_sequences;
  std::mutex dropped_mutex;
  ScopedSubscription subscription(session_->ReliableFrameDropped, [&](std::uint64_t, std::uint64_t sequence) {
    {
      std::lock_guard lock(dropped_mutex);
      dropped_sequences.push_back(sequence);
    }
    // Counted only after the sequence is stored, so a count of 2 means that both numbers are in
    // the list.
    dropped.Add();
  });
  Send(kPayload, P2PDeliveryMode::Reliable);
  Send(kPayload, P2PDeliveryMode::Reliable);
  auto peer = session_->FindPeer(remote_);
  // No acknowledgement has arrived for the two reliable frames, so each still holds an in-flight
  // slot.
  EXPECT_EQ(peer->InFlightSlots.CurrentCount(), options_->MaxInFlightPackets - 2);

  session_->ResetPeerGeneration(remote_);
  ASSERT_TRUE(Reached(removed_, 2));
  auto removed = RemovedIds();
  // Sorting makes the check independent of the order in which the two links are removed; upper
  // case sorts before lower case, so TCP comes first.
  std::sort(removed.begin(), removed.end());
  EXPECT_THAT(removed, ElementsAre("direct TCP", "direct stream"));
  EXPECT_EQ(stream->Disposals(), 1u);
  EXPECT_EQ(tcp->Disposals(), 1u);
  EXPECT_EQ(session_->LinkCount(), 2);
  ASSERT_EQ(dropped.Count(), 2);
  EXPECT_THAT(dropped_sequences, ElementsAre(1u, 2u));
  // The peer object found before the reset is still the live one, and its slots are all back.
  // Slots left taken would shrink the sending window with each reset.
  EXPECT_EQ(peer->InFlightSlots.CurrentCount(), options_->MaxInFlightPackets);
  EXPECT_EQ(peer->PendingCount(), 0u);

  Send(kPayload, P2PDeliveryMode::Reliable);
  P2PReceiveResult holder;
  // The stream relay is the better remaining link for reliable frames, 50,000 against 70,000, so
  // the frame is read from its far end.
  const P2PDecodedFrame first = NextFrame(*far_relay, holder);
  EXPECT_EQ(first.Sequence, 1u);
  // The direct links' loops end quietly: no second LinkRemoved.
  Tick();
  EXPECT_EQ(removed_.Count(), 2);
}

// Contrasts two kinds of event. An exception from a LinkRemoved subscriber is contained, so the
// others still hear of the removal; one from ApplicationTrafficObserved is passed to the sender
// and stops the frame before it reaches the link.
TEST_F(P2PMultipathSessionSendTest, GuardedSubscribersDoNotStopEachOtherButTheTrafficSubscriberReachesTheSender) {
  auto [stream, far] = Attach(LinkKind::DirectStream);
  CallCounter second;
  // Subscribed ahead of the counting handler, so a throw that escaped would be able to keep the
  // later one from running.
  ScopedSubscription throwing(
      session_->LinkRemoved, [](std::uint64_t, const std::string&) { throw std::runtime_error("subscriber failure"); });
  ScopedSubscription counting(session_->LinkRemoved, [&](std::uint64_t, const std::string&) { second.Add(); });
  {
    ScopedSubscription traffic(session_->ApplicationTrafficObserved,
                               [](std::uint64_t) { throw InvalidOperationError("客户端尚未连接。"); });
    try {
      Send(kPayload);
      ADD_FAILURE();
    } catch (const InvalidOperationError& error) {
      EXPECT_STREQ(error.what(), "客户端尚未连接。");
    }
    EXPECT_EQ(stream->SendCalls(), 0u);
  }
  // Severing the inner link ends the connection without any send, which makes the session remove
  // the link and raise the event for all its subscribers.
  stream->Inner().Sever();
  ASSERT_TRUE(Reached(second, 1));
  ASSERT_TRUE(Reached(removed_, 1));
}

// Disposes a session at an awkward moment, with received messages unread, one reliable frame
// unacknowledged and another send waiting for a slot. The waiter must fail rather than hang, a
// second disposal must be harmless, and pooled buffers must go back exactly once.
TEST(P2PMultipathSessionDisposeTest, DisposalIsOnceFailsSlotWaitersAndReturnsEveryBuffer) {
  test::PoolWatch pool;
  // Before the clock and the sessions, so that it goes after them.
  test::TestExecutor executor;
  test::ManualTimerSource timers;
  auto options_a = ShrunkOptions("group", "node-a");
  auto options_b = ShrunkOptions("group", "node-b");
  // A single slot is enough to make the second reliable send wait behind the first.
  options_a->MaxInFlightPackets = 1;
  auto a = P2PMultipathSession::Create(options_a, timers, executor.Executor());
  auto b = P2PMultipathSession::Create(options_b, timers, executor.Executor());
  auto ends = ScriptedP2PLink::CreatePair(LinkOptions(LinkKind::DirectStream, timers));
  a->AddLink(b->LocalPeerId(), ends.first);
  b->AddLink(a->LocalPeerId(), ends.second);
  // a leaves b's messages queued; a's only slot stays taken by a frame
  // whose acknowledgement never comes.
  for (int i = 0; i < 3; ++i) {
    executor.Run(b->SendAsync(a->LocalPeerId(), kPayload, P2PDeliveryMode::Unreliable, P2PTrafficClass::Normal));
  }
  // From here on b's end discards what it sends, acknowledgements included, so a's slot cannot be
  // freed. The first send still completes, since it does not wait for the acknowledgement.
  ends.second->SetAction(LinkSendAction::Drop);
  executor.Run(a->SendAsync(b->LocalPeerId(), kPayload, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
  auto waiting =
      executor.Start(a->SendAsync(b->LocalPeerId(), kPayload, P2PDeliveryMode::Reliable, P2PTrafficClass::Normal));
  executor.RunUntilIdle();
  EXPECT_FALSE(waiting.Done());
  // Let a's messages reach its queue before it goes.
  auto first = executor.Run(a->InboundMessages().ReadAsync());
  // The reader hands back the buffer of the message it took; the two left unread must be returned
  // by the session's disposal.
  first.Dispose();

  executor.Run(a->DisposeAsync());
  executor.Run(a->DisposeAsync());
  executor.RunUntilIdle();
  ASSERT_TRUE(waiting.Done());
  // The waiter ends with the disposal error, so its caller can tell a closed session from a failed
  // path.
  EXPECT_THROW(waiting.Get(), ObjectDisposedError);
  EXPECT_EQ(a->LinkCount(), 0);
  executor.Run(b->DisposeAsync());
  EXPECT_GE(ends.first->Disposals(), 1u);
  EXPECT_GE(ends.second->Disposals(), 1u);
  // Sessions and links are released before the pool is counted, because either may still hold
  // buffers until it is destroyed.
  a.reset();
  b.reset();
  ends = {};
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.DoubleReturns(), 0u);
}

}  // namespace
}  // namespace morvane::p2p::session_test
