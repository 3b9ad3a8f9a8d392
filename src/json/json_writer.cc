/*
 * Builds JSON text in out_ as the calls come in, with no document tree. Values and opening
 * brackets pass through BeforeValue, which writes the comma and line break due in the enclosing
 * container; member names get theirs from Key, which then sets after_key_ so that the value
 * follows its colon directly. stack_ holds one Frame per open container and so also gives the
 * indent depth. Key and Close read stack_.back(), so a container must be open when they run.
 */
#include "json/json_writer.h"

#include "common/text.h"

namespace morvane::json {

namespace {

void AppendEscape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

bool NeedsEscape(char32_t c) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case '<':
    case '>':
    case '&':
    case '\'':
    case '+':
    case '`':
    case '"':
      return true;
    default:
      return false;
  }
}

}  // namespace

void JsonWriter::AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    // DecodeUtf8 moves pos past the character it returns, hence the loop header has no step.
    char32_t c = DecodeUtf8(s, pos);
    if (c == '\\') {
      out += "\\\\";
    } else if (!NeedsEscape(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      // For U+1F600, v is 0xF600: its upper bits, 0x3D, give D83D and its low ten, 0x200, give
      // DE00.
      std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      AppendEscape(out, 0xD800 + (v >> 10));
      AppendEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendEscape(out, static_cast<std::uint32_t>(c));
    }
  }
  out.push_back('"');
}

void JsonWriter::NewLine() {
  if (style_ != JsonStyle::kIndented) return;
  out_ += "\r\n";
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  NewLine();
}

void JsonWriter::Key(std::string_view name) {
  Frame& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  NewLine();
  AppendQuoted(out_, name);
  out_ += style_ == JsonStyle::kIndented ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  // Runs before the push, so the comma and indent are those of the parent.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({});
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({});
}

void JsonWriter::Close(char bracket) {
  // Read before the pop destroys the frame. NewLine after the pop indents the bracket to the
  // parent's depth.
  bool had_items = stack_.back().has_items;
  stack_.pop_back();
  if (had_items) NewLine();
  out_.push_back(bracket);
}

void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::String(std::string_view utf8) {
  BeforeValue();
  AppendQuoted(out_, utf8);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

}  // namespace morvane::json
