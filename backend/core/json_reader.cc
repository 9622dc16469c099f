#include "backend/core/json_reader.h"

#include <algorithm>

namespace movelta {

namespace {

// Where the parser is: one frame per open object or array.
struct Frame {
  bool is_array = false;
  std::size_t elements = 0;        // arrays: elements seen so far
  std::vector<std::string> keys;   // objects: keys seen so far
};

class DuplicateTracker {
 public:
  explicit DuplicateTracker(std::vector<std::string>& out) : out_(out) {}

  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        element_started();
        frames_.push_back(Frame{false, 0, {}});
        break;
      case Json::parse_event_t::array_start:
        element_started();
        frames_.push_back(Frame{true, 0, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key:
        key(parsed.get_ref<const std::string&>());
        break;
      case Json::parse_event_t::value:
        element_started();
        break;
    }
    // True tells the parser to keep what it has just read, so tracking leaves the parsed value
    // unchanged.
    return true;
  }

 private:
  void element_started() {
    // Runs before a nested container's own frame is pushed, so the count goes to the array that
    // holds it.
    if (!frames_.empty() && frames_.back().is_array) ++frames_.back().elements;
  }

  void key(const std::string& k) {
    auto& keys = frames_.back().keys;
    bool seen = std::find(keys.begin(), keys.end(), k) != keys.end();
    keys.push_back(k);
    if (seen) out_.push_back(json_pointer_append(pointer_of_open_frames(), k));
  }

  // The pointer of the innermost open container.
  std::string pointer_of_open_frames() const {
    std::string p;
    // The innermost frame is skipped because the caller appends its key. In
    // {"a":[1,{"b":1,"b":2}]} the outer frames give "/a/1", and the second b is recorded as
    // "/a/1/b".
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.is_array) p = json_pointer_append(p, std::to_string(f.elements - 1));
      else p = json_pointer_append(p, f.keys.back());
    }
    return p;
  }

  std::vector<Frame> frames_;
  std::vector<std::string>& out_;
};

// Thrown by a parse callback at an array or object nested too deep: it ends
// the parse at once.
struct TooDeep {};

std::string too_deep_message() { return "nested deeper than " + std::to_string(kMostJsonDepth) + " levels"; }

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column
// 11: syntax error while parsing value - unexpected end of input; expected
// '[', '{', or a literal" as a person reads it: "at line 1, column 11:
// unexpected end of input".
std::string readable(const Json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (text.starts_with("parse error ")) text.remove_prefix(std::string_view("parse error ").size());
  std::string out(text);
  if (auto syntax = out.find("syntax error while parsing "); syntax != std::string::npos) {
    if (auto dash = out.find(" - ", syntax); dash != std::string::npos) out.erase(syntax, dash + 3 - syntax);
  }
  if (auto expected = out.find("; expected "); expected != std::string::npos) out.erase(expected);
  return out;
}

// Parses with `on_event` seeing every event, after the depth is checked.
template <class OnEvent>
std::optional<Json> parse_bounded(std::string_view text, std::string* error, OnEvent on_event) {
  try {
    return Json::parse(text.begin(), text.end(), [&on_event](int depth, Json::parse_event_t event, Json& parsed) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kMostJsonDepth) {
        throw TooDeep{};
      }
      return on_event(depth, event, parsed);
    });
  } catch (const Json::exception& e) {
    if (error) *error = readable(e);
  } catch (const TooDeep&) {
    if (error) *error = too_deep_message();
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  return parse_bounded(text, error, [](int, Json::parse_event_t, Json&) { return true; });
}

bool JsonDoc::is_duplicate(std::string_view pointer) const {
  for (const auto& d : duplicate_members) {
    if (d == pointer) return true;
  }
  return false;
}

std::string json_pointer_append(std::string_view base, std::string_view token) {
  std::string p(base);
  p += '/';
  for (char c : token) {
    if (c == '~') p += "~0";
    else if (c == '/') p += "~1";
    else p += c;
  }
  return p;
}

JsonParse parse_json_doc(std::string_view text) {
  JsonParse out;
  JsonDoc doc;
  DuplicateTracker tracker(doc.duplicate_members);
  auto value = parse_bounded(text, &out.error, tracker);
  if (!value) return out;
  doc.value = std::move(*value);
  out.doc = std::move(doc);
  return out;
}

}  // namespace movelta
