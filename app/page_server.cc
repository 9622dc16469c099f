/*
 * Turns the brotli-compressed file table into what the web view is given. start_document builds
 * one whole document from index.html, putting scripts and stylesheets in place of the tags that
 * name them, while serve_page answers single requests by trying several keys in turn. Both find
 * entries by a linear scan and unpack them anew at each call, since nothing is cached. A missing
 * or broken entry shows up as nullopt, not as partial text.
 */
#include "app/page_server.h"

#include <brotli/decode.h>

#include <algorithm>

namespace movelta {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Table keys carry a leading "/"; lookups are made without it.
const assets::EmbeddedAsset* find(std::span<const assets::EmbeddedAsset> table, std::string_view key) {
  for (const auto& e : table) {
    std::string_view k = e.path;
    if (!k.empty() && k.front() == '/') k.remove_prefix(1);
    if (k == key) return &e;
  }
  return nullptr;
}

// The value of `name`="..." inside one tag's text, if it has one.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  // The leading space keeps "src" from matching inside "data-src". Only double-quoted values are
  // found.
  std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto end = tag.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(at, end - at);
}

// Only the text is lowered, so the needle has to be lower case already.
bool contains_ci(std::string_view text, std::string_view needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

// The text of one of the page's own files ("/assets/x.js"), for writing
// into the document; nullopt for another origin's or a missing file.
std::optional<std::string> own_file(std::span<const assets::EmbeddedAsset> table, std::string_view url) {
  // "//host/x.js" names another host, so a second slash is refused. The rest is used as the key as
  // it stands: a query such as "?v=1" would be part of the name.
  if (url.size() < 2 || url.front() != '/' || url[1] == '/') return std::nullopt;
  std::string key(url.substr(1));
  const auto* entry = find(table, key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->compressed);
}

}  // namespace

std::optional<std::string> start_document(std::span<const assets::EmbeddedAsset> table) {
  const auto* index = find(table, "index.html");
  if (!index) return std::nullopt;
  auto html = brotli_decompress(index->compressed);
  if (!html) return std::nullopt;
  std::string out;
  out.reserve(html->size());
  std::string_view rest = *html;
  while (true) {
    auto script = rest.find("<script");
    auto link = rest.find("<link");
    // npos is the largest value, so min picks the tag that exists: no script and a link at 40
    // gives 40, and npos comes out only when both are missing.
    auto at = std::min(script, link);
    if (at == std::string_view::npos) break;
    auto tag_end = rest.find('>', at);
    if (tag_end == std::string_view::npos) return std::nullopt;
    std::string_view tag = rest.substr(at, tag_end + 1 - at);
    out.append(rest.substr(0, at));
    rest.remove_prefix(tag_end + 1);
    if (at == script) {
      auto close = rest.find("</script>");
      if (close == std::string_view::npos) return std::nullopt;
      auto src = attribute(tag, "src");
      if (!src) {  // an inline script stays as it is
        // The 9 is the length of "</script>". Copying the whole element at once keeps a "<link"
        // inside the script's text from being taken for a tag.
        out.append(tag).append(rest.substr(0, close + 9));
      } else {
        // A script with a source must be a module with nothing between its tags (close is 0); any
        // other kind gives up on the whole document.
        if (attribute(tag, "type") != "module" || close != 0) return std::nullopt;
        auto code = own_file(table, *src);
        if (!code || contains_ci(*code, "</script")) return std::nullopt;
        out.append("<script type=\"module\">").append(*code).append("</script>");
      }
      rest.remove_prefix(close + 9);
    } else if (attribute(tag, "rel") == "stylesheet") {
      auto href = attribute(tag, "href");
      if (!href) return std::nullopt;
      auto css = own_file(table, *href);
      if (!css || contains_ci(*css, "</style")) return std::nullopt;
      out.append("<style>").append(*css).append("</style>");
    } else {
      out.append(tag);  // an icon, say: fetched as usual
    }
  }
  out.append(rest);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41" has 4 and 1 after the sign, so 4 * 16 + 1 = 65, "A". Decoded characters are not looked
    // at again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult r;
  // All the input is handed over at the start, so the loop repeats only to empty a full output
  // buffer. A request for more input means the data was cut short, and it ends the loop as a
  // failure.
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Truncated input or trailing garbage is a broken entry.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string mime_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".wasm")) return "application/wasm";
  return "application/octet-stream";
}

std::optional<ServedFile> serve_page(std::string_view request_path,
                                     std::span<const assets::EmbeddedAsset> table) {
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // The last candidate makes an unknown path answer with index.html, so nullopt comes back only
  // when that entry is missing or broken too. The type follows the candidate, not the request:
  // "about" answered by "about.html" is text/html.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    const auto* entry = find(table, candidate);
    if (!entry) continue;
    auto body = brotli_decompress(entry->compressed);
    if (!body) continue;
    return ServedFile{candidate, mime_type_for(candidate), std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace movelta
