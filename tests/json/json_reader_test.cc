/*
 * Pins down what the JSON reader accepts, how it orders members and where its limits lie. Texts
 * are parsed directly when a value is expected, and through a helper that turns the reader's error
 * into a string when a refusal is. The limits on size and depth are tested on both sides of the
 * boundary, with the default options and with smaller ones.
 */
#include "json/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace morvane::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the message of an InvalidDataError. An exception of another type passes through and
// fails the test, and the text for success cannot match the "Invalid JSON: " prefix that callers
// look for.
std::string ParseError(std::string_view text, JsonReadOptions options = {}) {
  try {
    JsonReader::Parse(text, options);
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonReaderTest, RefusesNonStrictJson) {
  const char* bad[] = {
      "",
      "   ",
      "{",
      R"({"a": 1,})",
      R"([1, 2,])",
      "{/* comment */}",
      "// comment\n{}",
      R"({'a': 1})",
      R"({"a": TRUE})",
      R"({"a": 01})",
      R"({"a": .5})",
      R"({"a": NaN})",
      "{} {}",
      "{\"a\": \"\xFF\"}",         // invalid UTF-8
      R"({"a": "\uD800"})",        // lone surrogate
      "{\"a\": \"line\nbreak\"}",  // raw control character
  };
  for (const char* text : bad) EXPECT_THAT(ParseError(text), StartsWith("Invalid JSON: ")) << text;
  EXPECT_THAT(ParseError(""), HasSubstr("line 1, column 1"));
}

TEST(JsonReaderTest, SkipsByteOrderMark) {
  JsonValue v = JsonReader::Parse("\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ(v["a"], 1);
}

TEST(JsonReaderTest, KeepsDocumentOrderAndLastDuplicate) {
  JsonValue v = JsonReader::Parse(R"({"b": 1, "a": 2, "b": 3, "B": 4})");
  std::string order;
  for (const auto& [key, value] : v.items()) order += key + "=" + value.dump() + ";";
  // The second b replaces the value 1 and also moves the member behind a. B stays a separate
  // member, although the lookup by b below ignores case.
  EXPECT_EQ(order, "a=2;b=3;B=4;");
  EXPECT_EQ(*JsonReader::FindMember(v, "b"), 4);  // B=4 comes last
  EXPECT_EQ(JsonReader::FindMember(v, "c"), nullptr);
}

TEST(JsonReaderTest, ManyMembersCostTimeInProportion) {
  // 200000 distinct names, and each tenth written again at the end: with a
  // linear lookup per name this took minutes.
  constexpr int kNames = 200000;
  std::string text = "{";
  for (int i = 0; i < kNames; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < kNames; i += 10) text += "\"k" + std::to_string(i) + "\":-1,";
  // The last member left a trailing comma, which strict JSON forbids, so it is overwritten with
  // the closing brace.
  text.back() = '}';
  const JsonValue v = JsonReader::Parse(text);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kNames));
  auto it = v.items().begin();
  for (int i = 0; i < kNames; ++i) {
    // Names divisible by ten were repeated and now stand at the end, so the first 180000 members
    // are the others in their original order. The iterator runs on into the second loop for the
    // remaining 20000.
    if (i % 10 == 0) continue;
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
    ASSERT_EQ(it.value(), i);
    ++it;
  }
  for (int i = 0; i < kNames; i += 10, ++it) {
    ASSERT_EQ(it.key(), "k" + std::to_string(i));  // moved to its last place
    ASSERT_EQ(it.value(), -1);
  }
}

TEST(JsonReaderTest, SizeLimit) {
  // Two brackets and the spaces between them make exactly the permitted number of bytes, so the
  // one space added below is enough to exceed it.
  const std::string text = "[" + std::string(JsonReadOptions::kDefaultMaxBytes - 2, ' ') + "]";
  EXPECT_NO_THROW(JsonReader::Parse(text));
  EXPECT_EQ(ParseError(text + " "), "Invalid JSON: the document is longer than 4194304 bytes.");
  EXPECT_THAT(ParseError("[1, 2]", {.max_bytes = 5}), HasSubstr("longer than 5 bytes"));
}

TEST(JsonReaderTest, NumbersKeepTheirKind) {
  // The last two values are 2^64 - 1, the largest that fits an unsigned 64-bit integer, and 2^64,
  // which has to become a floating-point number.
  JsonValue v = JsonReader::Parse(R"([1, -1, 1.0, 1e2, 18446744073709551615, 18446744073709551616])");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_TRUE(v[5].is_number_float());  // beyond 64 bits
}

TEST(JsonReaderTest, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(JsonReader::Parse(nested(64)));
  EXPECT_EQ(ParseError(nested(65)), "Invalid JSON: the document is nested more than 64 levels deep.");
  // The brackets are never closed, yet the depth is what gets reported: the reader gives up on the
  // way down, before it reaches the missing end.
  EXPECT_THAT(ParseError(std::string(100000, '[')), HasSubstr("nested more than 64"));
  std::string objects;
  // Builds three nested objects around the number 1. Objects count as levels just as arrays do,
  // and the number inside adds none, so a limit of 3 is enough.
  for (int i = 0; i < 3; ++i) objects += "{\"a\":";
  objects += "1}}}";
  EXPECT_NO_THROW(JsonReader::Parse(objects, {.max_depth = 3}));
  EXPECT_THAT(ParseError(objects, {.max_depth = 2}), HasSubstr("more than 2 levels"));
}

}  // namespace
}  // namespace morvane::json
