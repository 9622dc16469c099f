#include "backend/provisioning/body_models.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "backend/core/config.h"
#include "backend/core/files.h"

namespace movelta {

namespace {

// Arrays every SMPL or SMPL-X model file holds.
constexpr const char* kModelArrays[] = {"v_template.npy", "f.npy", "weights.npy",
                                        "J_regressor.npy", "kintree_table.npy", "shapedirs.npy"};

constexpr std::string_view kNpyMagic("\x93NUMPY", 6);
// The longest .npy header read: numpy's own limit for the headers it reads
// without allow_pickle (real ones are under 128 bytes).
constexpr size_t kNpyHeaderLimit = 10000;
// What every zip file starts with: np.load reads a file that does not start
// so (nor as a .npy file) as a pickle.
constexpr std::string_view kZipStart("PK\x03\x04", 4);

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

Archive open_archive(const fs::path& path) {
  int err = 0;
  return Archive(zip_open(path.c_str(), ZIP_RDONLY, &err), zip_discard);
}

// An archive over bytes in memory, which must outlive it.
Archive open_archive_bytes(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* opened = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!opened && source) zip_source_free(source);
  return Archive(opened, zip_discard);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The model a file name stands for, in any letter case.
const BodyModelFile* model_named(std::string_view file_name) {
  for (const auto& m : BODY_MODEL_FILES) {
    if (lower(m.name) == lower(file_name)) return &m;
  }
  return nullptr;
}

std::string names_of_required() {
  std::string names;
  for (const auto& m : BODY_MODEL_FILES) {
    if (m.required) names += (names.empty() ? "" : ", ") + std::string(m.name);
  }
  return names;
}

// Reads the dictionary of a .npy header in the forms numpy writes it, which
// Python's literal syntax reads the same way: strings in single or double
// quotes without escapes, the three keys once each, a tuple of decimal
// integers. Anything else numpy might still read, as something else.
class NpyHeaderReader {
 public:
  explicit NpyHeaderReader(std::string_view text) : text_(text) {}

  std::optional<NpyHeader> read() {
    NpyHeader header;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    if (!eat('{')) return std::nullopt;
    while (!eat('}')) {
      auto key = string_literal();
      if (!key || !eat(':')) return std::nullopt;
      if (*key == "descr" && !seen_descr) {
        seen_descr = true;
        if (peek() == '[') {
          auto list = balanced_list();
          if (!list) return std::nullopt;
          header.descr = std::move(*list);
          header.descr_is_list = true;
        } else {
          auto descr = string_literal();
          if (!descr) return std::nullopt;
          header.descr = std::move(*descr);
        }
      } else if (*key == "fortran_order" && !seen_order) {
        seen_order = true;
        if (word("True")) {
          header.fortran_order = true;
        } else if (!word("False")) {
          return std::nullopt;
        }
      } else if (*key == "shape" && !seen_shape) {
        seen_shape = true;
        auto shape = tuple_of_integers();
        if (!shape) return std::nullopt;
        header.shape = std::move(*shape);
      } else {
        return std::nullopt;  // another key, or one given twice
      }
      if (!eat(',')) {
        if (!eat('}')) return std::nullopt;
        break;
      }
    }
    skip_space();
    if (pos_ != text_.size() || !seen_descr || !seen_order || !seen_shape) return std::nullopt;
    return header;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool word(std::string_view w) {
    skip_space();
    if (text_.substr(pos_, w.size()) != w) return false;
    const size_t end = pos_ + w.size();
    if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) {
      return false;
    }
    pos_ = end;
    return true;
  }
  // A string literal that means exactly its characters.
  std::optional<std::string> string_literal() {
    const char quote = peek();
    if (quote != '\'' && quote != '"') return std::nullopt;
    const size_t end = text_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = text_.substr(pos_ + 1, end - pos_ - 1);
    if (body.find_first_of("\\\n\r") != std::string_view::npos) return std::nullopt;
    pos_ = end + 1;
    // Python joins adjacent literals ('<f' '8'): no other string may follow.
    if (peek() == '\'' || peek() == '"') return std::nullopt;
    return std::string(body);
  }
  // A record type's list, kept as written, its brackets and quotes balanced.
  std::optional<std::string> balanced_list() {
    const size_t start = pos_;
    int depth = 0;
    char quote = '\0';
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote) {
        if (c == quote) quote = '\0';
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '[' || c == '(') {
        ++depth;
      } else if ((c == ']' || c == ')') && --depth == 0) {
        ++pos_;
        return std::string(text_.substr(start, pos_ - start));
      }
    }
    return std::nullopt;
  }
  // "()", "(5,)", "(5, 3)", "(5, 3,)"; "(5)" is no tuple.
  std::optional<std::vector<long>> tuple_of_integers() {
    if (!eat('(')) return std::nullopt;
    std::vector<long> dims;
    bool trailing_comma = false;
    while (!eat(')')) {
      skip_space();
      const size_t start = pos_;
      long value = 0;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        const int digit = text_[pos_] - '0';
        if (value > (std::numeric_limits<long>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++pos_;
      }
      if (pos_ == start) return std::nullopt;
      dims.push_back(value);
      trailing_comma = eat(',');
      if (!trailing_comma) {
        if (!eat(')')) return std::nullopt;
        break;
      }
    }
    if (dims.size() == 1 && !trailing_comma) return std::nullopt;
    return dims;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Up to `limit` bytes from the start of an archive member; nothing when it
// cannot be read.
std::optional<std::string> member_prefix(zip_t* archive, zip_uint64_t index, size_t limit) {
  zip_file_t* f = zip_fopen_index(archive, index, 0);
  if (!f) return std::nullopt;
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const zip_int64_t n = zip_fread(f, bytes.data() + got, limit - got);
    if (n < 0) {
      zip_fclose(f);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  zip_fclose(f);
  bytes.resize(got);
  return bytes;
}

bool is_model_array(std::string_view member) {
  return std::any_of(std::begin(kModelArrays), std::end(kModelArrays), [&](const char* a) { return member == a; });
}

// The members of a model file that adding it leaves out.
struct LeftOut {
  std::vector<zip_uint64_t> indices;
  std::vector<std::string> names;
};

// The checks of check_body_model on an opened archive. Every member is looked
// at, as numpy reads any member that starts as a .npy file, whatever its
// name, and unpickles one of objects: an array the model needs must hold
// plain numbers; any other member that is an array of something else, or
// that cannot be read here (so was not looked at), is left out.
Result<LeftOut> check_model_archive(zip_t* archive, long vertices) {
  for (const char* array : kModelArrays) {
    if (zip_name_locate(archive, array, 0) < 0) {
      std::string name(array);
      return BackendError::other("it has no " + name.substr(0, name.size() - 4) + " array");
    }
  }
  LeftOut left_out;
  std::set<std::string> names;
  std::optional<NpyHeader> v_template;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive, index, 0);
    if (!raw_name) return BackendError::other("it has a member whose name cannot be read");
    const std::string name(raw_name);
    // Python's zipfile, and so numpy, reads the last of two members of one name.
    if (!names.insert(name).second) return BackendError::other("it holds two members named " + name);
    const bool needed = is_model_array(name);
    auto unreadable = [&] {
      return BackendError::other(name == "v_template.npy" ? std::string("its template mesh cannot be read")
                                                          : "its " + name + " cannot be read");
    };
    auto leave_out = [&] {
      left_out.indices.push_back(index);
      left_out.names.push_back(name);
    };
    auto prefix = member_prefix(archive, index, 12 + kNpyHeaderLimit);
    if (!prefix) {
      if (needed) return unreadable();
      leave_out();
      continue;
    }
    if (prefix->compare(0, kNpyMagic.size(), kNpyMagic) != 0) {
      if (needed) return unreadable();
      continue;  // numpy gives such a member as its bytes
    }
    auto header = parse_npy_header(*prefix);
    if (header && is_plain_dtype(*header)) {
      if (name == "v_template.npy") v_template = std::move(header);
      continue;
    }
    if (!needed) {
      leave_out();
      continue;
    }
    if (!header) return unreadable();
    const std::string dtype = header->descr_is_list ? header->descr : "'" + header->descr + "'";
    return BackendError::other("its " + name + " has dtype " + dtype + ", not plain numbers");
  }
  if (!v_template) return BackendError::other("its template mesh cannot be read");
  const std::vector<long>& shape = v_template->shape;
  if (shape.size() != 2 || shape[1] != 3) return BackendError::other("its template mesh is not a list of 3D points");
  if (shape[0] != vertices) {
    return BackendError::other("its template mesh has " + std::to_string(shape[0]) + " vertices, not " +
                               std::to_string(vertices));
  }
  return left_out;
}

// The first bytes of a file; fewer when it is shorter.
std::string file_prefix(const fs::path& path, size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string bytes(n, '\0');
  bytes.resize(std::fread(bytes.data(), 1, n, f));
  std::fclose(f);
  return bytes;
}

Result<LeftOut> check_model_file(const fs::path& npz, long vertices) {
  if (file_prefix(npz, kZipStart.size()) != kZipStart) return BackendError::other("not an .npz file");
  Archive archive = open_archive(npz);
  if (!archive) return BackendError::other("not an .npz file");
  return check_model_archive(archive.get(), vertices);
}

// Rewrites a staged model without the members its check left out.
Status leave_out_members(const fs::path& staged, const LeftOut& left_out, const fs::path& dest) {
  if (left_out.indices.empty()) return Status::success();
  int err = 0;
  zip_t* archive = zip_open(staged.c_str(), 0, &err);
  if (!archive) return BackendError::other("writing " + dest.string() + " failed: its copy cannot be opened again");
  for (zip_uint64_t index : left_out.indices) zip_delete(archive, index);
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    return BackendError::other("writing " + dest.string() + " failed: " + why);
  }
  return Status::success();
}

// One model to put in place: from a file of its own, or from an archive entry.
struct Candidate {
  const BodyModelFile* model;
  fs::path source;
  std::optional<zip_uint64_t> entry;
  fs::path staged;
};

Status extract_entry(const fs::path& archive_path, zip_uint64_t index, const fs::path& dest) {
  Archive archive = open_archive(archive_path);
  if (!archive) return BackendError::other(archive_path.string() + ": cannot be opened as a zip archive");
  zip_file_t* in = zip_fopen_index(archive.get(), index, 0);
  if (!in) return BackendError::other(archive_path.string() + ": " + zip_strerror(archive.get()));
  std::FILE* out = std::fopen(dest.c_str(), "wb");
  if (!out) {
    zip_fclose(in);
    return BackendError::io(errno);
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(in, buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
  }
  zip_fclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) return BackendError::other(archive_path.string() + ": reading the archive failed");
  return Status::success();
}

}  // namespace

const std::vector<BodyModelFile> BODY_MODEL_FILES = {
    {"SMPLX_FEMALE.npz", "smplx", 10475, true},
    {"SMPLX_MALE.npz", "smplx", 10475, true},
    {"SMPLX_NEUTRAL.npz", "smplx", 10475, true},
    {"SMPL_FEMALE.npz", "smpl", 6890, false},
    {"SMPL_MALE.npz", "smpl", 6890, false},
    {"SMPL_NEUTRAL.npz", "smpl", 6890, false},
};

fs::path body_models_dir(const fs::path& workspace) {
  return workspace_repo_dir(workspace) / "models" / "motion_capture" / "body_models";
}

std::vector<std::string> missing_body_models(const fs::path& workspace) {
  const fs::path dir = body_models_dir(workspace);
  std::vector<std::string> missing;
  for (const auto& m : BODY_MODEL_FILES) {
    if (m.required && !regular_file_exists(dir / m.folder / m.name)) missing.emplace_back(m.name);
  }
  return missing;
}

std::string body_models_needed_message(const std::vector<std::string>& missing) {
  std::string names;
  for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
  return "GVHMR needs the SMPL-X body model, which is not installed (missing: " + names +
         ").\nIts authors license it for free to registered users: sign up at " + kBodyModelSite +
         ", download SMPL-X v1.1 (NPZ+PKL), then add the downloaded archive with \"Add body models…\" "
         "(or: movelta-cli runtime add-body-model FILE).";
}

std::optional<NpyHeader> parse_npy_header(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, kNpyMagic.size()) != kNpyMagic) return std::nullopt;
  const auto byte = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(bytes[at])); };
  const size_t major = byte(6), minor = byte(7);
  if (minor != 0 || major < 1 || major > 3) return std::nullopt;
  size_t length = byte(8) | byte(9) << 8, start = 10;
  if (major > 1) {
    if (bytes.size() < 12) return std::nullopt;
    length |= byte(10) << 16 | byte(11) << 24;
    start = 12;
  }
  if (length > kNpyHeaderLimit || bytes.size() - start < length) return std::nullopt;
  return NpyHeaderReader(bytes.substr(start, length)).read();
}

bool is_plain_dtype(const NpyHeader& header) {
  const std::string& d = header.descr;
  if (header.descr_is_list || d.size() < 3 || std::string_view("<>|=").find(d[0]) == std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> sizes;
  switch (d[1]) {
    case 'b': sizes = {"1"}; break;
    case 'i':
    case 'u': sizes = {"1", "2", "4", "8"}; break;
    case 'f': sizes = {"2", "4", "8", "16"}; break;
    case 'c': sizes = {"8", "16", "32"}; break;
    default: return false;
  }
  return std::find(sizes.begin(), sizes.end(), std::string_view(d).substr(2)) != sizes.end();
}

Status check_body_model(const fs::path& npz, long vertices) {
  auto checked = check_model_file(npz, vertices);
  if (!checked) return std::move(checked).error();
  return Status::success();
}

Result<std::vector<std::string>> check_body_model_bytes(std::string_view npz, long vertices) {
  if (npz.substr(0, kZipStart.size()) != kZipStart) return BackendError::other("not an .npz file");
  Archive archive = open_archive_bytes(npz);
  if (!archive) return BackendError::other("not an .npz file");
  auto checked = check_model_archive(archive.get(), vertices);
  if (!checked) return std::move(checked).error();
  return std::move(checked->names);
}

Result<AddedBodyModels> add_body_models(const fs::path& workspace, const std::vector<fs::path>& files) {
  std::vector<Candidate> candidates;
  for (const auto& file : files) {
    Archive archive = open_archive(file);
    if (!archive) {
      return BackendError::other(file.string() + ": not a body model file (.npz) or an archive (.zip) holding one");
    }
    if (zip_name_locate(archive.get(), "v_template.npy", 0) >= 0) {
      const BodyModelFile* model = model_named(file.filename().string());
      if (!model) {
        return BackendError::other(file.string() + ": its name does not say which body model it is (expected one of " +
                                   names_of_required() + ")");
      }
      candidates.push_back({model, file, std::nullopt, {}});
      continue;
    }
    size_t found = 0;
    zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
      const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
      if (!name) continue;
      if (const BodyModelFile* model = model_named(fs::path(name).filename().string())) {
        candidates.push_back({model, file, static_cast<zip_uint64_t>(i), {}});
        ++found;
      }
    }
    if (found == 0) return BackendError::other(file.string() + ": holds no body model (" + names_of_required() + ")");
  }

  // Everything is checked in temporary files beside its place before any is
  // moved in, so a bad file changes nothing.
  const fs::path dir = body_models_dir(workspace);
  auto discard = [&candidates] {
    for (auto& c : candidates) {
      if (!c.staged.empty()) remove_quietly(c.staged);
    }
  };
  for (auto& c : candidates) {
    const fs::path folder = dir / c.model->folder;
    if (Status made = create_dirs(folder); !made) {
      discard();
      return std::move(made).error();
    }
    c.staged = folder / ("." + std::string(c.model->name) + ".adding-" + std::to_string(::getpid()));
    Status staged = Status::success();
    if (c.entry) {
      staged = extract_entry(c.source, *c.entry, c.staged);
    } else {
      std::error_code ec;
      fs::copy_file(c.source, c.staged, fs::copy_options::overwrite_existing, ec);
      if (ec) staged = BackendError::other(c.source.string() + ": " + os_error_text(ec.value()));
    }
    if (staged) {
      auto checked = check_model_file(c.staged, c.model->vertices);
      if (!checked) {
        staged = BackendError::other(c.source.string() + ": " + std::string(c.model->name) +
                                     " is not a usable body model: " + checked.error().to_string());
      } else {
        staged = leave_out_members(c.staged, *checked, folder / c.model->name);
      }
    }
    if (!staged) {
      discard();
      return std::move(staged).error();
    }
  }
  AddedBodyModels result;
  for (auto& c : candidates) {
    std::error_code ec;
    fs::rename(c.staged, dir / c.model->folder / c.model->name, ec);
    if (ec) {
      discard();
      return BackendError::io(ec);
    }
    c.staged.clear();
  }
  for (const auto& m : BODY_MODEL_FILES) {
    bool added = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.model == &m; });
    if (added) result.added.emplace_back(m.name);
  }
  result.missing = missing_body_models(workspace);
  return result;
}

}  // namespace movelta
