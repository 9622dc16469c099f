// Fuzzes what adding body models reads: the bytes as a .npy header, as a
// model file (.npz) and as an archive of models. Whatever they are, nothing
// crashes, nothing accepted holds an array of anything but plain numbers (a
// pickle of objects above all), and no more is written than the limits allow.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/provisioning/body_models.h"

using namespace movelta;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A coarse reading of a header's dtype, apart from the parser's: the text
// after 'descr' must be a quote, a byte-order mark, a numeric kind, and the
// header must not name objects anywhere.
bool header_is_plainly_numbers(std::string_view npy) {
  if (npy.size() < 12) return false;
  const auto byte = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(npy[at])); };
  const bool version_1 = byte(6) == 1;
  const size_t length = byte(8) | byte(9) << 8 | (version_1 ? 0 : byte(10) << 16 | byte(11) << 24);
  const std::string_view text = npy.substr(version_1 ? 10 : 12, length);
  for (std::string_view object : {"O'", "O\"", "object", "[", "\\"}) {
    if (text.find(object) != std::string_view::npos) return false;
  }
  const size_t at = text.find("descr");
  if (at == std::string_view::npos) return false;
  const size_t quote = text.find_first_of("'\"", at + 6);
  if (quote == std::string_view::npos || quote + 3 > text.size()) return false;
  return std::string_view("<>|=").find(text[quote + 1]) != std::string_view::npos &&
         std::string_view("biufc").find(text[quote + 2]) != std::string_view::npos;
}

// Every member of an accepted model file that numpy would read as an array,
// the members it leaves out aside, holds plain numbers.
void check_kept_members(std::string_view npz, const std::vector<std::string>& left_out) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(npz.data(), npz.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  check(archive != nullptr);  // it was accepted as one
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    check(name != nullptr);
    if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    check(f != nullptr);  // what cannot be read is left out
    std::string head(12 + 10000, '\0');
    size_t got = 0;
    for (zip_int64_t n; got < head.size() && (n = zip_fread(f, head.data() + got, head.size() - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    zip_fclose(f);
    head.resize(got);
    if (head.compare(0, 6, "\x93NUMPY") == 0) check(header_is_plainly_numbers(head));
  }
  zip_discard(archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // As a .npy file.
  if (auto header = parse_npy_header(bytes); header && is_plain_dtype(*header)) {
    check(header_is_plainly_numbers(bytes));
  }

  // As a model file: the npz of an SMPL-X model.
  if (auto left_out = check_body_model_bytes(bytes, 10475); left_out.ok()) {
    check(bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4));
    check_kept_members(bytes, *left_out);
  }

  // As an archive of models, with limits a small input can reach.
  const BodyModelLimits limits{16 * 1024, 40 * 1024};
  std::map<std::string, std::uint64_t> written;
  std::uint64_t total = 0;
  auto models = read_body_model_archive(bytes, limits, [&](const BodyModelFile& model, std::string_view piece) {
    written[std::string(model.name)] += piece.size();
    total += piece.size();
    check(written[std::string(model.name)] <= limits.per_file);
    check(total <= limits.total);
  });
  if (models.ok()) {
    check(!models->empty());
    for (const auto& name : *models) check(written.count(name) == 1);
  }
  return 0;
}
