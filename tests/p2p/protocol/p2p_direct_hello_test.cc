/*
 * Pins how a 32-byte direct hello is written to and read from a plain byte buffer. Written turns
 * the shared kHello into a valid image, and the table test spoils a fresh image per case, reads
 * it, and writes the result again to compare bytes. The last test holds the writer to its bounds,
 * with a buffer that is too long and one that is too short.
 */
#include "p2p/protocol/p2p_direct_hello.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "common/errors.h"

namespace morvane::p2p::p2p_direct_hello_test {
namespace {

// No byte value repeats across the three ids, so a field taken from the wrong offset changes the
// bytes when it is written again.
const P2PDirectHello kHello{.Kind = P2PDirectHello::Type::Hello,
                            .SessionHash = 0x2122232425262728,
                            .Source = 0x0102030405060708,
                            .Target = 0x1112131415161718};

Bytes Written(const P2PDirectHello& hello) {
  Bytes bytes(P2PDirectHello::kSize);
  hello.Write(bytes);
  return bytes;
}

// What the reader takes and what it leaves, alone: the session and the
// ids' acceptability are the caller's to judge.
TEST(P2PDirectHelloTest, ReadsOnlyTheShapeItKnows) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    bool read;
  };
  const Case cases[] = {
      {"as written", [](Bytes&) {}, true},
      {"reserved bytes are not looked at", [](Bytes& b) { b[6] = 0xFF, b[7] = 1; }, true},
      {"longer than a hello", [](Bytes& b) { b.push_back(0); }, true},
      {"zero ids", [](Bytes& b) { std::fill(b.begin() + 16, b.end(), 0); }, true},
      {"an acknowledgement", [](Bytes& b) { b[5] = 2; }, true},
      {"31 bytes", [](Bytes& b) { b.pop_back(); }, false},
      {"empty", [](Bytes& b) { b.clear(); }, false},
      {"another magic", [](Bytes& b) { b[0] = 'W'; }, false},
      {"version 1", [](Bytes& b) { b[4] = 1; }, false},
      {"version 3", [](Bytes& b) { b[4] = 3; }, false},
      {"type 0", [](Bytes& b) { b[5] = 0; }, false},
      {"type 3", [](Bytes& b) { b[5] = 3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = Written(kHello);
    c.spoil(bytes);
    // These values all differ from kHello's, so a field the reader forgot to fill shows up in the
    // rewritten bytes, and a refusal that touched the ids is caught below.
    P2PDirectHello read{.Kind = P2PDirectHello::Type::Acknowledgement, .SessionHash = 9, .Source = 9, .Target = 9};
    EXPECT_EQ(P2PDirectHello::TryRead(bytes, read), c.read);
    if (c.read) {
      EXPECT_EQ(Written(read).size(), P2PDirectHello::kSize);
      Bytes again = Written(read);
      Bytes expected = bytes;
      // Reading keeps neither extra bytes nor the reserved pair: a 33rd byte is dropped, and 0xFF,
      // 1 at offsets 6 and 7 come back as 0, 0.
      expected.resize(P2PDirectHello::kSize);
      expected[6] = expected[7] = 0;
      EXPECT_EQ(again, expected);
    } else {
      EXPECT_EQ(read.SessionHash, 9u) << "a refused hello leaves the fields alone";
      EXPECT_EQ(read.Source, 9u);
    }
  }
}

TEST(P2PDirectHelloTest, WritesIntoTheFirst32BytesAndRefusesAShorterBuffer) {
  // The 0xEE fill exposes a write past the hello: bytes 32 to 39 must still hold it.
  Bytes large(40, 0xEE);
  kHello.Write(large);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 32), Written(kHello));
  EXPECT_EQ(Bytes(large.begin() + 32, large.end()), Bytes(8, 0xEE));
  std::array<std::uint8_t, 31> small{};
  try {
    kHello.Write(small);
    ADD_FAILURE() << "a 31-byte buffer was accepted";
  } catch (const ArgumentOutOfRangeError& error) {
    EXPECT_EQ(error.ParamName(), "destination");
  }
}

}  // namespace
}  // namespace morvane::p2p::p2p_direct_hello_test
