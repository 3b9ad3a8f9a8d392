// The JSON writer of every document the client writes.
//
// Texts are escaped conservatively: every character outside printable ASCII
// and each of < > & ' + ` " becomes a six-character \uXXXX escape with
// upper-case hexadecimal digits (characters above U+FFFF as two surrogate
// escapes); a backslash is written as \\. The indented style puts two
// spaces per level, a space after each colon and CR LF between lines, with
// no line end after the last closing bracket; empty containers are [] and
// {}. The compact style writes no white space at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::json {

enum class JsonStyle { kCompact, kIndented };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style) : style_(style) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member.
  void Key(std::string_view name);

  void String(std::string_view utf8);
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Null();

  const std::string& str() const noexcept { return out_; }
  std::string Take() noexcept { return std::move(out_); }

  // Appends `utf8` as a quoted JSON string with the escaping above.
  // Malformed UTF-8 is written as U+FFFD.
  static void AppendQuoted(std::string& out, std::string_view utf8);

 private:
  struct Frame {
    bool has_items = false;
  };
  void BeforeValue();
  void NewLine();
  void Close(char bracket);

  JsonStyle style_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::string out_;
};

}  // namespace morvane::json
