#include "json/json_reader.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace morvane::json {

namespace {

// Builds the tree from parser events. Members go in document order; a
// repeated name first removes the earlier member, so the tree holds each
// exact name once, at the position of its last occurrence.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return Add(JsonValue(nullptr)) != nullptr; }
  bool boolean(bool v) { return Add(JsonValue(v)) != nullptr; }
  bool number_integer(JsonValue::number_integer_t v) { return Add(JsonValue(v)) != nullptr; }
  bool number_unsigned(JsonValue::number_unsigned_t v) { return Add(JsonValue(v)) != nullptr; }
  bool number_float(JsonValue::number_float_t v, const JsonValue::string_t&) { return Add(JsonValue(v)) != nullptr; }
  bool string(JsonValue::string_t& v) { return Add(JsonValue(std::move(v))) != nullptr; }
  bool binary(JsonValue::binary_t&) { return false; }  // not produced by the JSON parser

  bool start_object(std::size_t) { return Open(JsonValue::object()); }
  bool start_array(std::size_t) { return Open(JsonValue::array()); }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool key(JsonValue::string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Open(JsonValue container) {
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    JsonValue* added = Add(std::move(container));
    stack_.push_back(added);
    return true;
  }

  JsonValue* Add(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    auto& members = top.get_ref<JsonValue::object_t&>();
    members.erase(*pending_key_);
    auto result = members.emplace(std::move(*pending_key_), std::move(value));
    pending_key_.reset();
    return &result.first->second;
  }

  std::size_t max_depth_;
  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::optional<std::string> pending_key_;
  std::string error_;
  bool too_deep_ = false;
};

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string StripExceptionId(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    std::size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

JsonValue JsonReader::Parse(std::string_view text, const JsonReadOptions& options) {
  TreeBuilder builder(options.max_depth);
  bool ok;
  try {
    ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    throw InvalidDataError("Invalid JSON: " + StripExceptionId(ex.what()));
  }
  if (!ok) {
    if (builder.too_deep()) {
      throw InvalidDataError("Invalid JSON: the document is nested more than " +
                             std::to_string(options.max_depth) + " levels deep.");
    }
    throw InvalidDataError("Invalid JSON: " + StripExceptionId(builder.error()));
  }
  return std::move(builder.root());
}

const JsonValue* JsonReader::FindMember(const JsonValue& object, std::string_view name) noexcept {
  if (!object.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (EqualsIgnoreCase(key, name)) found = &value;
  }
  return found;
}

std::string_view JsonReader::TypeName(const JsonValue& value) noexcept {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::object:
      return "an object";
    case JsonValue::value_t::array:
      return "an array";
    case JsonValue::value_t::string:
      return "a string";
    case JsonValue::value_t::boolean:
      return "a boolean";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
      return "an integer";
    case JsonValue::value_t::number_float:
      return "a non-integer number";
    default:
      return "an unsupported value";
  }
}

}  // namespace morvane::json
