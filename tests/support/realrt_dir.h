// Where the real comfy-cli and ComfyUI were assembled for the tests and
// benchmarks that run against them (../shared/realrt/assemble DIR).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace movelta::testing {

// MOVELTA_REALRT_DIR, made absolute against the working directory: its
// programs are started from other folders (a server's, a job's), where a
// path such as "build/realrt" would name nothing. None when it is unset.
inline std::optional<std::filesystem::path> realrt_dir() {
  const char* dir = std::getenv("MOVELTA_REALRT_DIR");
  if (!dir || !*dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  return ec ? std::filesystem::path(dir) : absolute.lexically_normal();
}

}  // namespace movelta::testing
