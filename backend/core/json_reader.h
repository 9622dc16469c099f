// Reading JSON printed by outside programs: a parse that remembers which
// object members were given twice (the parsed value keeps only the last one),
// and the small result type of the record readers built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace movelta {

using Json = nlohmann::json;

struct JsonDoc {
  Json value;
  // JSON pointers ("/data/status") of the members that appeared more than once.
  std::vector<std::string> duplicate_members;

  bool is_duplicate(std::string_view pointer) const;
};

// The deepest nesting of arrays and objects taken from an outside program:
// far beyond what ComfyUI and comfy-cli print (about ten levels), and
// shallow enough that copying or printing a value, which recurse, never
// exhaust the stack.
inline constexpr int kMostJsonDepth = 64;

// Parses a whole text as one JSON value (white space around it allowed),
// refusing nesting deeper than kMostJsonDepth. Without a value, `error` (when
// given) says why: the JSON library's message, or "nested deeper than 64
// levels".
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// The outcome of parsing a whole text as one JSON value (white space around
// it allowed); `error` is the JSON library's message when there is no doc.
struct JsonParse {
  std::optional<JsonDoc> doc;
  std::string error;
};

// As parse_json does, remembering the members given twice.
JsonParse parse_json_doc(std::string_view text);

// A record read from JSON, or the reader's error text.
template <class T>
struct Read {
  std::optional<T> value;
  std::string error;

  static Read ok(T v) { return {std::move(v), {}}; }
  static Read fail(std::string e) { return {std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

// "/a/b" + "c~d" -> "/a/b/c~0d" (RFC 6901 escaping of "~" and "/").
std::string json_pointer_append(std::string_view base, std::string_view token);

}  // namespace movelta
