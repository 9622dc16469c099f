#include "backend/provisioning/body_models.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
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

// Null when the file cannot be opened as a zip. Archives are only read, so closing them with
// zip_discard loses nothing.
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
  // The result points into the constant table, so callers may keep it and compare models by
  // address.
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

// A size as people read it: "100 bytes", "250.0 MiB", "4.0 GiB".
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (std::uint64_t{1} << 30) && bytes % (std::uint64_t{1} << 30) == 0) {
    std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
  } else if (bytes >= (std::uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  } else if (bytes >= (1 << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

// One model to put in place: from a file of its own, or from an archive entry.
struct Candidate {
  const BodyModelFile* model;
  fs::path source;
  std::optional<zip_uint64_t> entry;
  std::string entry_name;     // its name in the archive
  std::uint64_t size = 0;     // what the archive declares, or the file's size
  // The temporary copy. Empty before staging and again once the copy has been moved into place, so
  // a non-empty path marks a file that still has to be cleaned up.
  fs::path staged;

  // Where it comes from: "models/smplx/SMPLX_MALE.npz in /d/models.zip", "/d/SMPLX_MALE.npz".
  std::string origin() const { return entry ? entry_name + " in " + source.string() : source.string(); }
  // Its name in messages about its source: the entry's, or the file's.
  std::string name() const { return entry ? entry_name : source.filename().string(); }
};

// The models an opened file of this size gives: itself, when it is a model,
// or the entries of an archive named as one.
Status collect_candidates(zip_t* archive, const fs::path& file, std::uint64_t file_size,
                          std::vector<Candidate>& candidates) {
  if (zip_name_locate(archive, "v_template.npy", 0) >= 0) {
    const BodyModelFile* model = model_named(file.filename().string());
    if (!model) {
      return BackendError::other(file.string() + ": its name does not say which body model it is (expected one of " +
                                 names_of_required() + ")");
    }
    candidates.push_back({model, file, std::nullopt, {}, file_size, {}});
    return Status::success();
  }
  size_t found = 0;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive, index, 0);
    if (!name) continue;
    const BodyModelFile* model = model_named(fs::path(name).filename().string());
    if (!model) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return BackendError::other(file.string() + ": the size of " + name + " cannot be read");
    }
    candidates.push_back({model, file, index, name, st.size, {}});
    ++found;
  }
  if (found == 0) return BackendError::other(file.string() + ": holds no body model (" + names_of_required() + ")");
  return Status::success();
}

// Each model given once: of two, which one is meant cannot be known.
Status check_given_once(const std::vector<Candidate>& candidates) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (candidates[j].model == candidates[i].model) {
        return BackendError::other(std::string(candidates[i].model->name) + " is given twice, as " +
                                   candidates[j].origin() + " and as " + candidates[i].origin() +
                                   ": give each body model once");
      }
    }
  }
  return Status::success();
}

// What must hold before anything is written: no more declared than the
// limits allow.
Status check_sizes(const std::vector<Candidate>& candidates, const BodyModelLimits& limits) {
  std::uint64_t total = 0;
  for (const auto& c : candidates) {
    if (c.size > limits.per_file) {
      return BackendError::other(c.source.string() + ": " + c.name() + " would be " + size_text(c.size) +
                                 ", more than the " + size_text(limits.per_file) +
                                 " a body model file may be (the real ones are 100 to 300 MB)");
    }
    total += c.size;
  }
  if (total > limits.total) {
    return BackendError::other("the body models given would be " + size_text(total) + " in all, more than the " +
                               size_text(limits.total) +
                               " that adding them may write (the real ones are 100 to 300 MB each)");
  }
  return Status::success();
}

// Where a model's bytes go while it is added.
using Sink = std::function<Status(std::string_view)>;

// Copies a model's bytes into `sink`, never more than its size said.
Status copy_candidate(const Candidate& c, zip_t* archive, const Sink& sink) {
  std::vector<char> buf(1 << 16);
  std::uint64_t copied = 0;
  if (c.entry) {
    zip_file_t* in = zip_fopen_index(archive, *c.entry, 0);
    if (!in) return BackendError::other(c.source.string() + ": reading " + c.entry_name + " failed: " + zip_strerror(archive));
    for (;;) {
      const zip_int64_t n = zip_fread(in, buf.data(), buf.size());
      if (n < 0) {
        const std::string why = zip_file_strerror(in);
        zip_fclose(in);
        return BackendError::other(c.source.string() + ": reading " + c.entry_name + " failed: " + why);
      }
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > c.size - copied) {
        zip_fclose(in);
        return BackendError::other(c.source.string() + ": " + c.entry_name + " holds more than the " +
                                   size_text(c.size) + " it declares");
      }
      copied += static_cast<std::uint64_t>(n);
      if (Status written = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !written) {
        zip_fclose(in);
        return written;
      }
    }
    zip_fclose(in);
    return Status::success();
  }
  const int fd = ::open(c.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BackendError::other(c.source.string() + ": " + os_error_text(errno));
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return BackendError::other(c.source.string() + ": " + os_error_text(err));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > c.size - copied) {
      ::close(fd);
      return BackendError::other(c.source.string() + ": it grew past " + size_text(c.size) + " while it was copied");
    }
    copied += static_cast<std::uint64_t>(n);
    if (Status written = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !written) {
      ::close(fd);
      return written;
    }
  }
  ::close(fd);
  return Status::success();
}

// A model's temporary file beside its place. Failures name the place and
// the system's reason (a full disk is "No space left on device").
class StagedFile {
 public:
  StagedFile(fs::path path, fs::path dest) : path_(std::move(path)), dest_(std::move(dest)) {}
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Status open() {
    remove_quietly(path_);  // left by a run of the same process id that was cut short
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd_ < 0 ? failure(errno) : Status::success();
  }
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Status::success();
  }
  // Flushed to the disk first: a full disk may only say so then.
  Status close() {
    int err = ::fsync(fd_) != 0 ? errno : 0;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    return err ? failure(err) : Status::success();
  }

 private:
  BackendError failure(int err) const {
    return BackendError::other("writing " + dest_.string() + " failed: " + os_error_text(err));
  }

  fs::path path_;
  fs::path dest_;
  int fd_ = -1;
};

}  // namespace

fs::path body_models_dir(const fs::path& workspace) {
  return workspace_repo_dir(workspace) / "models" / "motion_capture" / "body_models";
}

std::vector<std::string> missing_body_models(const fs::path& workspace) {
  const fs::path dir = body_models_dir(workspace);
  std::vector<std::string> missing;
  for (const auto& m : BODY_MODEL_FILES) {
    // Only the file's presence is tested; its contents were checked when it was added.
    if (m.required && !regular_file_exists(dir / m.folder / m.name)) missing.emplace_back(m.name);
  }
  return missing;
}

std::string body_models_needed_message(const std::vector<std::string>& missing, std::string_view how_to_add) {
  std::string names;
  for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
  return "GVHMR needs the SMPL-X body model, which is not installed (missing: " + names +
         ").\nIts authors license it for free to registered users: sign up at " + kBodyModelSite +
         ", download SMPL-X v1.1 (NPZ+PKL), then " + std::string(how_to_add) + ".";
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

Result<std::vector<std::string>> read_body_model_archive(
    std::string_view zip, const BodyModelLimits& limits,
    const std::function<void(const BodyModelFile& model, std::string_view bytes)>& write) {
  const fs::path source = "archive.zip";
  Archive archive = open_archive_bytes(zip);
  if (!archive) return BackendError::other(source.string() + ": not a body model file (.npz) or an archive (.zip) holding one");
  std::vector<Candidate> candidates;
  MOVELTA_TRY(collect_candidates(archive.get(), source, zip.size(), candidates));
  MOVELTA_TRY(check_sizes(candidates, limits));
  std::vector<std::string> read;
  for (const auto& c : candidates) {
    std::string bytes;
    if (c.entry) {
      MOVELTA_TRY(copy_candidate(c, archive.get(), [&](std::string_view piece) {
        write(*c.model, piece);
        bytes += piece;
        return Status::success();
      }));
    } else {
      write(*c.model, zip);
      bytes = zip;
    }
    auto checked = check_body_model_bytes(bytes, c.model->vertices);
    if (!checked) {
      return BackendError::other(source.string() + ": " + std::string(c.model->name) +
                                 " is not a usable body model: " + checked.error().to_string());
    }
    read.emplace_back(c.model->name);
  }
  MOVELTA_TRY(check_given_once(candidates));
  return read;
}

Result<AddedBodyModels> add_body_models(const fs::path& workspace, const std::vector<fs::path>& files) {
  const BodyModelLimits limits;
  std::vector<Candidate> candidates;
  for (const auto& file : files) {
    std::error_code missing;
    if (!fs::exists(file, missing)) return BackendError::other(file.string() + ": does not exist");
    Archive archive = open_archive(file);
    if (!archive) {
      return BackendError::other(file.string() + ": not a body model file (.npz) or an archive (.zip) holding one");
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return BackendError::other(file.string() + ": " + os_error_text(ec.value()));
    MOVELTA_TRY(collect_candidates(archive.get(), file, size, candidates));
  }
  MOVELTA_TRY(check_sizes(candidates, limits));
  const fs::path dir = body_models_dir(workspace);
  for (const auto& c : candidates) {
    const fs::path dest = dir / c.model->folder / c.model->name;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dest, ec))) {
      return BackendError::other(dest.string() + " is a folder, where the body model goes: nothing was added");
    }
  }

  // Everything is checked in temporary files beside its place before any is
  // moved in, so a bad file changes nothing; each file's own faults are
  // found before those of the set.
  auto discard = [&candidates] {
    for (auto& c : candidates) {
      if (!c.staged.empty()) remove_quietly(c.staged);
    }
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    const fs::path folder = dir / c.model->folder;
    const fs::path dest = folder / c.model->name;
    if (Status made = create_dirs(folder); !made) {
      discard();
      return std::move(made).error();
    }
    c.staged = folder / ("." + std::string(c.model->name) + ".adding-" + std::to_string(::getpid()) + "-" +
                         std::to_string(i));
    Status staged = [&]() -> Status {
      Archive archive(nullptr, zip_discard);
      if (c.entry && !(archive = open_archive(c.source))) {
        return BackendError::other(c.source.string() + ": cannot be opened as a zip archive");
      }
      StagedFile out(c.staged, dest);
      MOVELTA_TRY(out.open());
      MOVELTA_TRY(copy_candidate(c, archive.get(), [&](std::string_view bytes) { return out.write(bytes); }));
      MOVELTA_TRY(out.close());
      auto checked = check_model_file(c.staged, c.model->vertices);
      if (!checked) {
        return BackendError::other(c.source.string() + ": " + std::string(c.model->name) +
                                   " is not a usable body model: " + checked.error().to_string());
      }
      return leave_out_members(c.staged, *checked, dest);
    }();
    if (!staged) {
      discard();
      return std::move(staged).error();
    }
  }
  if (Status once = check_given_once(candidates); !once) {
    discard();
    return std::move(once).error();
  }
  AddedBodyModels result;
  for (auto& c : candidates) {
    const fs::path dest = dir / c.model->folder / c.model->name;
    std::error_code ec;
    fs::rename(c.staged, dest, ec);
    if (ec) {
      discard();
      return BackendError::other("putting " + dest.string() + " in place failed: " + os_error_text(ec.value()));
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
