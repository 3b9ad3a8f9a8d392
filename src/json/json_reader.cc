#include "json/json_reader.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace morvane::json {

namespace {

// Builds the tree from parser events. Members go in document order; a
// repeated name drops the earlier member, so the tree holds each exact name
// once, at the position of its last occurrence. An open object gathers its
// members in a list with an index by name (the document's ordered map would
// look each name up linearly, quadratic in the member count) and becomes the
// ordered map when it closes.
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
    OpenContainer& open = stack_.back();
    auto& members = open.value->get_ref<JsonValue::object_t&>();
    members.reserve(open.index.size());
    for (Member& member : open.members) {
      // Through the underlying vector: the names are known to be distinct.
      if (member.live) {
        members.JsonValue::object_t::Container::emplace_back(std::move(member.name), std::move(member.value));
      }
    }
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
  struct Member {
    std::string name;
    JsonValue value;
    bool live = true;
  };
  struct OpenContainer {
    JsonValue* value = nullptr;
    // Stable addresses: a nested container is filled through a pointer.
    std::deque<Member> members;
    std::unordered_map<std::string, std::size_t> index;
  };

  bool Open(JsonValue container) {
    if (stack_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    JsonValue* added = Add(std::move(container));
    stack_.push_back(OpenContainer{added, {}, {}});
    return true;
  }

  JsonValue* Add(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    OpenContainer& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    const std::size_t position = top.members.size();
    auto [entry, added] = top.index.try_emplace(*pending_key_, position);
    if (!added) {
      top.members[entry->second].live = false;
      top.members[entry->second].value = JsonValue();
      entry->second = position;
    }
    top.members.push_back(Member{std::move(*pending_key_), std::move(value)});
    pending_key_.reset();
    return &top.members.back().value;
  }

  std::size_t max_depth_;
  JsonValue root_;
  // A deque: opening a container must not move the ones below it, whose
  // member lists hold the values the open containers are filled through.
  std::deque<OpenContainer> stack_;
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
  if (text.size() > options.max_bytes) {
    throw InvalidDataError("Invalid JSON: the document is longer than " + std::to_string(options.max_bytes) +
                           " bytes.");
  }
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
      throw InvalidDataError("Invalid JSON: the document is nested more than " + std::to_string(options.max_depth) +
                             " levels deep.");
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
