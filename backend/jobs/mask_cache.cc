/*
 * Names and stores cached mask videos so that one video finds its mask again. The name joins a
 * readable key made from the server-side name with a digest of the local file's bytes, so a
 * changed file under an old name gets another entry. path_for only works out the place, and a
 * caller then passes that path to store once a mask is made.
 */
#include "backend/jobs/mask_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <vector>

#include "backend/core/files.h"

namespace movelta {

std::string fingerprint(std::string_view name) {
  std::string key;
  key.reserve(name.size() + 8);
  size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      key += alnum ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    key += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  // The length is in bytes, not characters: "café.mp4" has 9 bytes, as "é" takes two, and gives
  // "caf__mp4_9".
  return key + "_" + std::to_string(name.size());
}

Result<std::string> file_digest_prefix(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BackendError::io(errno);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // Freeing a null context does nothing, so one branch serves both failures.
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return BackendError::other("sha-256 is not available");
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the cleanup, which may overwrite errno.
      int err = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      return BackendError::io(err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Eight bytes at two digits each make the 16 digits; a byte 0xA7 adds "a7".
  for (unsigned int k = 0; k < 8 && k < length; ++k) {
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 0x0F];
  }
  return hex;
}

Result<std::string> mask_cache_name(std::string_view video_name, const fs::path& local_video) {
  auto digest = file_digest_prefix(local_video);
  if (!digest) return std::move(digest).error();
  return fingerprint(video_name) + "_" + *digest + ".mp4";
}

Result<fs::path> MaskCache::path_for(std::string_view video_name, const fs::path& local_video) const {
  MOVELTA_TRY(create_dirs(dir_));
  auto name = mask_cache_name(video_name, local_video);
  if (!name) return std::move(name).error();
  return dir_ / *name;
}

Status MaskCache::store(const fs::path& made, const fs::path& cached) const {
  auto bytes = read_file_bytes(made);
  if (!bytes) return std::move(bytes).error();
  // The original is removed only after this succeeds, so a failed write leaves the mask where it
  // was made.
  MOVELTA_TRY(write_file_atomic(cached, *bytes));
  remove_quietly(made);
  return Status::success();
}

}  // namespace movelta
