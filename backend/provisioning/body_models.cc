/*
 * Installs body model files into the workspace and reports which required ones are absent.
 * add_body_models first lists the models found in the given files, then stages and checks a copy
 * of each, and only then renames the copies into place. The table BODY_MODEL_FILES drives it all:
 * it gives the accepted names, the folders, the expected vertex counts and which models are
 * required.
 */
#include "backend/provisioning/body_models.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

#include "backend/core/config.h"
#include "backend/core/files.h"

namespace movelta {

namespace {

// Arrays every SMPL or SMPL-X model file holds.
constexpr const char* kModelArrays[] = {"v_template.npy", "f.npy", "weights.npy",
                                        "J_regressor.npy", "kintree_table.npy", "shapedirs.npy"};

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// Null when the file cannot be opened as a zip. Archives are only read, so closing them with
// zip_discard loses nothing.
Archive open_archive(const fs::path& path) {
  int err = 0;
  return Archive(zip_open(path.c_str(), ZIP_RDONLY, &err), zip_discard);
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

// The "shape" of a .npy header: "{'descr': '<f8', 'fortran_order': False, 'shape': (10475, 3), }".
std::optional<std::vector<long>> npy_shape(std::string_view header) {
  // A .npy file starts with six magic bytes, two version bytes and a header length of at least two
  // bytes, so anything under 10 bytes is not one.
  if (header.size() < 10 || header.substr(0, 6) != "\x93NUMPY") return std::nullopt;
  size_t at = header.find("'shape':");
  if (at == std::string_view::npos) return std::nullopt;
  size_t open = header.find('(', at), close = header.find(')', at);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  std::vector<long> shape;
  // strtol needs a terminated string, which a string_view does not promise, hence the copy. It
  // moves p past the digits it read, and other characters are skipped one by one: "10475, 3" gives
  // {10475, 3}.
  std::string dims(header.substr(open + 1, close - open - 1));
  for (char* p = dims.data(); *p;) {
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      shape.push_back(std::strtol(p, &p, 10));
    } else {
      ++p;
    }
  }
  return shape;
}

// Reads up to `limit` bytes of an entry.
std::string entry_prefix(zip_t* archive, const char* name, size_t limit) {
  zip_file_t* f = zip_fopen(archive, name, 0);
  if (!f) return {};
  std::string bytes(limit, '\0');
  zip_int64_t n = zip_fread(f, bytes.data(), limit);
  zip_fclose(f);
  // A failed read gives an empty string, as a missing entry does; npy_shape then rejects it as too
  // short.
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// One model to put in place: from a file of its own, or from an archive entry.
struct Candidate {
  // Points into BODY_MODEL_FILES.
  const BodyModelFile* model;
  fs::path source;
  // Index of the entry in the source archive; none when the source is the model file itself.
  std::optional<zip_uint64_t> entry;
  // The temporary copy. Empty before staging and again once the copy has been moved into place, so
  // a non-empty path marks a file that still has to be cleaned up.
  fs::path staged;
};

// Unpacks one entry to dest in blocks of 64 KiB, so a large model is never held in memory whole.
// On failure a partial file may remain at dest; the caller removes it.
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
  // Buffered bytes may be written only now, so a full disk can first show up as a failed close.
  if (std::fclose(out) != 0) ok = false;
  if (!ok) return BackendError::other(archive_path.string() + ": reading the archive failed");
  return Status::success();
}

}  // namespace

// The columns are file name, folder, vertex count and whether the model is required. The order
// here is also the order in which models are listed in messages and results.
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
    // Only the file's presence is tested; its contents were checked when it was added.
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

// Checks that the file has the expected arrays and that v_template has the shape (vertices, 3).
// The values in the arrays are not examined.
Status check_body_model(const fs::path& npz, long vertices) {
  Archive archive = open_archive(npz);
  if (!archive) return BackendError::other("not an .npz file");
  for (const char* array : kModelArrays) {
    if (zip_name_locate(archive.get(), array, 0) < 0) {
      std::string name(array);
      // Cuts the four characters of ".npy", so the message names the array itself: "weights.npy"
      // becomes "weights".
      return BackendError::other("it has no " + name.substr(0, name.size() - 4) + " array");
    }
  }
  // The shape stands in the header at the start of the entry, so a short prefix is read instead of
  // the whole mesh.
  auto shape = npy_shape(entry_prefix(archive.get(), "v_template.npy", 512));
  if (!shape) return BackendError::other("its template mesh cannot be read");
  // The number of dimensions is tested first because the second one is read right after it.
  if (shape->size() != 2 || (*shape)[1] != 3) return BackendError::other("its template mesh is not a list of 3D points");
  if ((*shape)[0] != vertices) {
    return BackendError::other("its template mesh has " + std::to_string((*shape)[0]) + " vertices, not " +
                               std::to_string(vertices));
  }
  return Status::success();
}

Result<AddedBodyModels> add_body_models(const fs::path& workspace, const std::vector<fs::path>& files) {
  std::vector<Candidate> candidates;
  for (const auto& file : files) {
    Archive archive = open_archive(file);
    if (!archive) {
      return BackendError::other(file.string() + ": not a body model file (.npz) or an archive (.zip) holding one");
    }
    // An .npz file is itself a zip, so opening it does not tell a model from an archive of models.
    // An entry v_template.npy at the top level does.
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
      // Folders inside the archive do not matter: "models/smplx/SMPLX_MALE.npz" is matched by its
      // last part. Other entries are passed over.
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
    // The path is recorded before anything is written, so discard also removes a half-written
    // copy. Staying in the target folder keeps the later rename within one file system, and the
    // process id keeps two running processes from sharing a temporary file.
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
      // The copy is checked rather than the source, so what passes is the very file that gets
      // moved in, and entries from archives go through the same check as single files.
      if (Status checked = check_body_model(c.staged, c.model->vertices); !checked) {
        staged = BackendError::other(c.source.string() + ": " + std::string(c.model->name) +
                                     " is not a usable body model: " + checked.error().to_string());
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
    // Replaces a model already installed under that name. The table's spelling is used, whatever
    // letter case the source had.
    fs::rename(c.staged, dir / c.model->folder / c.model->name, ec);
    if (ec) {
      discard();
      return BackendError::io(ec);
    }
    // The file now belongs to the installation; with the path cleared, a discard after a later
    // failure leaves it there.
    c.staged.clear();
  }
  // Going through the table instead of the candidates lists each model once and in table order.
  for (const auto& m : BODY_MODEL_FILES) {
    bool added = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.model == &m; });
    if (added) result.added.emplace_back(m.name);
  }
  // Looked up on disk after the moves, so models installed by earlier calls count as present.
  result.missing = missing_body_models(workspace);
  return result;
}

}  // namespace movelta
