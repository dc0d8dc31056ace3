/*
 * Parses outside JSON text into an insertion-ordered DOM while recording, in each object, the
 * first member name that appeared twice, and reads typed record fields from the result with
 * fixed-wording messages. parse_json checks the size limit, then lets the library's SAX parser
 * call DomBuilder, which keeps a stack of open containers and enforces the depth limit. The repeat
 * is kept as a hidden member that key() stops input from setting; duplicate_member and
 * RecordReader::open read it, and dump_json strips it before writing.
 */
#include "core/json.h"

#include "core/text.h"

#include <fmt/format.h>

#include <deque>
#include <limits>

namespace corvina {
namespace {

// Hidden member that records the first repeated name of an object. It cannot collide with a
// member of real input in practice and is never written by `dump_json`.
const std::string kDuplicateMarker = std::string("\0corvina-duplicate-member", 25);

// Builds the DOM like nlohmann's own parser, and also notes repeated members and refuses
// nesting past the depth limit.
class DomBuilder {
 public:
  // root is filled in place through a held reference, so the builder must not outlive the Json
  // passed in.
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
  bool string(Json::string_t& value) { return place(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }

  // The parser's size hints are ignored; open() enforces the depth limit before the container is
  // placed.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { stack_.pop_back(); return true; }
  bool end_array() { stack_.pop_back(); return true; }

  bool key(Json::string_t& name) {
    if (name == kDuplicateMarker) {
      // Input cannot forge the bookkeeping: a member under its name is read and dropped,
      // as an unknown member would be.
      pending_ = &discarded_.emplace_back();
      return true;
    }
    Json& object = *stack_.back();
    // Only the first repeat is recorded: for {"a":1,"b":2,"a":3,"b":4} the marker holds "a", and
    // the values end as a=3, b=4.
    if (object.contains(name) && !object.contains(kDuplicateMarker)) {
      object[kDuplicateMarker] = name;
    }
    // operator[] creates the member on first sight, and on a repeat returns the existing one so
    // the later value overwrites it.
    pending_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_read,
                   const nlohmann::detail::exception& error) {
    error_ = error.what();
    // The message names where and what kind of mistake it is; the text read there is left
    // out, since it may be anything the caller sent (a key, a whole file).
    if (const std::string quoted = "; last read: '" + last_read + "'";
        error_.find(quoted) != std::string::npos) {
      error_.erase(error_.find(quoted), quoted.size());
    }
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest reads as a sentence.
    if (const auto tag_end = error_.find("] "); error_.starts_with("[json.exception") &&
                                               tag_end != std::string::npos) {
      error_ = error_.substr(tag_end + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open(Json container) {
    // With kMaxJsonDepth at 64, sixty-four containers may be open at once; opening a sixty-fifth
    // fails and ends the parse with this message.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("JSON is nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    // The container is placed before its pointer is pushed, so slot() still answers for the
    // parent.
    Json* placed = slot();
    *placed = std::move(container);
    stack_.push_back(placed);
    return true;
  }

  bool place(Json value) {
    *slot() = std::move(value);
    return true;
  }

  // Each open container is the newest value of its parent, and a parent gets nothing new until
  // that child closes, so the pointers on the stack stay valid while parents grow.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return &parent.back();
    }
    // In an object the place is the member named by the last key() call.
    return pending_;
  }

  Json& root_;
  std::deque<Json> discarded_;  // stable addresses while values are still being built
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  std::string error_;
};

void remove_markers(Json& value) {
  if (value.is_object()) {
    value.erase(kDuplicateMarker);
    for (auto& [key, member] : value.items()) remove_markers(member);
  } else if (value.is_array()) {
    for (auto& element : value) remove_markers(element);
  }
}

bool has_markers(const Json& value) {
  if (value.is_object()) {
    if (value.contains(kDuplicateMarker)) return true;
    for (const auto& member : value) {
      if (has_markers(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_markers(element)) return true;
    }
  }
  return false;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (text.size() > kMaxJsonBytes) {
    return fail(fmt::format("JSON text is too large ({} bytes; the limit is {} bytes)",
                            text.size(), kMaxJsonBytes));
  }
  Json root;
  DomBuilder builder(root);
  // sax_parse returns false both for a syntax error reported through parse_error and for a depth
  // refusal from open(); the fallback message covers a stop that set neither.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

std::optional<std::string> duplicate_member(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(kDuplicateMarker);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string dump_json(const Json& value) {
  // The copy, needed to strip markers from a const value, is made only when some marker exists;
  // error_handler_t::replace writes invalid UTF-8 in strings as U+FFFD instead of throwing.
  if (!has_markers(value)) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  Json copy = value;
  remove_markers(copy);
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      // fmt prints 5.0 as "5", so ".0" is added to mark it as floating; "1.5", "1e+20", "nan" and
      // "inf" already hold one of . e E n and are left as they are.
      std::string number = fmt::format("{}", value.get<double>());
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    // Quoted back to a person: a long text is cut (see shown_value).
    case Json::value_t::string:
      return fmt::format("string {}", Json(shown_value(value.get<std::string>())).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<std::int64_t> json_to_i64(const Json& value) {
  // The library counts unsigned values as integers too, so they are excluded here and
  // range-checked below: 9223372036854775807 passes, 9223372036854775808 fails.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", number));
    }
    return static_cast<std::int64_t>(number);
  }
  return fail(invalid_type(value, "i64"));
}

Result<std::uint64_t> json_to_u64(const Json& value) {
  // A negative number fails with its value named, as in "invalid value: integer `-1`, expected
  // u64".
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  }
  return fail(invalid_type(value, "u64"));
}

Result<std::string> json_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return fail(invalid_type(value, "a string"));
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record_name) {
  if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", record_name)));
  // Only this object's own marker is checked; a nested record needs its own open() to refuse its
  // duplicates.
  if (auto repeated = duplicate_member(value)) {
    return fail(fmt::format("duplicate field `{}`", *repeated));
  }
  return RecordReader(value);
}

const Json* RecordReader::member(std::string_view key) const {
  const auto found = object_->find(std::string(key));
  return found == object_->end() ? nullptr : &*found;
}

Result<std::string> RecordReader::text(std::string_view key) const {
  const Json* value = member(key);
  if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
  return json_to_text(*value);
}

Result<std::optional<std::string>> RecordReader::optional_text(std::string_view key) const {
  const Json* value = member(key);
  // A present value that is not a string still fails with the type message, so 5 is refused rather
  // than treated as absent.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = json_to_text(*value);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> RecordReader::integer(std::string_view key) const {
  const Json* value = member(key);
  if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
  return json_to_i64(*value);
}

Result<std::optional<std::int64_t>> RecordReader::optional_integer(std::string_view key) const {
  const Json* value = member(key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  auto number = json_to_i64(*value);
  if (!number) return fail(number.error());
  return std::optional<std::int64_t>(*number);
}

Result<std::vector<std::string>> RecordReader::text_list(std::string_view key) const {
  const Json* value = member(key);
  if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!value->is_array()) return fail(invalid_type(*value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : *value) {
    auto text = json_to_text(element);
    if (!text) return fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> RecordReader::optional_text_list(
    std::string_view key) const {
  const Json* value = member(key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  // text_list looks the member up again; it cannot hit the missing case here, since that returned
  // above.
  auto list = text_list(key);
  if (!list) return fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

// An empty optional is written as JSON null, which the optional readers read back as empty.
Json optional_to_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_to_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace corvina
