/*
 * Compares the writer's output with exact text, first for the escaping of single strings, then for
 * whole documents. The two layout cases send the same sequence of calls to a compact and an
 * indented writer, so they differ only in white space. Callers give keys, values and container
 * bounds; commas, colons and line breaks come from the writer.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  JsonWriter::AppendQuoted(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesNonAsciiAndHtmlSensitiveCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text 0-9 a=b", R"("plain text 0-9 a=b")"},
      {"<>&'+`\"", R"("\u003C\u003E\u0026\u0027\u002B\u0060\u0022")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\r\n\t\x01\x7F", R"("\u000D\u000A\u0009\u0001\u007F")"},
      {"\xC2\x85\xC3\xA9", R"("\u0085\u00E9")"},  // U+0085, é
      {"以太网", R"("\u4EE5\u592A\u7F51")"},      // BMP: one escape each
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},  // U+1F600: surrogate pair
      {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},  // U+10FFFF
      {"a\xFFz", R"("a\uFFFDz")"},                // malformed byte
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.in;
}

// Inside an object every Key is followed by exactly one value or container, and each Begin has its
// End.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("name");
  w.String("a+b");
  w.Key("count");
  w.Int(-3);
  w.Key("big");
  // The largest unsigned 64-bit value, beyond what a signed one can hold.
  w.Uint(18446744073709551615u);
  w.Key("on");
  w.Bool(true);
  w.Key("none");
  w.Null();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("emptyObject");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.BeginObject();
  w.Key("k");
  w.Bool(false);
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriterTest, CompactHasNoWhiteSpace) {
  JsonWriter w(JsonStyle::kCompact);
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({"name":"a\u002Bb","count":-3,"big":18446744073709551615,"on":true,"none":null,)"
                     R"("empty":[],"emptyObject":{},"list":["x",{"k":false}]})");
}

TEST(JsonWriterTest, IndentedUsesTwoSpacesAndCrLfWithoutFinalLineEnd) {
  JsonWriter w(JsonStyle::kIndented);
  WriteSample(w);
  // Indentation is two spaces per open container: "k" lies within three, hence six spaces. Empty
  // containers stay on one line.
  EXPECT_EQ(w.str(),
            "{\r\n"
            "  \"name\": \"a\\u002Bb\",\r\n"
            "  \"count\": -3,\r\n"
            "  \"big\": 18446744073709551615,\r\n"
            "  \"on\": true,\r\n"
            "  \"none\": null,\r\n"
            "  \"empty\": [],\r\n"
            "  \"emptyObject\": {},\r\n"
            "  \"list\": [\r\n"
            "    \"x\",\r\n"
            "    {\r\n"
            "      \"k\": false\r\n"
            "    }\r\n"
            "  ]\r\n"
            "}");
}

TEST(JsonWriterTest, TopLevelScalarAndEmptyContainers) {
  JsonWriter a(JsonStyle::kIndented);
  a.BeginObject();
  a.EndObject();
  EXPECT_EQ(a.str(), "{}");
  JsonWriter b(JsonStyle::kIndented);
  b.String("x");
  EXPECT_EQ(b.str(), "\"x\"");
}

}  // namespace
}  // namespace morvane::json
