#include "app/video_request.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace movelta {

namespace {

constexpr uint64_t kPastAnyFile = std::numeric_limits<uint64_t>::max();

// HTTP's optional white space: spaces and tabs, nothing else.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// A byte position: one or more decimal digits and nothing else. A number
// too large for 64 bits is kPastAnyFile, which no file reaches.
std::optional<uint64_t> position(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    value = value > (kPastAnyFile - digit) / 10 ? kPastAnyFile : value * 10 + digit;
  }
  return value;
}

// One range of RFC 9110 (14.1.1): "first-last", "first-" or
// "-suffix_length"; the whole file for anything else.
RangeRequest one_range(std::string_view range, uint64_t size) {
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = range.substr(0, dash);
  const std::string_view last_text = range.substr(dash + 1);
  if (first_text.empty()) {
    const std::optional<uint64_t> suffix = position(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeRequest::Unsatisfiable};
    // A suffix longer than the file ("-500" of 100 bytes) is all of it.
    return {RangeRequest::Slice, size - std::min(*suffix, size), size - 1};
  }
  const std::optional<uint64_t> first = position(first_text);
  const std::optional<uint64_t> last = last_text.empty() ? kPastAnyFile : position(last_text);
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {RangeRequest::Unsatisfiable};
  return {RangeRequest::Slice, *first, std::min(*last, size - 1)};
}

}  // namespace

std::optional<std::string> requested_job(std::string_view path, std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5 || !parts[0].empty() || parts[2] != "jobs" || parts[3].empty() || parts[4] != "video") {
    return std::nullopt;
  }
  if (parts[1].size() != token.size() || CRYPTO_memcmp(parts[1].data(), token.data(), token.size()) != 0) {
    return std::nullopt;
  }
  return std::string(parts[3]);
}

RangeRequest requested_range(std::optional<std::string_view> header, uint64_t size) {
  if (!header) return {};
  std::string_view set = trimmed(*header);
  // The unit is compared without regard to case (RFC 9110, 14.1).
  constexpr std::string_view kUnit = "bytes=";
  if (!starts_with_ignoring_case(set, kUnit)) return {};
  set.remove_prefix(kUnit.size());
  // A comma-separated list, whose empty elements count for nothing
  // (RFC 9110, 5.6.1): "bytes=1000-," is one range.
  std::string_view range;
  size_t ranges = 0;
  for (size_t start = 0; start <= set.size();) {
    const size_t comma = std::min(set.find(',', start), set.size());
    const std::string_view element = trimmed(set.substr(start, comma - start));
    if (!element.empty()) {
      range = element;
      ++ranges;
    }
    start = comma + 1;
  }
  if (ranges != 1) return {};
  return one_range(range, size);
}

}  // namespace movelta
