// Send commands: equality, and what a packet that is not sent again keeps.
#include "quic/send_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/one_shot.h"

namespace morvane::quic {
namespace {

using Command = SendCommand;

// Apart from the equal pairs, each row changes one thing only, so a field left out of the
// comparison makes exactly its own row fail.
TEST(SendCommandTest, EqualityComparesKindFieldsPayloadIdentityAndMarks) {
  // Every call fills a new pooled segment, so two results hold equal bytes at different places.
  const auto same_bytes = [] { return PooledSegment::CopyFrom(Bytes{1, 2, 3}); };
  auto signal = std::make_shared<runtime::OneShot<void>>();
  struct Case {
    const char* name;
    Command a, b;
    bool equal;
  };
  std::vector<Case> cases;
  cases.push_back({"default", Command{}, Command{}, true});
  cases.push_back({"stream", Command{.Kind = Command::Stream{4, 10, 20, true}},
                   Command{.Kind = Command::Stream{4, 10, 20, true}}, true});
  cases.push_back({"stream offset", Command{.Kind = Command::Stream{4, 10, 20, false}},
                   Command{.Kind = Command::Stream{4, 11, 20, false}}, false});
  cases.push_back({"stream fin", Command{.Kind = Command::Stream{4, 10, 20, false}},
                   Command{.Kind = Command::Stream{4, 10, 20, true}}, false});
  // The same limit as another frame.
  cases.push_back({"max data and max stream data", Command{.Kind = Command::MaxData{5}},
                   Command{.Kind = Command::MaxStreamData{0, 5}}, false});
  // The limit is the same on both sides; only the stream differs.
  cases.push_back({"max stream data stream", Command{.Kind = Command::MaxStreamData{4, 5}},
                   Command{.Kind = Command::MaxStreamData{8, 5}}, false});
  cases.push_back({"ping", Command{.Kind = Command::Ping{}}, Command{.Kind = Command::Ping{}}, true});
  cases.push_back({"ping and empty stream", Command{.Kind = Command::Ping{}}, Command{}, false});
  cases.push_back(
      {"probe mark", Command{.Kind = Command::Ping{}, .Probe = true}, Command{.Kind = Command::Ping{}}, false});
  cases.push_back(
      {"priority mark", Command{.Kind = Command::Ping{}, .Priority = true}, Command{.Kind = Command::Ping{}}, false});
  // Payloads compare by identity, not by content.
  cases.push_back({"equal bytes, two copies", Command{.Kind = Command::Datagram{same_bytes()}},
                   Command{.Kind = Command::Datagram{same_bytes()}}, false});
  // Two absent payloads count as the same identity.
  cases.push_back({"no payloads", Command{.Kind = Command::Datagram{}}, Command{.Kind = Command::Datagram{}}, true});
  cases.push_back({"close code", Command{.Kind = Command::Close{.ErrorCode = 1}},
                   Command{.Kind = Command::Close{.ErrorCode = 2}}, false});
  // A command that carries a completion differs from one without, even if all else matches.
  cases.push_back({"completion", Command{.Kind = Command::Ping{}, .Completion = CommandCompletion(signal)},
                   Command{.Kind = Command::Ping{}}, false});
  for (const Case& c : cases) {
    // Adds the row's name to any failure in this iteration, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Both directions are compared, so a result that depends on the operand order is caught.
    EXPECT_EQ(c.b == c.a, c.equal);
    // A command with a payload equals itself: the same pooled bytes.
    EXPECT_TRUE(c.a == c.a);
  }
}

// Because payloads compare by identity and completions take part in equality, comparing the copy
// with an expected command that has neither proves both that they were dropped and that the rest
// was kept.
TEST(SendCommandTest, WithoutPayloadKeepsKindFieldsAndMarks) {
  auto signal = std::make_shared<runtime::OneShot<void>>();
  struct Case {
    const char* name;
    Command command;
    Command expected;
  };
  // The close row must stay third: the check after the loop reaches it as cases[2].
  std::vector<Case> cases;
  cases.push_back({"datagram",
                   Command{.Kind = Command::Datagram{PooledSegment::CopyFrom(Bytes(100, 7))}, .Priority = true},
                   Command{.Kind = Command::Datagram{}, .Priority = true}});
  // Kinds that hold no payload come back unchanged, including both marks.
  cases.push_back({"ping probe", Command{.Kind = Command::Ping{}, .Probe = true, .Priority = true},
                   Command{.Kind = Command::Ping{}, .Probe = true, .Priority = true}});
  // The error code 9 survives, while the payload and the completion do not. This is the only row
  // with a completion, so it alone can show that the copy lets go of it.
  cases.push_back(
      {"close",
       Command{.Kind = Command::Close{9, PooledSegment::CopyFrom(Bytes{1})}, .Completion = CommandCompletion(signal)},
       Command{.Kind = Command::Close{.ErrorCode = 9}}});
  // A stream command holds numbers and a flag but no bytes, so nothing has to be removed.
  cases.push_back({"stream", Command{.Kind = Command::Stream{4, 100, 50, true}},
                   Command{.Kind = Command::Stream{4, 100, 50, true}}});
  cases.push_back({"max stream data", Command{.Kind = Command::MaxStreamData{8, 77}},
                   Command{.Kind = Command::MaxStreamData{8, 77}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Command copy = c.command.WithoutPayload();
    EXPECT_TRUE(copy == c.expected);
    // Asked for directly as well, so a completion that was carried over is named in the failure
    // instead of showing up only as an unequal command.
    EXPECT_EQ(copy.Completion.Get(), nullptr);
  }
  // The original keeps its completion: the copy never completes or cancels it.
  EXPECT_EQ(cases[2].command.Completion.Get(), signal.get());
  // Each copy was destroyed at the end of its iteration, so this also shows that destroying one
  // does not complete the signal.
  EXPECT_FALSE(signal->IsCompleted());
}

}  // namespace
}  // namespace morvane::quic
