// Strict JSON parsing into a document tree that keeps members in document
// order. Duplicate member names resolve to the last one written (it also
// takes the last position); a size limit and a nesting limit bound what
// outside documents can make us build. Parsing costs time in proportion to
// the document, however many members an object has.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::json {

using JsonValue = nlohmann::ordered_json;

struct JsonReadOptions {
  static constexpr std::size_t kDefaultMaxDepth = 64;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{4} << 20;
  // Objects and arrays nested deeper than this are refused.
  std::size_t max_depth = kDefaultMaxDepth;
  // Longer documents are refused before parsing.
  std::size_t max_bytes = kDefaultMaxBytes;
};

class JsonReader {
 public:
  // Parses strict JSON (no comments, no trailing commas, UTF-8 only; a
  // leading byte-order mark is skipped). Raises InvalidDataError with the
  // reason and position on malformed input, and on a document beyond the
  // options' limits.
  static JsonValue Parse(std::string_view text, const JsonReadOptions& options = {});

  // The last member of `object` whose name equals `name` without regard to
  // ASCII letter case, or null when there is none.
  static const JsonValue* FindMember(const JsonValue& object, std::string_view name) noexcept;

  // A short description of a value's JSON type ("a string", "null", ...).
  static std::string_view TypeName(const JsonValue& value) noexcept;
};

}  // namespace morvane::json
