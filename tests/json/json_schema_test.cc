/*
 * Turns sample structs into JSON text and back through their member tables, and checks the written
 * text, the values read and the messages of refused documents. One struct holds the other both as
 * list elements and as an optional child, so nested defaults and nested error paths are covered
 * too. Reading cases go through two helpers: one yields the value, the other builds on it and
 * yields the error's message. Each table is a function-local static, built on first use and shared
 * from then on.
 */
#include "json/json_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "json/json_reader.h"

namespace morvane::json {
namespace {

using ::testing::HasSubstr;

// Both defaults differ from an empty value (true and "x"), so a default that was kept can be told
// from a member that was merely cleared.
struct Inner {
  bool On = true;
  std::optional<std::string> Label = "x";

  static const JsonSchema<Inner>& JsonFields() {
    static const JsonSchema<Inner> schema{
        JsonField("on", &Inner::On),
        JsonField("label", &Inner::Label),
    };
    return schema;
  }
};

// Optional members accept null and become empty; null for a plain member such as Port, Secret or
// Items is an error.
struct Outer {
  std::optional<std::string> Name = "default";
  std::int32_t Port = 7;
  std::int64_t Revision = 0;
  std::string Secret = "s";
  std::optional<std::string> Legacy;
  std::optional<std::vector<std::optional<std::string>>> Tags = std::vector<std::optional<std::string>>{"*"};
  std::vector<Inner> Items;
  std::optional<Inner> Child;

  static const JsonSchema<Outer>& JsonFields() {
    // The order of these entries is the order of the output. Only "legacy" leaves the text when
    // empty; the other optional members are written as null.
    static const JsonSchema<Outer> schema{
        JsonField("name", &Outer::Name),
        JsonField("port", &Outer::Port),
        JsonField("revision", &Outer::Revision),
        JsonField("secret", &Outer::Secret),
        JsonField("legacy", &Outer::Legacy, {.omit_when_null = true}),
        JsonField("tags", &Outer::Tags),
        JsonField("items", &Outer::Items),
        JsonField("child", &Outer::Child),
    };
    return schema;
  }
};

// A "null" document parses without error but gives no value, so it is turned into an exception
// here instead of dereferencing an empty optional. ReadError does not catch that exception, so it
// would fail the test.
Outer Read(std::string_view text) {
  std::optional<Outer> v = Deserialize<Outer>(text);
  if (!v) throw std::logic_error("null document");
  return *v;
}

std::string ReadError(std::string_view text) {
  try {
    Read(text);
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  // Holds none of the expected fragments, so a document that is wrongly accepted fails its check.
  return "(no error)";
}

TEST(JsonSchemaTest, WritesEveryMemberInTableOrder) {
  Outer v;
  v.Items.push_back(Inner{});
  v.Items.push_back(Inner{false, std::nullopt});
  EXPECT_EQ(Serialize(v, JsonStyle::kCompact),
            R"({"name":"default","port":7,"revision":0,"secret":"s","tags":["*"],)"
            R"("items":[{"on":true,"label":"x"},{"on":false,"label":null}],"child":null})");
  v.Legacy = "old";
  v.Tags.reset();
  EXPECT_THAT(Serialize(v, JsonStyle::kCompact), HasSubstr(R"("secret":"s","legacy":"old","tags":null,)"));
}

TEST(JsonSchemaTest, AbsentMembersKeepDefaultsAndUnknownMembersAreIgnored) {
  // The nested unknown value has to be skipped as a whole, or "other" would be read at the wrong
  // depth.
  Outer v = Read(R"({"PORT": 9, "unknown": {"deep": [1, {"x": null}]}, "other": "y"})");
  EXPECT_EQ(v.Port, 9);
  EXPECT_EQ(v.Name, "default");
  ASSERT_TRUE(v.Tags.has_value());
  EXPECT_EQ(*v.Tags, (std::vector<std::optional<std::string>>{"*"}));
}

TEST(JsonSchemaTest, NamesMatchWithoutRegardToCaseAndLastOneWins) {
  // Both orders are tried because a reader that always preferred the exact name would pass the
  // second line but give "a" for this one.
  EXPECT_EQ(Read(R"({"name":"a","NAME":"b"})").Name, "b");
  EXPECT_EQ(Read(R"({"NAME":"b","name":"a"})").Name, "a");
  // The exact name repeated after a case variant: document order decides.
  EXPECT_EQ(Read(R"({"name":"a","Name":"b","name":"c"})").Name, "c");
}

TEST(JsonSchemaTest, PresentListReplacesDefaultAndNullsAreKept) {
  Outer v = Read(R"({"tags": [], "name": null, "child": {"label": null}})");
  ASSERT_TRUE(v.Tags.has_value());
  EXPECT_TRUE(v.Tags->empty());
  EXPECT_FALSE(v.Name.has_value());
  ASSERT_TRUE(v.Child.has_value());
  EXPECT_TRUE(v.Child->On);  // nested object starts from its defaults
  EXPECT_FALSE(v.Child->Label.has_value());

  Outer w = Read(R"({"tags": null})");
  EXPECT_FALSE(w.Tags.has_value());
  Outer x = Read(R"({"tags": ["10.0.0.1", null]})");
  ASSERT_EQ(x.Tags->size(), 2u);
  EXPECT_FALSE((*x.Tags)[1].has_value());
}

TEST(JsonSchemaTest, StrictTypesNameThePath) {
  // Numbers sit just past the limits: 2147483648 is one above the 32-bit maximum,
  // 9223372036854775808 still fits an unsigned 64-bit integer, and 99999999999999999999 fits
  // neither. 1e2 equals 100 but is refused for its form.
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {R"({"port": 1.0})",
       "Invalid JSON value at $.port: expected an integer from -2147483648 to 2147483647, found a non-integer number."},
      {R"({"port": 1e2})", "$.port"},
      {R"({"port": "5"})", "found a string"},
      {R"({"port": 2147483648})", "$.port"},
      {R"({"port": -2147483649})", "$.port"},
      {R"({"port": null})", "found null"},
      {R"({"revision": 9223372036854775808})", "$.revision"},
      {R"({"revision": 99999999999999999999})", "$.revision"},
      {R"({"secret": null})", "Invalid JSON value at $.secret: expected a string, found null."},
      {R"({"items": null})", "$.items: expected an array"},
      {R"({"items": [null]})", "$.items[0]: expected an object"},
      {R"({"items": [{"on": 1}]})", "$.items[0].on: expected true or false, found an integer."},
      {R"({"child": []})", "$.child: expected an object"},
      {R"({"tags": "*"})", "$.tags: expected an array"},
      {R"([])", "Invalid JSON value at $: expected an object, found an array."},
  };
  for (const Case& c : cases) EXPECT_THAT(ReadError(c.doc), HasSubstr(c.message)) << c.doc;
}

TEST(JsonSchemaTest, IntegerLimitsAreAccepted) {
  Outer v = Read(R"({"port": -2147483648, "revision": 9223372036854775807})");
  EXPECT_EQ(v.Port, INT32_MIN);
  EXPECT_EQ(v.Revision, INT64_MAX);
  // The digits without the sign are one more than INT64_MAX, so parsing them as a signed number
  // and negating afterwards would overflow.
  EXPECT_EQ(Read(R"({"revision": -9223372036854775808})").Revision, INT64_MIN);
}

TEST(JsonSchemaTest, NullDocumentGivesNoValue) {
  EXPECT_FALSE(Deserialize<Outer>("null").has_value());
  EXPECT_FALSE(Deserialize<Outer>(" \r\n null ").has_value());
}

TEST(JsonSchemaTest, RoundTripKeepsEveryValue) {
  Outer v;
  v.Name = "网卡 <1>+'2'";
  v.Port = -1;
  v.Revision = 1234567890123;
  v.Secret = "s\\\"x\"";
  v.Tags = std::vector<std::optional<std::string>>{"a", std::nullopt};
  v.Items = {Inner{false, "\xF0\x9F\x98\x80"}};
  v.Child = Inner{};
  for (JsonStyle style : {JsonStyle::kCompact, JsonStyle::kIndented}) {
    std::string text = Serialize(v, style);
    EXPECT_EQ(text.find_first_of("\x80\xFF"), std::string::npos);  // ASCII only
    // Comparing the text written again also covers Port, Revision, Tags and Child, which have no
    // check of their own below.
    EXPECT_EQ(Serialize(Read(text), style), text);
    Outer back = Read(text);
    EXPECT_EQ(back.Name, v.Name);
    EXPECT_EQ(back.Secret, v.Secret);
    EXPECT_EQ(back.Items[0].Label, v.Items[0].Label);
  }
}

}  // namespace
}  // namespace morvane::json
