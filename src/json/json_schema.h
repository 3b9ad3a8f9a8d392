// Field tables: one table per type drives both reading and writing, so a
// type's JSON names, order and value forms are written down once.
//
// A type takes part by declaring
//
//   static const json::JsonSchema<T>& JsonFields();
//
// whose table lists its members in the order they are written:
//
//   const json::JsonSchema<RemoteRoute>& RemoteRoute::JsonFields() {
//     static const json::JsonSchema<RemoteRoute> schema{
//         json::JsonField("enabled", &RemoteRoute::Enabled),
//         json::JsonField("subnet", &RemoteRoute::Subnet),
//     };
//     return schema;
//   }
//
// Value forms come from JsonCodec<M>: bool, integers (strict: only JSON
// integers within the member's range; 1.0 and 1e2 are refused), std::string
// (null refused), DateTimeOffset (ISO 8601 text, see date_time_offset.h;
// null refused), std::optional<M> (null is nullopt and is written as
// null), std::vector<M> (null refused; a present array replaces the whole
// default) and schema types (objects). Other value forms are added by
// specialising JsonCodec.
//
// Reading starts from the object as its default constructor left it;
// member names match without regard to ASCII letter case, unknown members
// are ignored whatever their type, absent members keep their defaults and,
// for names given more than once, the last one in document order wins. A
// value of the wrong type raises InvalidDataError naming its path
// ("$.gatewayNetworks[0].enabled").
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/date_time_offset.h"
#include "common/errors.h"
#include "common/text.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace morvane::json {

template <class T>
class JsonSchema;

template <class T>
concept JsonObjectType = requires {
  { T::JsonFields() } -> std::same_as<const JsonSchema<T>&>;
};

[[noreturn]] inline void ThrowJsonTypeError(const std::string& path, std::string_view expected,
                                            const JsonValue& found) {
  throw InvalidDataError("Invalid JSON value at " + path + ": expected " + std::string(expected) + ", found " +
                         std::string(JsonReader::TypeName(found)) + ".");
}

template <class T>
struct JsonCodec;

template <>
struct JsonCodec<bool> {
  static void Write(JsonWriter& w, bool v) { w.Bool(v); }
  static void Read(const JsonValue& j, bool& out, const std::string& path) {
    if (!j.is_boolean()) ThrowJsonTypeError(path, "true or false", j);
    out = j.get<bool>();
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonCodec<T> {
  static void Write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static void Read(const JsonValue& j, T& out, const std::string& path) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v);
        return;
      }
    } else if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      bool fits = std::is_signed_v<T> ? v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                            v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())
                                      : v >= 0 && static_cast<std::uint64_t>(v) <=
                                                      static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) {
        out = static_cast<T>(v);
        return;
      }
    }
    ThrowJsonTypeError(path,
                       "an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                           std::to_string(std::numeric_limits<T>::max()),
                       j);
  }
};

template <>
struct JsonCodec<std::string> {
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
  static void Read(const JsonValue& j, std::string& out, const std::string& path) {
    if (!j.is_string()) ThrowJsonTypeError(path, "a string", j);
    out = j.get_ref<const std::string&>();
  }
};

template <>
struct JsonCodec<DateTimeOffset> {
  static void Write(JsonWriter& w, const DateTimeOffset& v) { w.String(v.ToIsoString()); }
  static void Read(const JsonValue& j, DateTimeOffset& out, const std::string& path) {
    if (!j.is_string()) ThrowJsonTypeError(path, "a date and time", j);
    if (!DateTimeOffset::TryParse(j.get_ref<const std::string&>(), out)) {
      throw InvalidDataError("Invalid JSON value at " + path + ": expected an ISO 8601 date and time.");
    }
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static void Write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static void Read(const JsonValue& j, std::optional<T>& out, const std::string& path) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    T value{};
    JsonCodec<T>::Read(j, value, path);
    out = std::move(value);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static void Write(JsonWriter& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) JsonCodec<T>::Write(w, item);
    w.EndArray();
  }
  static void Read(const JsonValue& j, std::vector<T>& out, const std::string& path) {
    if (!j.is_array()) ThrowJsonTypeError(path, "an array", j);
    std::vector<T> items;
    items.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      T item{};
      JsonCodec<T>::Read(j[i], item, path + "[" + std::to_string(i) + "]");
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
};

template <JsonObjectType T>
struct JsonCodec<T> {
  static void Write(JsonWriter& w, const T& v) { T::JsonFields().Write(w, v); }
  static void Read(const JsonValue& j, T& out, const std::string& path) { T::JsonFields().Read(j, out, path); }
};

struct JsonFieldOptions {
  // Leave the member out of the output when it is null (nullopt).
  bool omit_when_null = false;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
class JsonSchema {
 public:
  struct Field {
    std::string name;
    // False when the member is to be left out of the output.
    std::function<bool(const T&)> present;
    std::function<void(JsonWriter&, const T&)> write;
    std::function<void(const JsonValue&, T&, const std::string& path)> read;
  };

  JsonSchema(std::initializer_list<Field> fields) : fields_(fields) {}

  const std::vector<Field>& Fields() const noexcept { return fields_; }

  void Write(JsonWriter& w, const T& value) const {
    w.BeginObject();
    for (const Field& f : fields_) {
      if (!f.present(value)) continue;
      w.Key(f.name);
      f.write(w, value);
    }
    w.EndObject();
  }

  // Reads the members of `object` into `out`, which holds the defaults.
  void Read(const JsonValue& object, T& out, const std::string& path) const {
    if (!object.is_object()) ThrowJsonTypeError(path, "an object", object);
    for (const auto& [key, value] : object.items()) {
      for (const Field& f : fields_) {
        if (EqualsIgnoreCase(key, f.name)) {
          f.read(value, out, path + "." + f.name);
          break;
        }
      }
    }
  }

 private:
  std::vector<Field> fields_;
};

// A table entry for the data member `member`, written under `name`.
template <class T, class M>
typename JsonSchema<T>::Field JsonField(std::string name, M T::*member, JsonFieldOptions options = {}) {
  typename JsonSchema<T>::Field f;
  f.name = std::move(name);
  if constexpr (IsOptional<M>::value) {
    bool omit = options.omit_when_null;
    f.present = [member, omit](const T& v) { return !omit || (v.*member).has_value(); };
  } else {
    f.present = [](const T&) { return true; };
  }
  f.write = [member](JsonWriter& w, const T& v) { JsonCodec<M>::Write(w, v.*member); };
  f.read = [member](const JsonValue& j, T& v, const std::string& path) { JsonCodec<M>::Read(j, v.*member, path); };
  return f;
}

// The document text of `value`.
template <class T>
std::string Serialize(const T& value, JsonStyle style) {
  JsonWriter w(style);
  JsonCodec<T>::Write(w, value);
  return w.Take();
}

// Reads a value from a parsed document, starting from T's defaults.
template <class T>
T FromJsonValue(const JsonValue& document) {
  T value{};
  JsonCodec<T>::Read(document, value, "$");
  return value;
}

// Parses `text` and reads a T from it. A document that is the literal
// null gives nullopt; what that means is the caller's to say.
template <class T>
std::optional<T> Deserialize(std::string_view text, const JsonReadOptions& options = {}) {
  JsonValue document = JsonReader::Parse(text, options);
  if (document.is_null()) return std::nullopt;
  return FromJsonValue<T>(document);
}

}  // namespace morvane::json
