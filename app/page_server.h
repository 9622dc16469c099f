// Answers the page's requests from the embedded file table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/assets.h"

namespace movelta {

struct ServedFile {
  std::string key;        // the table entry that answered, e.g. "index.html"
  std::string mime_type;  // e.g. "text/html"
  std::string body;       // decompressed bytes
};

// Percent-decodes the request path and looks it up in this order: the path,
// the path + ".html", the path + "/index.html", then "index.html". The empty
// path means "index.html". An entry that fails to decompress counts as missing.
std::optional<ServedFile> serve_page(std::string_view request_path,
                                     std::span<const assets::EmbeddedAsset> table);

// The document the window opens with: index.html with its stylesheets and
// module scripts written into it, each where its tag was. WebKit reads a
// response of the app's scheme 8 KiB at a time, a trip through the main loop
// each, and asks for each file only once the one before has been parsed
// that far; a page in one piece is on screen sooner. Nullopt when the page
// cannot be put together so (a file missing, a tag it does not know, a file
// whose text would end its own element early): the window then loads
// index.html from the scheme as usual.
std::optional<std::string> start_document(std::span<const assets::EmbeddedAsset> table);

// "%41" → "A"; malformed escapes are kept as they are.
std::string percent_decode(std::string_view s);
std::optional<std::string> brotli_decompress(std::string_view compressed);
std::string mime_type_for(std::string_view path);

}  // namespace movelta
