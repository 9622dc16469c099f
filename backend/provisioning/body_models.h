// The body model files of the GVHMR engine. SMPL-X (and SMPL) are licensed by
// their authors to registered users, so Movelta never downloads them: the user
// adds the files, or the official archive, and they are checked and copied
// into the place where the motion-capture nodes look for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

struct BodyModelFile {
  std::string_view name;    // "SMPLX_NEUTRAL.npz"
  std::string_view folder;  // under the body-model folder: "smplx"
  long vertices;            // rows of its template mesh
  bool required;            // a gvhmr job cannot run without it
};

// Every file the nodes look for: the three SMPL-X models are required, the
// three SMPL models are taken when given.
inline constexpr BodyModelFile BODY_MODEL_FILES[] = {
    {"SMPLX_FEMALE.npz", "smplx", 10475, true},
    {"SMPLX_MALE.npz", "smplx", 10475, true},
    {"SMPLX_NEUTRAL.npz", "smplx", 10475, true},
    {"SMPL_FEMALE.npz", "smpl", 6890, false},
    {"SMPL_MALE.npz", "smpl", 6890, false},
    {"SMPL_NEUTRAL.npz", "smpl", 6890, false},
};

// <repo>/models/motion_capture/body_models of a workspace.
fs::path body_models_dir(const fs::path& workspace);

// The required files that are not in place, by name, in table order.
std::vector<std::string> missing_body_models(const fs::path& workspace);

// What a gvhmr job says when the body model is missing: what the files are,
// their licence, where to get them and how to add them.
// How the window's user adds the files: what the message ends with unless
// the program that says it has its own way.
inline constexpr const char* kAddBodyModelsInTheWindow =
    "add the downloaded archive with \"Add body models\u2026\" (or: movelta-cli runtime add-body-model FILE)";
std::string body_models_needed_message(const std::vector<std::string>& missing,
                                       std::string_view how_to_add = kAddBodyModelsInTheWindow);
inline constexpr const char* kBodyModelSite = "https://smpl-x.is.tue.mpg.de";

// What adding body models may write: real model files are 100 to 300 MB
// each, six at most. What an archive declares is checked against these
// before anything is written, and what it holds while it is written.
inline constexpr std::uint64_t kBodyModelFileLimit = std::uint64_t{1} << 30;   // 1 GiB a file
inline constexpr std::uint64_t kBodyModelTotalLimit = std::uint64_t{3} << 30;  // 3 GiB in all
struct BodyModelLimits {
  std::uint64_t per_file = kBodyModelFileLimit;
  std::uint64_t total = kBodyModelTotalLimit;
};

struct AddedBodyModels {
  std::vector<std::string> added;    // names put in place, in table order
  std::vector<std::string> missing;  // required names still missing afterwards
};

// Checks each given file (a model .npz, or a .zip archive holding them) and
// copies every model found into place, each through a temporary file, so a
// failure leaves the folder as it was. A file that is neither, a model whose
// content is not what its name says, an archive with no model in it, a model
// given twice (two are never known to be the same), one larger than the
// limits, or a folder where a model goes fails the whole call before anything
// is put in place. The copy of a model leaves out
// its members that hold anything but plain numbers (the official SMPL-X
// files keep their joint names pickled): the nodes load these files with
// np.load(..., allow_pickle=True), which would run a pickle's code.
Result<AddedBodyModels> add_body_models(const fs::path& workspace, const std::vector<fs::path>& files);

// Whether an .npz file holds a body model with this many template vertices;
// the reason when it does not. Each array the model needs must hold plain
// numbers; other members that do not are no reason (adding leaves them out).
Status check_body_model(const fs::path& npz, long vertices);

// The same for the bytes of a file: the names of the members that adding it
// leaves out, in archive order, or the reason it is no body model.
Result<std::vector<std::string>> check_body_model_bytes(std::string_view npz, long vertices);

// Reads the body models out of an archive held in memory as adding it does,
// without putting anything in place: what adding it would write goes to
// `write` (each model's bytes, in pieces, within the limits), and each model
// is then checked. The models read, in archive order, or the reason adding
// the archive would fail. For the fuzz target: the whole road of an archive's
// bytes but the files.
Result<std::vector<std::string>> read_body_model_archive(
    std::string_view zip, const BodyModelLimits& limits,
    const std::function<void(const BodyModelFile& model, std::string_view bytes)>& write);

// The header of a .npy array: "{'descr': '<f8', 'fortran_order': False, 'shape': (10475, 3), }".
struct NpyHeader {
  std::string descr;        // "<f8"; a record type's list as written: "[('x', '<f4')]"
  bool descr_is_list = false;
  bool fortran_order = false;
  std::vector<long> shape;
};

// The header at the start of a .npy file's bytes (format versions 1 to 3),
// read as strictly as it is written: nothing when numpy could read it as
// something else, or not at all.
std::optional<NpyHeader> parse_npy_header(std::string_view bytes);

// Whether an array of this dtype holds plain numbers or bools: a byte-order
// mark ('<', '>', '|' or '='), a kind (b, i, u, f, c) and a size of that kind.
// numpy reads those without unpickling anything.
bool is_plain_dtype(const NpyHeader& header);

}  // namespace movelta
