#pragma once
// JSON as the command surface speaks it: objects keep their members in insertion order
// (records are written field by field in declaration order), and a reader that knows where a
// member was repeated, so that typed records can refuse duplicates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace corvina {

using Json = nlohmann::ordered_json;

// Limits on outside JSON text: deeper nesting or longer text is refused with a message.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonBytes = 8u * 1024u * 1024u;

// Parses JSON text. An object that held a member more than once keeps the last value and
// remembers the first repeated name (see `duplicate_member`). Errors name the position.
Result<Json> parse_json(std::string_view text);
// The first member name repeated in this object when it was parsed, if any.
std::optional<std::string> duplicate_member(const Json& object);
// Writes JSON text without the bookkeeping of `parse_json`.
std::string dump_json(const Json& value);

// serde-style description of a value for type errors: `string "x"`, `integer `5``, `map` ...
std::string describe_json_value(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// Field readers for typed records. Each answers the reader's message on failure:
// "missing field `x`", "invalid type: ..., expected a string", "duplicate field `x`".
// A missing member and null are the same for the optional forms.
class RecordReader {
 public:
  // Fails when `value` is not an object (expected "struct NAME") or repeats a member.
  static Result<RecordReader> open(const Json& value, std::string_view record_name);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // The member's value, or none when it is missing (null is returned as a null value).
  const Json* member(std::string_view key) const;

 private:
  explicit RecordReader(const Json& object) : object_(&object) {}
  const Json* object_;
};

// Conversions shared by the readers.
Result<std::int64_t> json_to_i64(const Json& value);
Result<std::uint64_t> json_to_u64(const Json& value);
Result<std::string> json_to_text(const Json& value);

// Writing helpers for optional values.
Json optional_to_json(const std::optional<std::int64_t>& value);
Json optional_to_json(const std::optional<std::string>& value);

}  // namespace corvina
