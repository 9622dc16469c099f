/*
 * Brings a data folder to the state where motion-capture jobs can run: comfy-cli, a ComfyUI
 * workspace with pinned torch and a patched core file, the node packs, then the models.
 * ensure_runtime drives the stages in that order, because each builds on the one before, and stops
 * at the first error. What is already done is read back from disk: a record in the workspace names
 * its finished steps and a marker in each pack folder names its commit, so a repeated call does
 * only what is left. Python packages go in through a private uv, which ensure_uv downloads on
 * first need.
 */
#include "backend/provisioning/bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "backend/runtime/comfycli.h"
#include "backend/core/files.h"
#include "backend/provisioning/download_failure.h"
#include "backend/provisioning/manifest.h"
#include "backend/core/process.h"

namespace movelta {

namespace {

// Run with CONDA_PREFIX and VIRTUAL_ENV removed: an activated environment of
// the user must not leak into uv's choice of interpreter.
Command uv_command(const fs::path& uv, std::vector<std::string> args) {
  Command cmd(uv.string(), std::move(args));
  cmd.remove_env("CONDA_PREFIX").remove_env("VIRTUAL_ENV");
  return cmd;
}

// Runs a command with inherited streams; a non-zero exit becomes
// Other("<what> failed with <status>").
Status run_step(const Command& cmd, const std::string& what) {
  auto status = run_inherit(cmd);
  // A command that could not be run at all keeps its own error. Only an exit status is turned into
  // the message that names the step.
  if (!status) return std::move(status).error();
  if (!status->success()) return BackendError::other(what + " failed with " + status->to_string());
  return Status::success();
}

// Runs a command with its output captured; a non-zero exit becomes
// Other("<what> failed with <status>") followed by the end of its output.
Status run_step_captured(const Command& cmd, const std::string& what) {
  auto out = run_capture(cmd);
  if (!out) return std::move(out).error();
  if (out->status.success()) return Status::success();
  std::string message = what + " failed with " + out->status.to_string();
  // stderr is joined after stdout, so when there is more output than the limit allows, the end of
  // stderr is what survives in the message.
  for (const auto& line : last_lines(utf8_lossy(out->out + "\n" + out->err), kMaxCauseLines)) message += "\n" + line;
  return BackendError::other(std::move(message));
}

// Of these fields marker_matches reads only the commit. The others tell a person looking into the
// folder what was installed and whether an install script ran.
std::string marker_text(const NodePack& pack, bool ran_install_script) {
  nlohmann::json marker = {{"pack", pack.folder_name},
                           {"commit", pack.commit},
                           {"install_py", ran_install_script ? "succeeded" : "none"}};
  return marker.dump(2) + "\n";
}

// A marker that is absent, unreadable or not JSON counts as no match, which makes
// missing_node_packs report the pack again. The parser is told not to throw: bad text gives a
// discarded value, which is not an object.
bool marker_matches(const fs::path& pack_dir, const NodePack& pack) {
  auto text = read_file_bytes(pack_dir / PACK_MARKER);
  if (!text) return false;
  auto marker = nlohmann::json::parse(*text, nullptr, false);
  return marker.is_object() && marker.value("commit", "") == pack.commit;
}

// Fetches one commit of a repository into a fresh folder (a shallow clone
// of that commit alone).
Status fetch_pack(const NodePack& pack, const fs::path& dest) {
  // All four git commands report under this one name. An empty repository is made first because
  // the pack is pinned by commit, and fetch can ask for a commit where clone's --branch takes only
  // a branch or tag name.
  const std::string what = "git clone " + pack.repo_url;
  MOVELTA_TRY(run_step(Command("git", {"init", "-q", dest.string()}), what));
  MOVELTA_TRY(run_step(Command("git", {"-C", dest.string(), "remote", "add", "origin", pack.repo_url}), what));
  MOVELTA_TRY(run_step(Command("git", {"-C", dest.string(), "fetch", "--depth", "1", "origin", pack.commit}), what));
  // FETCH_HEAD is the commit the fetch just brought in. It is checked out detached, since no local
  // branch exists for it.
  return run_step(Command("git", {"-C", dest.string(), "checkout", "-q", "--detach", "FETCH_HEAD"}), what);
}

// Written as a list of quoted strings: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      // Quotes and backslashes are escaped so that the item's end stays visible: a"b is written as
      // "a\"b". An empty list gives [].
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The lower-case hex SHA-256 of a file, read in chunks.
Result<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return BackendError::io(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // When the context cannot be allocated or initialised, ok is false, the read loop is skipped and
  // the call ends in the "computing the SHA-256" error below.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  char buf[1 << 16];
  int read_error = 0;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives. That is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  // Checked before the digest is finished: a read that broke off halfway must give an error, not
  // the hash of the part that was read.
  if (read_error) return BackendError::io(read_error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return BackendError::other("computing the SHA-256 of " + path.string() + " failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, so 0x3f becomes "3f". The 32 bytes of a SHA-256 make 64
    // lower-case digits, the same form published_sha256 returns, so the two can be compared as
    // plain strings.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// The first token of a "<hex>  <name>" checksum file, lower-cased, when it
// is a SHA-256 in hex.
std::optional<std::string> published_sha256(const fs::path& checksum_file) {
  std::ifstream in(checksum_file);
  std::string token;
  // 256 bits at four bits a digit are 64 characters. A file that is missing or empty gives no
  // token and ends here too.
  if (!(in >> token) || token.size() != 64) return std::nullopt;
  for (char& c : token) {
    // The cast matters: isxdigit and tolower are undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return token;
}

// Checks the downloaded archive against the checksum the release publishes
// beside it. On any doubt both files are deleted: an archive that cannot be
// vouched for is never unpacked, let alone run.
Status verify_uv_archive(const fs::path& archive, const fs::path& checksum_file) {
  // For failures that get a message of their own. Deleting a file before it was downloaded is part
  // of the normal path here, since the checksum file may not exist yet.
  auto fail = [&](std::string message) -> Status {
    remove_quietly(archive);
    remove_quietly(checksum_file);
    return BackendError::other(std::move(message));
  };
  Command curl("curl", {"-fsSL", "--retry", "3", "-o", checksum_file.string(), uv_archive_url() + ".sha256"});
  auto status = run_inherit(curl);
  if (!status) {
    remove_quietly(archive);
    remove_quietly(checksum_file);
    return std::move(status).error();
  }
  if (!status->success()) {
    return fail("uv archive checksum unavailable: " +
                curl_failure("downloading " + std::string(UV_RELEASE_ASSET) + ".sha256", uv_archive_url() + ".sha256",
                             *status));
  }
  auto expected = published_sha256(checksum_file);
  if (!expected) {
    return fail("uv archive checksum unavailable: " + checksum_file.string() + " holds no SHA-256");
  }
  auto actual = file_sha256(archive);
  if (!actual) return fail("uv archive checksum unavailable: " + actual.error().to_string());
  if (*actual != *expected) return fail("uv archive checksum mismatch for " + archive.string());
  // On success only the checksum file goes. The archive stays, because ensure_uv unpacks it next
  // and then deletes it itself.
  remove_quietly(checksum_file);
  return Status::success();
}

// Everything up to the first occurrence of find replaced; nothing when absent.
bool replace_first(std::string& text, std::string_view find, std::string_view replacement) {
  size_t at = text.find(find);
  if (at == std::string::npos) return false;
  // Only the matched text is swapped. What stands before and after it is kept, and so are later
  // occurrences.
  text.replace(at, find.size(), replacement);
  return true;
}

// Replaces the file's contents through a temporary file beside it, so that a
// failed write leaves the original whole.
Status write_core_patch(const fs::path& target, const std::string& text) {
  auto failure = [&](int err) { return BackendError::other("writing core patch " + target.string() + ": " + os_error_text(err)); };
  std::error_code ec;
  // Resolves symbolic links, so that the rename below replaces the real file and not a link
  // pointing to it. A target that does not exist fails here, before anything is written.
  fs::path real = fs::canonical(target, ec);
  if (ec) return failure(ec.value());
  struct stat st;
  // The temporary file takes the original's place, so it is created with the original's permission
  // bits, or with 0644 when they cannot be read.
  mode_t mode = ::stat(real.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The temporary name is in the same folder as the target: a rename is atomic only within one
  // file system.
  fs::path tmp = real;
  tmp += ".movelta-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return failure(errno);
  size_t off = 0;
  int err = 0;
  // write may take fewer bytes than it was given, so the loop goes on from the offset reached
  // until the whole text is out.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error that was held back until now. An earlier error is kept, as it
  // is the cause; the rename happens only when neither occurred.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), real.c_str()) != 0) err = errno;
  if (err != 0) {
    remove_quietly(tmp);
    return failure(err);
  }
  return Status::success();
}

}  // namespace

// These names go out in the progress JSON as "step", so whoever reads that JSON depends on their
// spelling. The return after the switch serves only a value outside the listed enumerators.
std::string_view to_string(BootstrapStep step) {
  switch (step) {
    case BootstrapStep::ComfyCli: return "comfy_cli";
    case BootstrapStep::Workspace: return "workspace";
    case BootstrapStep::NodePacks: return "node_packs";
    case BootstrapStep::Models: return "models";
  }
  return "models";
}

WireJson to_json(const BootstrapProgress& progress) {
  WireJson j = WireJson::object();
  j["step"] = std::string(to_string(progress.step));
  j["message"] = progress.message;
  j["fraction"] = float_json(progress.fraction);
  // A figure that is not known is sent as null, not left out or sent as 0, so the keys are always
  // there and "unknown" differs from "nothing yet".
  auto figure = [](const std::optional<std::uint64_t>& v) { return v ? WireJson(*v) : WireJson(nullptr); };
  j["bytes_done"] = figure(progress.bytes_done);
  j["bytes_total"] = figure(progress.bytes_total);
  j["bytes_per_second"] = figure(progress.bytes_per_second);
  j["seconds_left"] = figure(progress.seconds_left);
  return j;
}

// The two parts are joined with no separator, so the base must bring its own final slash. The
// checksum's address is this one with ".sha256" added.
std::string uv_archive_url() { return std::string(MOVELTA_UV_RELEASES_URL) + UV_RELEASE_ASSET; }

// The folder name is both the folder created under custom_nodes and the name looked for there,
// byte for byte. Changing a commit here makes the markers of installed copies stop matching, so
// those packs are fetched and installed again.
const std::array<NodePack, 2> NODE_PACKS = {
    NodePack{"ComfyUI-MotionCapture", MOVELTA_MOTION_CAPTURE_REPO, MOVELTA_MOTION_CAPTURE_COMMIT},
    NodePack{"ComfyUI-VideoHelperSuite", MOVELTA_VIDEO_HELPER_SUITE_REPO, MOVELTA_VIDEO_HELPER_SUITE_COMMIT},
};

// PyTorch has no float64 on Apple's MPS device, so the first edit moves the tensors to the CPU
// before the conversion to float64 and the second moves the result back. They stand or fall
// together: src_device, which the second uses, is defined by the first. The find texts must match
// the core file exactly, spaces and line breaks included.
const std::array<PatchEdit, 2> CORE_PATCH_EDITS = {
    PatchEdit{"    orig_dtype = local.dtype\n"
              "    g = local.to(torch.float64).clone()",
              "    orig_dtype = local.dtype\n"
              "    src_device = local.device # MOVELTA-MPS-PATCH\n"
              "    if src_device.type == \"mps\":\n"
              "        local = local.detach().to(\"cpu\")\n"
              "        pmi_levels = [(s.to(local.device), t.to(local.device)) for s, t in pmi_levels]\n"
              "    g = local.to(torch.float64).clone()"},
    PatchEdit{"    return g.to(orig_dtype)", "    return g.to(orig_dtype).to(src_device)  # MOVELTA-MPS-PATCH"},
};

Result<fs::path> ensure_uv(const fs::path& data_dir) {
  const fs::path bin = data_dir / "bin";
  MOVELTA_TRY(create_dirs(bin));
  const fs::path uv = bin / "uv";
  // A uv already in place is used as it is, with no download and no version check.
  if (regular_file_exists(uv)) return uv;

  const fs::path archive = bin / UV_RELEASE_ASSET;
  // A failed download leaves its partial archive; the next attempt overwrites it.
  auto downloaded = run_inherit(Command("curl", {"-fsSL", "--retry", "3", "-o", archive.string(), uv_archive_url()}));
  if (!downloaded) return std::move(downloaded).error();
  if (!downloaded->success()) return BackendError::other(curl_failure("downloading uv", uv_archive_url(), *downloaded));
  fs::path checksum_file = bin / (std::string(UV_RELEASE_ASSET) + ".sha256");
  // Must come before the unpacking: a failed check deletes the archive and returns, so its
  // contents never reach the bin folder.
  MOVELTA_TRY(verify_uv_archive(archive, checksum_file));
  // Dropping the archive's top folder puts uv directly at bin/uv, the path returned here and
  // looked for by the next call.
  MOVELTA_TRY(run_step(Command("tar", {"-xzf", archive.string(), "-C", bin.string(), "--strip-components=1"}),
                       "unpacking uv"));
  remove_quietly(archive);
  return uv;
}

Status install_comfy_cli(const fs::path& data_dir) {
  const fs::path bin = data_dir / "bin";
  MOVELTA_TRY(create_dirs(bin));
  auto uv = ensure_uv(data_dir);
  if (!uv) return std::move(uv).error();
  Command cmd = uv_command(*uv, {"tool", "install", std::string("comfy-cli==") + COMFY_CLI_VERSION});
  // Both variables keep the tool inside the data folder: its environment under uv-tools, its
  // launcher at bin/comfy, where present_comfy_cli and ensure_runtime expect it. Without them uv
  // would use the user's own tool folders.
  cmd.set_env("UV_TOOL_DIR", (data_dir / "uv-tools").string());
  cmd.set_env("UV_TOOL_BIN_DIR", bin.string());
  MOVELTA_TRY(run_step(cmd, "uv tool install comfy-cli"));
  const fs::path launcher = bin / "comfy";
  // Success from uv is not taken as proof: without the launcher at the expected path, later steps
  // would have nothing to run.
  if (!regular_file_exists(launcher)) return BackendError::comfy_cli_missing(launcher.string());
  return Status::success();
}

Status install_venv_deps(const ComfyCli& cli, const fs::path& uv, const std::vector<std::string>& packages) {
  std::vector<std::string> args = {"pip", "install", "--python", cli.venv_python().string()};
  args.insert(args.end(), packages.begin(), packages.end());
  return run_step(uv_command(uv, std::move(args)), "uv pip install " + quoted_list(packages));
}

Status apply_core_patches(const fs::path& workspace) {
  const fs::path target = workspace_repo_dir(workspace) / CORE_PATCH_TARGET;
  auto not_applied = [&](const std::string& why) {
    return BackendError::other("core patch not applied to " + target.string() + ": " + why);
  };
  auto read = read_file_bytes(target);
  if (!read) return not_applied(read.error().to_string());
  std::string text = std::move(read).value();
  if (!is_valid_utf8(text)) return not_applied("it is not UTF-8 text");
  // Each edit is made unless its result is there already (from an earlier
  // run); every one must be, or the file is left as it was.
  const std::string original = text;
  for (size_t k = 0; k < CORE_PATCH_EDITS.size(); ++k) {
    const PatchEdit& edit = CORE_PATCH_EDITS[k];
    // This check must come first, because the second edit's find text is also the start of its
    // replacement. Without it another run would match again and turn the line into "return
    // g.to(orig_dtype).to(src_device)  # MOVELTA-MPS-PATCH.to(src_device)  # MOVELTA-MPS-PATCH".
    if (text.find(edit.replacement) != std::string::npos) continue;
    // Edits are made in memory, so returning here leaves the file untouched even when the first
    // edit had already matched. The message counts edits from 1.
    if (!replace_first(text, edit.find, edit.replacement)) {
      return not_applied("it does not hold the text of ComfyUI " + std::string(COMFY_CORE_VERSION) + " that edit " +
                         std::to_string(k + 1) + " of " + std::to_string(CORE_PATCH_EDITS.size()) + " changes");
    }
  }
  // With every edit already present there is nothing to write, and the file keeps its modification
  // time.
  if (text == original) return Status::success();
  return write_core_patch(target, text);
}

std::vector<std::string> torch_index_args(Device device) {
#ifdef __APPLE__
  (void)device;
  return {};
#else
  // The builds comfy-cli itself installs for each device.
  const char* tag = "cpu";
  // Any other device keeps "cpu". For Cuda the result is two arguments, "--extra-index-url" and
  // the base address ending in "cu126", which complete_workspace puts ahead of the pins.
  if (device == Device::Cuda) tag = "cu126";
  if (device == Device::Rocm) tag = "rocm7.2";
  return {"--extra-index-url", std::string(MOVELTA_TORCH_INDEX_URL) + tag};
#endif
}

namespace {

// The pins the record names once they are installed.
std::string torch_pins() {
  // This text is compared with the record as a whole, so raising either version makes the torch
  // step count as unfinished and run again.
  return std::string("torch==") + TORCH_VERSION + " torchvision==" + TORCHVISION_VERSION;
}

fs::path workspace_record_path(const fs::path& workspace) { return workspace_repo_dir(workspace) / WORKSPACE_RECORD; }

// A record that is missing, unreadable or not a JSON object reads as an empty one. The steps after
// the core then count as unfinished and are repeated, which costs time but skips nothing.
nlohmann::json read_workspace_record(const fs::path& workspace) {
  auto text = read_file_bytes(workspace_record_path(workspace));
  if (!text) return nlohmann::json::object();
  auto record = nlohmann::json::parse(*text, nullptr, false);
  return record.is_object() ? record : nlohmann::json::object();
}

// These are the keys of the record on disk. Renaming one makes workspaces that are already
// complete look unfinished in that step.
std::string_view step_name(WorkspaceStep step) {
  switch (step) {
    case WorkspaceStep::Core: return "core";
    case WorkspaceStep::TorchPin: return "torch";
    case WorkspaceStep::CorePatch: return "core_patch";
  }
  return "core";
}

// What the record says of a finished step.
std::string step_result(WorkspaceStep step) {
  switch (step) {
    case WorkspaceStep::Core: return COMFY_CORE_VERSION;
    case WorkspaceStep::TorchPin: return torch_pins();
    case WorkspaceStep::CorePatch: return "applied";
  }
  return {};
}

// How a report names the steps still to do after the core: "torch 2.12.1, core patch".
std::string names_of(const std::vector<WorkspaceStep>& steps) {
  std::string names;
  for (WorkspaceStep step : steps) {
    if (step == WorkspaceStep::Core) continue;
    names += names.empty() ? "" : ", ";
    names += step == WorkspaceStep::TorchPin ? std::string("torch ") + TORCH_VERSION : "core patch";
  }
  return names;
}

}  // namespace

// The order of the result is relied on: complete_workspace runs the steps as listed, and
// ensure_runtime recognises a new core by Core standing first. An unprovisioned workspace gets all
// three steps, whatever a leftover record says.
std::vector<WorkspaceStep> unfinished_workspace_steps(const AppConfig& config) {
  if (!config.workspace_provisioned()) return {WorkspaceStep::Core, WorkspaceStep::TorchPin, WorkspaceStep::CorePatch};
  const nlohmann::json record = read_workspace_record(config.comfy_workspace);
  std::vector<WorkspaceStep> steps;
  for (WorkspaceStep step : {WorkspaceStep::TorchPin, WorkspaceStep::CorePatch}) {
    // A key that is absent reads as "", which equals neither step's result, so a step that was
    // never recorded is listed.
    if (record.value(std::string(step_name(step)), "") != step_result(step)) steps.push_back(step);
  }
  return steps;
}

Status record_workspace_step(const fs::path& workspace, WorkspaceStep step) {
  // A new core comes with a new environment: nothing after it stands.
  nlohmann::json record = step == WorkspaceStep::Core ? nlohmann::json::object() : read_workspace_record(workspace);
  record[std::string(step_name(step))] = step_result(step);
  return write_file_atomic(workspace_record_path(workspace), record.dump(2) + "\n");
}

// Runs the steps in the order given. Core has to come first when it is listed, since it brings the
// environment that torch is installed into and the file that is patched.
Status complete_workspace(const ComfyCli& cli, const fs::path& data_dir, const std::vector<std::string>& flags,
                          Device device, const std::vector<WorkspaceStep>& steps) {
  for (WorkspaceStep step : steps) {
    switch (step) {
      case WorkspaceStep::Core:
        MOVELTA_TRY(cli.install_workspace(COMFY_CORE_VERSION, flags));
        break;
      case WorkspaceStep::TorchPin: {
        auto uv = ensure_uv(data_dir);
        if (!uv) return std::move(uv).error();
        std::vector<std::string> pins = torch_index_args(device);
        pins.push_back(std::string("torch==") + TORCH_VERSION);
        pins.push_back(std::string("torchvision==") + TORCHVISION_VERSION);
        MOVELTA_TRY(install_venv_deps(cli, *uv, pins));
        break;
      }
      case WorkspaceStep::CorePatch:
        MOVELTA_TRY(apply_core_patches(cli.workspace));
        break;
    }
    // Recorded after the step has succeeded and before the next begins. If a run breaks off in the
    // core patch, the next one finds core and torch recorded and repeats the patch alone.
    MOVELTA_TRY(record_workspace_step(cli.workspace, step));
  }
  return Status::success();
}

std::vector<NodePack> missing_node_packs(const fs::path& custom_nodes_dir) {
  // Names are compared byte for byte from the listing: asking for each pack's
  // path would match other letter cases on a case-insensitive file system.
  std::set<std::string> present;
  std::error_code ec;
  for (fs::directory_iterator it(custom_nodes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    present.insert(it->path().filename().string());
  }
  // A listing that failed, even partway, is not used: every pack then counts as missing. A
  // custom_nodes folder that does not exist yet takes this path as well.
  if (ec) present.clear();
  std::vector<NodePack> missing;
  for (const auto& pack : NODE_PACKS) {
    // The folder alone is not enough. The marker is written last, so a pack without a matching one
    // is at another commit or was not fully installed.
    if (!present.count(pack.folder_name) || !marker_matches(custom_nodes_dir / pack.folder_name, pack)) {
      missing.push_back(pack);
    }
  }
  return missing;
}

Status install_node_packs(const ComfyCli& cli, const fs::path& data_dir, const std::vector<NodePack>& packs) {
  auto uv = ensure_uv(data_dir);
  if (!uv) return std::move(uv).error();
  const fs::path repo = workspace_repo_dir(cli.workspace);
  const fs::path custom_nodes = repo / "custom_nodes";
  // Outside custom_nodes, so that ComfyUI never loads a half-fetched pack.
  const fs::path staging = repo / ".movelta-staging";
  MOVELTA_TRY(create_dirs(custom_nodes));

  // Every pack is in place before any install script runs: a pack's script
  // fetches the packs it depends on, at whatever commit, when they are absent.
  for (const auto& pack : packs) {
    const fs::path fetched = staging / pack.folder_name;
    std::error_code ec;
    // A run that broke off may have left a repository here, and "git remote add origin" fails when
    // that remote already exists.
    fs::remove_all(fetched, ec);
    MOVELTA_TRY(create_dirs(staging));
    MOVELTA_TRY(fetch_pack(pack, fetched));
    const fs::path dest = custom_nodes / pack.folder_name;
    // The old copy is deleted, local changes included, because a rename cannot replace a folder
    // that has contents. By now the new copy is completely fetched, so a failed download leaves
    // the old one in place.
    fs::remove_all(dest, ec);
    if (ec) return BackendError::io(ec);
    fs::rename(fetched, dest, ec);
    if (ec) return BackendError::io(ec);
  }
  std::error_code ignored;
  // Unlike remove_all, this deletes the folder only when it is empty. A failure is ignored, since
  // the packs have already been moved out.
  fs::remove(staging, ignored);

  for (const auto& pack : packs) {
    const fs::path dest = custom_nodes / pack.folder_name;
    const fs::path requirements = dest / "requirements.txt";
    if (regular_file_exists(requirements)) {
      MOVELTA_TRY(install_venv_deps(cli, *uv, {"-r" + requirements.string()}));
    }
    // Packs that build their own environments do it in install.py, which
    // ComfyUI's tooling runs with the workspace's Python from the pack's folder.
    const bool has_script = regular_file_exists(dest / "install.py");
    if (has_script) {
      Command script(cli.venv_python().string(), {"install.py"});
      script.cwd = dest;
      script.remove_env("CONDA_PREFIX").remove_env("VIRTUAL_ENV");
      MOVELTA_TRY(run_step_captured(script, "install.py of " + pack.folder_name));
    }
    // Comes after the requirements and the script, so a failure in either leaves the pack without
    // a marker and the next call installs it again.
    MOVELTA_TRY(write_file_atomic(dest / PACK_MARKER, marker_text(pack, has_script)));
  }
  return install_venv_deps(cli, *uv, {NODE_PACK_EXTRA_DEPS.begin(), NODE_PACK_EXTRA_DEPS.end()});
}

// The configured path wins, then the launcher that install_comfy_cli creates, then the default
// location. An empty result makes ensure_runtime install its own copy.
std::optional<fs::path> present_comfy_cli(const AppConfig& config) {
  if (regular_file_exists(config.comfy_cli)) return config.comfy_cli;
  const fs::path launcher = config.data_dir / "bin" / "comfy";
  if (regular_file_exists(launcher)) return launcher;
  if (auto found = default_comfy_cli_path(); found && regular_file_exists(*found)) return *found;
  return std::nullopt;
}

// An existing core keeps the device it was installed for, with the configuration ahead of the
// stored value, so that a repeated torch step picks the same kind of build. A new core, or one
// with nothing recorded, takes the device of the current GPU flags.
Device install_device(const AppConfig& config, bool new_core) {
  if (!new_core) {
    const std::optional<Device> recorded = config.device ? config.device : read_runtime_device(config.data_dir);
    if (recorded) return *recorded;
  }
  return device_for_flags(comfy_gpu_flags());
}

// Besides installing, this fills in config: the comfy-cli path, and for a local workspace the
// device. Both are set before the ComfyCli used for the packs and models is built from it.
// Progress fractions mark stages, not time: 0 for comfy-cli, 0.25 for the workspace, 0.5 for the
// packs and 1 at the end; a stage with nothing to do reports nothing here.
Status ensure_runtime(AppConfig& config, const BootstrapCallback& on_progress) {
  MOVELTA_TRY(create_dirs(config.data_dir));
  MOVELTA_TRY(create_dirs(config.jobs_dir));

  if (auto present = present_comfy_cli(config)) {
    config.comfy_cli = *present;
  } else {
    on_progress({BootstrapStep::ComfyCli, std::string("installing comfy-cli ") + COMFY_CLI_VERSION, 0.0f});
    MOVELTA_TRY(install_comfy_cli(config.data_dir));
    config.comfy_cli = config.data_dir / "bin" / "comfy";
  }

  // Jobs on a server elsewhere need comfy-cli alone: the server has its
  // own ComfyUI, node packs and models.
  if (config.remote_server) {
    on_progress({BootstrapStep::Models, "ready for the ComfyUI server at " + config.remote_server->url, 1.0f});
    return Status::success();
  }

  const std::vector<std::string> flags = comfy_gpu_flags();
  const std::vector<WorkspaceStep> steps = unfinished_workspace_steps(config);
  const bool new_core = !steps.empty() && steps.front() == WorkspaceStep::Core;
  if (!new_core && !config.device) config.device = read_runtime_device(config.data_dir);
  const Device device = install_device(config, new_core);
  if (!steps.empty()) {
    on_progress({BootstrapStep::Workspace,
                 new_core ? std::string("installing ComfyUI core (downloads a few GB, one time)")
                          : "finishing the ComfyUI workspace: " + names_of(steps),
                 0.25f});
    MOVELTA_TRY(complete_workspace(ComfyCli::from_config(config), config.data_dir, flags, device, steps));
  }
  // Stored only after the workspace steps have succeeded, so a failed install of a new core does
  // not change the recorded device. An existing core with a known device is left as recorded.
  if (new_core || !config.device) {
    MOVELTA_TRY(write_runtime_device(config.data_dir, device));
    config.device = device;
  }
  const ComfyCli cli = ComfyCli::from_config(config);

  // Looked up only now because a new core has just created the workspace, and the packs'
  // requirements and scripts need its Python.
  auto missing = missing_node_packs(workspace_repo_dir(config.comfy_workspace) / "custom_nodes");
  if (!missing.empty()) {
    std::string names;
    for (const auto& pack : missing) names += (names.empty() ? "" : ", ") + pack.folder_name;
    on_progress({BootstrapStep::NodePacks, "installing node packs: " + names, 0.5f});
    MOVELTA_TRY(install_node_packs(cli, config.data_dir, missing));
  }

  MOVELTA_TRY(download_missing_models(config, cli, on_progress));

  on_progress({BootstrapStep::Models, "runtime ready", 1.0f});
  return Status::success();
}

}  // namespace movelta
