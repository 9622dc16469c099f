// The page's files, brotli-compressed into the program at build time.
#pragma once

#include <span>
#include <string_view>

namespace movelta::assets {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view compressed;  // brotli
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace movelta::assets
