// The runtime installation, run against the doubles of curl, tar, uv, git and
// comfy-cli.
#include "backend/provisioning/bootstrap.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "backend/provisioning/manifest.h"
#include "tests/support/core_patch_fixture.h"
#include "tests/support/install_reports.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace movelta::testing;

// EVP_Digest does the whole hash in one call and sets `len` to 32 for SHA-256, so the result is 64
// lower-case hex digits. ChecksumTruncated cuts one of them off, and UpperCaseHex passes the text
// through upper().
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The argv of each logged call, prefixed by the tool's name.
std::vector<std::vector<std::string>> processes(const std::vector<Json>& calls) {
  // The logged argv does not hold the tool's own name, so it is put in front. Calls of different
  // tools can then be compared as one list, which also fixes their order across tools.
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls) {
    std::vector<std::string> p = {c["tool"].get<std::string>()};
    for (const auto& a : c["argv"]) p.push_back(a.get<std::string>());
    out.push_back(std::move(p));
  }
  return out;
}

// Plain text serves as the archive because tar is a double too; what counts is that its hash can
// be computed and published beside it.
const std::string kArchiveBody = "uv release archive bytes\n";
const std::string kAsset = UV_RELEASE_ASSET;
const std::string kChecksumAsset = kAsset + ".sha256";

// The curl double's answers for the two downloads. The bodies are given separately so that a case
// can make the archive and its checksum disagree.
Json uv_release(const std::string& archive_body, const std::string& checksum_body) {
  return {{"urls", {{kAsset, {{"body", archive_body}}}, {kChecksumAsset, {{"body", checksum_body}}}}}};
}

// The hash, two spaces and the file name: the form sha256sum writes.
Json good_uv_release() { return uv_release(kArchiveBody, sha256_hex(kArchiveBody) + "  " + kAsset + "\n"); }

// The fractions tell where a step starts: 0 for comfy-cli, 0.25 for the workspace, 0.5 for the
// node packs, and 1 at the end. Whole reports are compared, so the versions in these texts must
// follow the pinned ones.
const BootstrapProgress kInstallingCli{BootstrapStep::ComfyCli, "installing comfy-cli 1.19.0", 0.0f};
const BootstrapProgress kInstallingCore{BootstrapStep::Workspace,
                                        "installing ComfyUI core (downloads a few GB, one time)", 0.25f};
// Stands in place of kInstallingCore when the core is there already but later steps are not done.
// The text names the steps still to do, so a run that has the patch alone left names only that.
const BootstrapProgress kFinishingWorkspace{BootstrapStep::Workspace,
                                            "finishing the ComfyUI workspace: torch 2.12.1, core patch", 0.25f};
const BootstrapProgress kInstallingPacks{
    BootstrapStep::NodePacks, "installing node packs: ComfyUI-MotionCapture, ComfyUI-VideoHelperSuite", 0.5f};
const BootstrapProgress kReady{BootstrapStep::Models, "runtime ready", 1.0f};
// The downloads of a run that starts with the k-th file (1-based) missing
// and everything after it, of every model file each once in manifest order
// (sam3.1's second row names the same file). Built when first asked for:
// the manifest is another file's static data.
std::vector<BootstrapProgress> downloads_from(size_t first) {
  // Row 1 of the manifest is left out as the repeated one, which leaves five files. With `first` 1
  // the range is all five, with 2 the last four; 0 would point before the start of the list.
  const std::vector<ModelAsset> files = {MODEL_ASSETS[0], MODEL_ASSETS[2], MODEL_ASSETS[3], MODEL_ASSETS[4],
                                         MODEL_ASSETS[5]};
  return download_milestones({files.begin() + static_cast<std::ptrdiff_t>(first - 1), files.end()});
}
const std::vector<BootstrapProgress>& first_run() {
  // Built on the first call, for the same reason as downloads_from: the model table may not be
  // ready while this file's own statics are set up. Tests take the front of this list as the
  // reports before a failure and its tail as those of a resumed run.
  static const std::vector<BootstrapProgress> all = [] {
    std::vector<BootstrapProgress> all = {kInstallingCli, kInstallingCore, kInstallingPacks};
    for (const auto& d : downloads_from(1)) all.push_back(d);
    all.push_back(kReady);
    return all;
  }();
  return all;
}

// The lines of the core file that the patch changes, in a function of the
// pinned core's shape, before and after.
const std::string kRig =
    "import torch\n"
    "\n"
    "def rig(local, pmi_levels):\n"
    "    orig_dtype = local.dtype\n"
    "    g = local.to(torch.float64).clone()\n"
    "    for s, t in pmi_levels:\n"
    "        g = g @ s + t\n"
    "    return g.to(orig_dtype)\n";

// The first edit remembers the device and moves the inputs to the CPU, because Apple's GPU backend
// has no float64. `src_device` is taken before `local` is rebound, or it would name the CPU. The
// second edit uses it to send the result back, so the two edits need each other.
const std::string kPatchedRig =
    "import torch\n"
    "\n"
    "def rig(local, pmi_levels):\n"
    "    orig_dtype = local.dtype\n"
    "    src_device = local.device # MOVELTA-MPS-PATCH\n"
    "    if src_device.type == \"mps\":\n"
    "        local = local.detach().to(\"cpu\")\n"
    "        pmi_levels = [(s.to(local.device), t.to(local.device)) for s, t in pmi_levels]\n"
    "    g = local.to(torch.float64).clone()\n"
    "    for s, t in pmi_levels:\n"
    "        g = g @ s + t\n"
    "    return g.to(orig_dtype).to(src_device)  # MOVELTA-MPS-PATCH\n";

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which searches the namespace of the type but
// not an unnamed namespace inside it. That is why the unnamed namespace is closed before this line
// and opened again after it.
void PrintTo(const BootstrapProgress& p, std::ostream* os) { *os << to_json(p).dump(); }

namespace {

// A data directory under a folder whose name has a space, a PATH that holds
// only the doubles a test asks for (so that `which comfy` finds nothing),
// and an activated Python environment that must not reach uv or comfy-cli.
class BootstrapTest : public ::testing::Test {
 protected:
  // tools_on_path runs while path_ is being initialised and needs tools_dir_ to be set. Members
  // are initialised in the order of their declaration, so tools_dir_ must stay declared before
  // path_. The GPU flag fixes the device to CUDA, whatever machine the tests run on.
  BootstrapTest()
      : data_(tmp_ / "Application Support" / "Movelta"),
        tools_dir_(tmp_ / "tools"),
        path_("PATH", tools_on_path({"curl", "tar", "git"})),
        comfy_env_("MOVELTA_COMFY_CLI", std::nullopt),
        gpu_flags_("MOVELTA_GPU_FLAGS", "--nvidia"),
        conda_("CONDA_PREFIX", "/opt/conda-of-the-user"),
        venv_("VIRTUAL_ENV", "/home/user/.venv") {
    config_ = AppConfig::for_data_dir(data_);
    // Downloads succeed unless a test scripts curl otherwise, so a test needs to script only the
    // step it wants to fail.
    fakes_.script("curl", good_uv_release());
  }

  // A folder with links to the named doubles and to `which`.
  std::string tools_on_path(const std::vector<std::string>& names) {
    fs::create_directories(tools_dir_);
    for (const auto& n : names) fs::create_symlink(FakeTools::tool(n), tools_dir_ / n);
    // PATH is replaced as a whole, so the real `which` is linked in as well; without it a search
    // for comfy-cli could not even start.
    fs::create_symlink("/usr/bin/which", tools_dir_ / "which");
    return tools_dir_.string();
  }

  Status run() {
    // Reports are added to those of earlier runs, so a test that runs twice clears reports_ in
    // between.
    return ensure_runtime(config_, [this](const BootstrapProgress& p) { reports_.push_back(p); });
  }

  fs::path repo() const { return data_ / "comfy" / "ComfyUI"; }
  fs::path python() const { return repo() / ".venv" / "bin" / "python"; }
  fs::path launcher() const { return data_ / "bin" / "comfy"; }

  // Everything a complete runtime has, the comfy-cli launcher included.
  void make_complete_runtime() {
    fs::create_directories(launcher().parent_path());
    // The launcher and uv are links to the doubles and not empty files, so if a run started them
    // after all, the call would be logged and the tests that expect no calls would fail.
    fs::create_symlink(FakeTools::tool("comfy"), launcher());
    fs::create_symlink(FakeTools::tool("uv"), data_ / "bin" / "uv");
    // These two files are what makes the core count as installed (see AStepCountsWithItsRecord);
    // the record written next covers the torch pin and the core patch.
    write_file(repo() / "main.py", "");
    write_file(python(), "");
    record_finished_workspace(data_ / "comfy");
    install_node_packs(repo());
    for (const auto& asset : MODEL_ASSETS) write_file(asset.destination(repo()), "weights");
    // ASSERT works here because the function returns void. It leaves this helper, not the test
    // that called it.
    ASSERT_TRUE(write_runtime_device(data_, Device::Cuda));
    // The configuration is given the recorded device too, so that a run on a complete runtime has
    // nothing to change in it.
    config_.device = Device::Cuda;
  }
  // The four git calls that fetch one pack at its commit into the staging folder.
  std::vector<std::vector<std::string>> fetch(const NodePack& pack) const {
    // The pack is fetched into a staging folder beside custom_nodes, so a fetch cut short leaves
    // no half pack where ComfyUI looks. Depth 1 with the commit's hash brings that commit without
    // its history.
    const std::string dest = (repo() / ".movelta-staging" / pack.folder_name).string();
    return {{"git", "init", "-q", dest},
            {"git", "-C", dest, "remote", "add", "origin", pack.repo_url},
            {"git", "-C", dest, "fetch", "--depth", "1", "origin", pack.commit},
            {"git", "-C", dest, "checkout", "-q", "--detach", "FETCH_HEAD"}};
  }

  TempDir tmp_;
  FakeTools fakes_;
  fs::path data_;
  fs::path tools_dir_;
  ScopedEnv path_, comfy_env_, gpu_flags_, conda_, venv_;
  AppConfig config_;
  std::vector<BootstrapProgress> reports_;
};

TEST(BootstrapProgressTest, WireFormHasStepMessageShortestFractionThenTheByteFigures) {
  struct Case {
    BootstrapProgress progress;
    std::string json;
  };
  const std::string no_bytes = R"j("bytes_done":null,"bytes_total":null,"bytes_per_second":null,"seconds_left":null)j";
  // 0.8125 is 13/16 and exact in a float. 0.1f is not: widened to a double it would print as
  // 0.10000000149011612, which the case with 0.1 rules out.
  BootstrapProgress downloading{BootstrapStep::Models, "downloading x (2/5)", 0.8125f};
  downloading.bytes_done = 2'500'000'000;
  downloading.bytes_total = 10'000'000'000;
  downloading.bytes_per_second = 12'345'678;
  // The figures agree with each other (7.5 GB left at 12,345,678 bytes a second is 607.5 seconds),
  // but to_json is simply given them and computes none.
  downloading.seconds_left = 608;
  BootstrapProgress announced{BootstrapStep::Models, "about 10.0 GB to download (5 files)", 0.75f};
  // Zero and unset are different on the wire: a count of 0 is written as 0, while a figure that
  // was never set is written as null.
  announced.bytes_done = 0;
  announced.bytes_total = 9'997'935'725;
  const Case cases[] = {
      {kInstallingCli,
       R"j({"step":"comfy_cli","message":"installing comfy-cli 1.19.0","fraction":0.0,)j" + no_bytes + "}"},
      {kInstallingCore,
       R"j({"step":"workspace","message":"installing ComfyUI core (downloads a few GB, one time)","fraction":0.25,)j" +
           no_bytes + "}"},
      {{BootstrapStep::NodePacks, "installing node packs: A", 0.5f},
       R"j({"step":"node_packs","message":"installing node packs: A","fraction":0.5,)j" + no_bytes + "}"},
      {kReady, R"j({"step":"models","message":"runtime ready","fraction":1.0,)j" + no_bytes + "}"},
      // A fraction that is not exact in binary still reads as its short form.
      {{BootstrapStep::Models, "m", 0.1f}, R"j({"step":"models","message":"m","fraction":0.1,)j" + no_bytes + "}"},
      // Before the first download: the total, nothing done, no rate yet.
      {announced, R"j({"step":"models","message":"about 10.0 GB to download (5 files)","fraction":0.75,)j"
                  R"j("bytes_done":0,"bytes_total":9997935725,"bytes_per_second":null,"seconds_left":null})j"},
      {downloading, R"j({"step":"models","message":"downloading x (2/5)","fraction":0.8125,"bytes_done":2500000000,)j"
                    R"j("bytes_total":10000000000,"bytes_per_second":12345678,"seconds_left":608})j"},
  };
  // The dumped text is compared, not the parsed value, so the order of the keys and the spelling
  // of the numbers are fixed as well.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.progress).dump(), c.json);
}

TEST_F(BootstrapTest, FirstRunInstallsEverythingInOrder) {
  // Gives the first pack a requirements file and an install script; the second pack has neither.
  // The expected calls below therefore hold one "-r" install and one run of install.py.
  fakes_.script("git", {{"urls", {{"ComfyUI-MotionCapture", {{"requirements", "comfy-env\n"},
                                                             {"install_py", "from comfy_env import install\n"}}}}}});

  ASSERT_TRUE(run().ok());

  EXPECT_EQ(milestones(reports_), first_run());
  EXPECT_EQ(config_.comfy_cli, launcher());
  EXPECT_EQ(config_.device, Device::Cuda);
  EXPECT_EQ(read_runtime_device(data_), Device::Cuda) << "the install's device is recorded";
  EXPECT_TRUE(fs::is_directory(config_.jobs_dir));

  const std::string bin = (data_ / "bin").string();
  const std::string archive = (data_ / "bin" / kAsset).string();
  const std::string py = python().string();
  const std::string ws = (data_ / "comfy").string();
  const fs::path nodes = repo() / "custom_nodes";
  const std::vector<std::string> comfy_prefix = {"comfy", "--skip-prompt", "--json", "--where", "local",
                                                 "--workspace", ws};
  // Each comfy-cli call starts with the same seven words, tool name included; the lambda appends
  // what differs.
  auto comfy = [&](std::vector<std::string> rest) {
    auto argv = comfy_prefix;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  // The order is part of the test. The checksum is fetched before tar runs, uv must be unpacked
  // before it can install comfy-cli, and the torch pin follows the core install, which brings the
  // environment that `--python` names.
  std::vector<std::vector<std::string>> expected = {
      {"curl", "-fsSL", "--retry", "3", "-o", archive, uv_archive_url()},
      {"curl", "-fsSL", "--retry", "3", "-o", archive + ".sha256", uv_archive_url() + ".sha256"},
      {"tar", "-xzf", archive, "-C", bin, "--strip-components=1"},
      {"uv", "tool", "install", "comfy-cli==1.19.0"},
      comfy({"install", "--version", "0.34.2", "--restore", "--nvidia"}),
      // The CUDA build that comfy-cli installed, from the same index.
      {"uv", "pip", "install", "--python", py, "--extra-index-url", "https://download.pytorch.org/whl/cu126",
       "torch==2.12.1", "torchvision==0.27.1"}};
  // Both packs are fetched before the first one is installed, so a failed fetch stops the run
  // before any pack's packages go into the environment.
  for (const auto& pack : NODE_PACKS) {
    for (auto& call : fetch(pack)) expected.push_back(call);
  }
  expected.push_back({"uv", "pip", "install", "--python", py,
                      "-r" + (nodes / "ComfyUI-MotionCapture" / "requirements.txt").string()});
  // The install script comes after the pack's requirements because it imports comfy_env, which the
  // requirements bring in.
  expected.push_back({"python", "install.py"});
  // One install of the extra packages serves both packs, after their own steps.
  expected.push_back({"uv", "pip", "install", "--python", py, "comfy-env", "smplx", "einops"});
  for (const auto& asset : MODEL_ASSETS) {
    if (asset.engine == Engine::Sam3dBody && asset.relative_path == "models/checkpoints") continue;  // listed twice
    // Each model is downloaded under a hidden ".partial" name. The check further down finds it
    // under its final name, so a download cut short is not taken for a finished model.
    expected.push_back(comfy({"model", "download", "--url", asset.url, "--relative-path", asset.relative_path,
                              "--filename", "." + asset.filename + ".partial"}));
  }
  EXPECT_EQ(processes(fakes_.calls()), expected);

  // uv and comfy-cli never see the user's Python environment; the tool
  // install is pointed into the data directory.
  for (const auto& tool : {"uv", "comfy", "python"}) {
    for (const auto& call : fakes_.calls(tool)) {
      // The fixture sets both variables, so a null in the logged environment means they were
      // removed for the child process, not that they were never there.
      EXPECT_TRUE(call["env"]["CONDA_PREFIX"].is_null()) << call.dump();
      EXPECT_TRUE(call["env"]["VIRTUAL_ENV"].is_null()) << call.dump();
    }
  }
  // The first uv call is the tool install. The two variables decide where uv puts a tool and its
  // launcher; without them both would land in the user's own folders.
  const Json tool_install = fakes_.calls("uv").at(0);
  EXPECT_EQ(tool_install["env"]["UV_TOOL_DIR"], (data_ / "uv-tools").string());
  EXPECT_EQ(tool_install["env"]["UV_TOOL_BIN_DIR"], bin);
  // The pack's install script runs in the pack's own folder.
  EXPECT_EQ(fakes_.calls("python").at(0)["cwd"], (nodes / "ComfyUI-MotionCapture").string());

  // uv stays, while the archive, its checksum and the staging folder are gone. ensure_uv returns
  // at once when this file is there, so a later run downloads nothing for it.
  EXPECT_TRUE(regular_file_exists(data_ / "bin" / "uv"));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive + ".sha256"));
  EXPECT_FALSE(fs::exists(repo() / ".movelta-staging"));
  for (const auto& asset : MODEL_ASSETS) EXPECT_TRUE(regular_file_exists(asset.destination(repo())));
  EXPECT_NE(read_file(repo() / CORE_PATCH_TARGET).find(MPS_PATCH_MARKER), std::string::npos);
  for (const auto& pack : NODE_PACKS) {
    // The marker records the commit and how the install script went; "none" means that the pack
    // has no script. missing_node_packs reads the commit to decide whether the pack counts.
    Json marker = Json::parse(read_file(nodes / pack.folder_name / PACK_MARKER));
    EXPECT_EQ(marker["commit"], pack.commit);
    EXPECT_EQ(marker["install_py"], pack.folder_name == "ComfyUI-MotionCapture" ? "succeeded" : "none");
  }
  EXPECT_TRUE(missing_node_packs(nodes).empty());
}

TEST_F(BootstrapTest, TheDeviceDecidesTheFlagsAndTheTorchBuild) {
  struct Case {
    std::optional<std::string> flags;  // MOVELTA_GPU_FLAGS
    std::string install_flags;
    std::optional<std::string> index;  // of the torch pin
    Device device;
  };
  const Case cases[] = {
      {std::nullopt, "--cpu", "https://download.pytorch.org/whl/cpu", Device::Cpu},  // this machine has no GPU
      {"--nvidia", "--nvidia", "https://download.pytorch.org/whl/cu126", Device::Cuda},
      {"--amd", "--amd", "https://download.pytorch.org/whl/rocm7.2", Device::Rocm},
      {"--cpu,--fast", "--cpu --fast", "https://download.pytorch.org/whl/cpu", Device::Cpu},
  };
  // The case without flags relies on detection finding no GPU, so the test is skipped on a machine
  // that has one.
  if (detect_device() != Device::Cpu) GTEST_SKIP() << "this machine has an accelerator";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.value_or("(unset)"));
    ScopedEnv flags("MOVELTA_GPU_FLAGS", c.flags);
    // Each case must be a first run: the data folder and the call log are removed and the
    // configuration is made anew, since a run writes the launcher path and the device into it.
    fs::remove_all(data_);
    fs::remove(fakes_.dir() / "log.jsonl");
    config_ = AppConfig::for_data_dir(data_);
    ASSERT_TRUE(run().ok());
    std::string install;
    for (const auto& argv : fakes_.argvs("comfy")) {
      // Without the tool's name, positions 0 to 5 hold the common options, 6 the subcommand, 7 to
      // 9 "--version", its value and "--restore"; the device flags start at 10. "--cpu,--fast"
      // must arrive as two arguments.
      if (argv.at(6) != "install") continue;
      for (size_t i = 10; i < argv.size(); ++i) install += (install.empty() ? "" : " ") + argv[i];
    }
    EXPECT_EQ(install, c.install_flags);
    // uv's call 0 is the tool install and call 1 the torch pin. In the pin, "pip install --python"
    // and the interpreter take positions 0 to 3, so the index flag is at 4 and its address at 5.
    auto pin = fakes_.argvs("uv").at(1);
    EXPECT_EQ(pin.at(4), "--extra-index-url");
    EXPECT_EQ(pin.at(5), c.index);
    EXPECT_EQ(read_runtime_device(data_), c.device);
    EXPECT_EQ(config_.device, c.device);
  }
}

TEST(DeviceTest, DetectedFromTheDriversThatArePresent) {
  TempDir root;
  // The files build up under one root. An empty root gives the CPU and the kfd node gives ROCm;
  // when the NVIDIA file is added and kfd is still there, CUDA wins.
  EXPECT_EQ(detect_device(root.path()), Device::Cpu);
  write_file(root / "dev" / "kfd", "");
  EXPECT_EQ(detect_device(root.path()), Device::Rocm);
  write_file(root / "proc" / "driver" / "nvidia" / "version", "NVRM version: 550.54\n");
  EXPECT_EQ(detect_device(root.path()), Device::Cuda);
  // Both drivers are present by now, yet a flag that names a device decides. "--m-series" gives
  // Mps on a root that would be detected as CUDA.
  for (auto [flags, device] : std::vector<std::pair<std::vector<std::string>, Device>>{
           {{"--m-series"}, Device::Mps}, {{"--fast", "--amd"}, Device::Rocm}, {{"--cpu"}, Device::Cpu}}) {
    EXPECT_EQ(device_for_flags(flags, root.path()), device);
  }
  EXPECT_EQ(device_for_flags({"--fast"}, root.path()), Device::Cuda) << "no device flag: the detected one";
}

// A failure at each step: the error comes back unchanged after the reports
// made so far, and the next run resumes at the step that failed.
struct ResumeCase {
  std::string name;
  // Scripts one of the doubles to fail; the others keep their usual answers.
  std::function<void(const FakeTools&)> break_step;
  // The error's display text; "{data}" stands for the data directory.
  std::string error;
  // How many reports at the front of first_run() the failed run makes. Unpack has 1 (comfy-cli),
  // WorkspaceInstall 2; SecondModel has 6, the three install steps and the first three download
  // reports.
  size_t reports_before_failure;
  std::vector<BootstrapProgress> resumed_reports;
  // The first process of the resumed run (its leading arguments).
  std::vector<std::string> resumed_first_call;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class BootstrapResumeTest : public BootstrapTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(BootstrapResumeTest, FailsAtTheStepAndResumesThere) {
  const ResumeCase& c = GetParam();
  c.break_step(fakes_);

  Status first = run();
  ASSERT_FALSE(first.ok());
  std::string error = c.error;
  // The data directory is known only once the fixture exists, so the case text holds a mark that
  // is filled in here.
  if (auto at = error.find("{data}"); at != std::string::npos) error.replace(at, 6, data_.string());
  EXPECT_EQ(first.error().to_string(), error);
  EXPECT_EQ(milestones(reports_),
            std::vector<BootstrapProgress>(first_run().begin(), first_run().begin() + c.reports_before_failure));
  // A launcher installed (or found) before the failure stays configured.
  EXPECT_EQ(config_.comfy_cli, c.reports_before_failure >= 2 ? launcher() : fs::path("comfy"));

  // An empty script puts a double back to its normal success, so the second run meets no failure.
  // What the first run left on disk is kept, as that is what the resume works from.
  for (const auto& tool : {"uv", "git", "tar", "comfy"}) fakes_.script(tool, Json::object());
  fakes_.script("curl", good_uv_release());
  reports_.clear();
  // The call log is not cleared, so its length now is the index at which the resumed run's first
  // call will stand.
  const size_t calls_before = fakes_.calls().size();

  ASSERT_TRUE(run().ok());
  EXPECT_EQ(milestones(reports_), c.resumed_reports);
  auto resumed = processes(fakes_.calls());
  // Both ASSERTs guard what follows: the first the index into the log, the second the range taken
  // from the front of that call.
  ASSERT_GT(resumed.size(), calls_before);
  const auto& first_call = resumed[calls_before];
  ASSERT_GE(first_call.size(), c.resumed_first_call.size());
  EXPECT_EQ(std::vector<std::string>(first_call.begin(), first_call.begin() + c.resumed_first_call.size()),
            c.resumed_first_call);
  EXPECT_EQ(config_.comfy_cli, launcher());
  EXPECT_NE(read_file(repo() / CORE_PATCH_TARGET).find(MPS_PATCH_MARKER), std::string::npos) << "the core is patched";
  EXPECT_THAT(unfinished_workspace_steps(config_), IsEmpty());
}

// Counts from 0, unlike downloads_from: from(0) is the whole run, from(1) starts at the core,
// from(2) at the node packs and from(3) at the downloads.
std::vector<BootstrapProgress> from(size_t first) { return {first_run().begin() + first, first_run().end()}; }

INSTANTIATE_TEST_SUITE_P(
    EachStep, BootstrapResumeTest,
    ::testing::Values(
        ResumeCase{"ArchiveDownload",
                   [](const FakeTools& f) { f.script("curl", {{"urls", {{kAsset, {{"exit", 22}}}}}}); },
                   "downloading uv failed with exit status: 22", 1, from(0), {"curl"}},
        // Offline: curl's own status for a host it cannot resolve.
        ResumeCase{"ArchiveDownloadOffline",
                   [](const FakeTools& f) {
                     // Exit status 6 gets a first line about the network that names the host,
                     // where status 22 in the case above gives the plain message.
                     f.script("curl", {{"urls", {{kAsset, {{"exit", 6}, {"stderr", {"curl: (6) Could not resolve host: github.com"}}}}}}});
                   },
                   "could not reach github.com: the install needs the network\n"
                   "downloading uv failed with exit status: 6 (curl could not resolve the host)",
                   1, from(0), {"curl"}},
        ResumeCase{"ArchiveDownloadKilled",
                   [](const FakeTools& f) { f.script("curl", {{"urls", {{kAsset, {{"signal", SIGKILL}}}}}}); },
                   "downloading uv failed with signal: 9 (SIGKILL)", 1, from(0), {"curl"}},
        ResumeCase{"Unpack", [](const FakeTools& f) { f.script("tar", {{"exit", 2}}); },
                   "unpacking uv failed with exit status: 2", 1, from(0), {"curl"}},
        ResumeCase{"ToolInstall",
                   [](const FakeTools& f) { f.script("uv", {{"args", {{"comfy-cli==1.19.0", {{"exit", 1}}}}}}); },
                   "uv tool install comfy-cli failed with exit status: 1", 1, from(0),
                   {"uv", "tool", "install", "comfy-cli==1.19.0"}},
        ResumeCase{"ToolInstallLeavesNoLauncher",
                   [](const FakeTools& f) {
                     // uv reports success but leaves no launcher, so the exit status alone must
                     // not count as an install. uv itself is in place by then, which is why the
                     // next run begins with the tool install and not with curl.
                     f.script("uv", {{"args", {{"comfy-cli==1.19.0", {{"no_launcher", true}}}}}});
                   },
                   "comfy-cli is not installed or not found at {data}/bin/comfy", 1, from(0),
                   {"uv", "tool", "install", "comfy-cli==1.19.0"}},
        ResumeCase{"WorkspaceInstall",
                   [](const FakeTools& f) {
                     // The blanks around the text must not reach the message: stderr is trimmed.
                     f.script("comfy", {{"install", {{"exit", 1}, {"stderr", {"  no space left on device  "}}}}});
                   },
                   "comfy-cli command failed: comfy install\nstderr: no space left on device", 2, from(1),
                   {"comfy"}},
        // The core is in place: what did not succeed after it (the pin, and the
        // patch after it) is done on the next run.
        ResumeCase{"TorchPin",
                   [](const FakeTools& f) { f.script("uv", {{"args", {{"torch==2.12.1", {{"exit", 1}}}}}}); },
                   R"(uv pip install ["--extra-index-url", "https://download.pytorch.org/whl/cu126", )"
                   R"("torch==2.12.1", "torchvision==0.27.1"] failed with exit status: 1)",
                   2,
                   [] {
                     // The core is not installed a second time. Its report gives way to the
                     // finishing one, and the rest of the run follows from the node packs on.
                     auto rest = from(2);
                     rest.insert(rest.begin(), kFinishingWorkspace);
                     return rest;
                   }(),
                   {"uv", "pip", "install", "--python"}},
        // The first pack is in place but was never installed: both are done again.
        ResumeCase{"SecondPackFetch",
                   [](const FakeTools& f) {
                     f.script("git", {{"urls", {{"ComfyUI-VideoHelperSuite", {{"exit", 128}}}}}});
                   },
                   "git clone " + NODE_PACKS[1].repo_url + " failed with exit status: 128", 3, from(2),
                   {"git", "init"}},
        ResumeCase{"InstallScript",
                   [](const FakeTools& f) {
                     // The script's output is part of the error, stdout before stderr. Its pack
                     // does not count as installed after the failure, so the next run fetches it
                     // again.
                     f.script("git", {{"urls", {{"ComfyUI-MotionCapture", {{"install_py", "import comfy_env"}}}}}});
                     f.script("python", {{"stdout", {"Installing isolated environment"}},
                                         {"stderr", {"pixi: network unreachable"}}, {"exit", 1}});
                   },
                   "install.py of ComfyUI-MotionCapture failed with exit status: 1\n"
                   "Installing isolated environment\npixi: network unreachable",
                   3, from(2), {"git", "init"}},
        // Every pack is there on the next run, so the step is skipped whole.
        ResumeCase{"ExtraDeps",
                   [](const FakeTools& f) { f.script("uv", {{"args", {{"einops", {{"exit", 2}}}}}}); },
                   R"(uv pip install ["comfy-env", "smplx", "einops"] failed with exit status: 2)", 3, from(3),
                   {"comfy"}},
        ResumeCase{"SecondModel",
                   [](const FakeTools& f) {
                     // One answer for each call: the first download succeeds and the second fails.
                     // The first file is then in place, so the resumed run starts with the second.
                     f.script("comfy", {{"model", {{"calls", {Json::object(),
                                                              {{"exit", 1}, {"stderr", {"HTTP 503"}}}}}}}});
                   },
                   "comfy-cli command failed: comfy model download\nstderr: HTTP 503", 6,
                   [] {
                     auto rest = downloads_from(2);
                     rest.push_back(kReady);
                     return rest;
                   }(),
                   {"comfy"}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// A core patch that did not apply fails the install with its reason, and is
// tried again (alone) by the next one.
TEST_F(BootstrapTest, ACorePatchThatDidNotApplyIsTriedAgain) {
  // The text of the second edit is there but not that of the first, so the error must name edit 1
  // of 2 and the file must stay as it is.
  const std::string reworded = "    orig_dtype = local.dtype\n    g = local.double().clone()\n    return g.to(orig_dtype)\n";
  write_file(repo() / CORE_PATCH_TARGET, reworded);

  Status first = run();

  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "core patch not applied to " + (repo() / CORE_PATCH_TARGET).string() +
                                           ": it does not hold the text of ComfyUI 0.34.2 that edit 1 of 2 changes");
  // The run ends at the workspace step. Node packs and models are not begun on a core that is not
  // patched.
  EXPECT_EQ(reports_, (std::vector<BootstrapProgress>{kInstallingCli, kInstallingCore}));
  EXPECT_EQ(read_file(repo() / CORE_PATCH_TARGET), reworded);

  // The file as the pinned core has it (a workspace repaired by hand).
  write_file(repo() / CORE_PATCH_TARGET, kRig);
  reports_.clear();
  // The log is removed so that the checks on torch and "install" below see the calls of the second
  // run alone.
  fs::remove(fakes_.dir() / "log.jsonl");

  ASSERT_TRUE(run().ok());

  std::vector<BootstrapProgress> expected = {
      {BootstrapStep::Workspace, "finishing the ComfyUI workspace: core patch", 0.25f}, kInstallingPacks};
  for (const auto& d : downloads_from(1)) expected.push_back(d);
  expected.push_back(kReady);
  EXPECT_EQ(milestones(reports_), expected);
  EXPECT_EQ(read_file(repo() / CORE_PATCH_TARGET), kPatchedRig);
  for (const auto& argv : fakes_.argvs("uv")) {
    EXPECT_THAT(argv, ::testing::Not(::testing::Contains("torch==2.12.1"))) << "torch was pinned once";
  }
  // comfy-cli is still called for the model downloads; what must not come back is its "install",
  // as the core is there already.
  EXPECT_THAT(fakes_.argvs("comfy"), ::testing::Each(::testing::Not(::testing::Contains("install"))));
}

TEST_F(BootstrapTest, ARemoteServerNeedsComfyCliAlone) {
  // With a server address set, the run ends once comfy-cli is there. The expected calls are the
  // first four of FirstRunInstallsEverythingInOrder.
  config_.remote_server = parse_comfy_server_url("http://127.0.0.1:9188").value();

  ASSERT_TRUE(run().ok());

  EXPECT_EQ(config_.comfy_cli, launcher());
  EXPECT_EQ(reports_.back(),
            (BootstrapProgress{BootstrapStep::Models, "ready for the ComfyUI server at http://127.0.0.1:9188", 1.0f}));
  const std::string archive = (data_ / "bin" / kAsset).string();
  const std::vector<std::vector<std::string>> expected = {
      {"curl", "-fsSL", "--retry", "3", "-o", archive, uv_archive_url()},
      {"curl", "-fsSL", "--retry", "3", "-o", archive + ".sha256", uv_archive_url() + ".sha256"},
      {"tar", "-xzf", archive, "-C", (data_ / "bin").string(), "--strip-components=1"},
      {"uv", "tool", "install", "comfy-cli==1.19.0"}};
  EXPECT_EQ(processes(fakes_.calls()), expected) << "no workspace, node pack or model";
  EXPECT_FALSE(fs::exists(data_ / "comfy"));
  EXPECT_EQ(read_runtime_device(data_), std::nullopt) << "the server's device is its own";
}

TEST_F(BootstrapTest, CompleteRuntimeReportsReadyOnlyAndStartsNothing) {
  make_complete_runtime();
  config_.comfy_cli = launcher();
  const AppConfig before = config_;

  ASSERT_TRUE(run().ok());

  EXPECT_THAT(reports_, ElementsAre(kReady));
  // Being complete is decided from files alone: not even a version query is run. The configuration
  // compared below must come back equal as well.
  EXPECT_THAT(fakes_.calls(), IsEmpty());
  EXPECT_EQ(config_, before);
}

// comfy-cli found somewhere other than the configured path is adopted
// without an install or a report.
struct PresentCliCase {
  std::string name;
  // Puts a comfy-cli somewhere; returns the path the configuration should
  // name afterwards. The configuration names a missing file unless the setup
  // changes it.
  std::function<fs::path(const fs::path& tmp, AppConfig& config)> setup;
};

void PrintTo(const PresentCliCase& c, std::ostream* os) { *os << c.name; }

class PresentCliTest : public BootstrapTest, public ::testing::WithParamInterface<PresentCliCase> {};

TEST_P(PresentCliTest, AdoptsItWithoutInstalling) {
  // The rest of the runtime is complete, so an attempt to install comfy-cli would be the one thing
  // to show in the reports or the call log.
  make_complete_runtime();
  fs::remove(launcher());
  config_.comfy_cli = tmp_ / "gone" / "comfy";
  fs::path expected = GetParam().setup(tmp_.path(), config_);

  ASSERT_TRUE(run().ok());

  EXPECT_THAT(reports_, ElementsAre(kReady));
  EXPECT_THAT(fakes_.calls(), IsEmpty());
  EXPECT_EQ(config_.comfy_cli, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, PresentCliTest,
    ::testing::Values(
        PresentCliCase{"ConfiguredFileKept",
                       [](const fs::path& tmp, AppConfig& config) {
                         // Both places hold a file here; the configured one wins over the launcher
                         // in the data directory.
                         write_file(tmp / "elsewhere" / "comfy", "");
                         write_file(config.data_dir / "bin" / "comfy", "");
                         config.comfy_cli = tmp / "elsewhere" / "comfy";
                         return config.comfy_cli;
                       }},
        PresentCliCase{"DataDirLauncher",
                       [](const fs::path&, AppConfig& config) {
                         write_file(config.data_dir / "bin" / "comfy", "");
                         return config.data_dir / "bin" / "comfy";
                       }},
        PresentCliCase{"ConfiguredDirectoryIsNoFile",
                       [](const fs::path& tmp, AppConfig& config) {
                         // The configured path exists but is a folder, so it must be passed over
                         // in favour of the launcher.
                         fs::create_directories(tmp / "dir" / "comfy");
                         config.comfy_cli = tmp / "dir" / "comfy";
                         write_file(config.data_dir / "bin" / "comfy", "");
                         return config.data_dir / "bin" / "comfy";
                       }},
        PresentCliCase{"EnvironmentVariable",
                       [](const fs::path& tmp, AppConfig&) {
                         write_file(tmp / "env" / "comfy", "");
                         ::setenv("MOVELTA_COMFY_CLI", (tmp / "env" / "comfy").c_str(), 1);
                         return tmp / "env" / "comfy";
                       }},
        PresentCliCase{"SearchPath",
                       [](const fs::path& tmp, AppConfig&) {
                         fs::path comfy = tmp / "onpath" / "comfy";
                         // Found through `which`, which looks for executable files, so this one
                         // needs the permission bit that the plain files of the other cases do
                         // without.
                         write_file(comfy, "#!/bin/sh\n");
                         fs::permissions(comfy, fs::perms::owner_all);
                         // The folder is appended, so the PATH of the fixture, with `which` and
                         // the doubles, stays in force.
                         std::string path = std::getenv("PATH");
                         ::setenv("PATH", (path + ":" + comfy.parent_path().string()).c_str(), 1);
                         return comfy;
                       }}),
    [](const ::testing::TestParamInfo<PresentCliCase>& info) { return info.param.name; });

TEST_F(BootstrapTest, OnlyAPackNotInstalledAtItsCommitIsInstalledAgain) {
  make_complete_runtime();
  config_.comfy_cli = launcher();
  // A pack folder from before packs were pinned (no marker) is replaced whole;
  // a name that differs only in letter case is not the pack.
  const fs::path vhs = repo() / "custom_nodes" / "ComfyUI-VideoHelperSuite";
  // Without its marker the pack counts as not installed, although its folder is there. stale.py
  // must be gone afterwards, which shows that the folder was replaced and not merely written over.
  fs::remove(vhs / PACK_MARKER);
  write_file(vhs / "stale.py", "old");
  fs::create_directories(repo() / "custom_nodes" / "comfyui-videohelpersuite");
  // One model is removed as well, so the run has a download to make after the pack, and only that
  // one.
  fs::remove(MODEL_ASSETS[0].destination(repo()));

  Status status = run();
  ASSERT_TRUE(status.ok()) << status.error().to_string();

  std::vector<BootstrapProgress> expected = {
      {BootstrapStep::NodePacks, "installing node packs: ComfyUI-VideoHelperSuite", 0.5f}};
  for (const auto& d : download_milestones({MODEL_ASSETS[0]})) expected.push_back(d);
  expected.push_back(kReady);
  EXPECT_EQ(milestones(reports_), expected);
  std::vector<std::vector<std::string>> git;
  for (const auto& argv : fakes_.argvs("git")) {
    // argvs() gives the arguments without the tool's name, so "git" is put in front to match the
    // form fetch() returns.
    git.push_back({"git"});
    git.back().insert(git.back().end(), argv.begin(), argv.end());
  }
  EXPECT_EQ(git, fetch(NODE_PACKS[1]));
  EXPECT_FALSE(fs::exists(vhs / "stale.py"));
  EXPECT_EQ(Json::parse(read_file(vhs / PACK_MARKER))["commit"], NODE_PACKS[1].commit);
  // No torch pin, no -r (the pack has no requirements file), no install
  // script, one extra-deps install.
  EXPECT_THAT(fakes_.argvs("uv"), ElementsAre(ElementsAre("pip", "install", "--python", python().string(),
                                                          "comfy-env", "smplx", "einops")));
  EXPECT_THAT(fakes_.calls("python"), IsEmpty());
  EXPECT_THAT(fakes_.calls("curl"), IsEmpty());
}

TEST(MissingNodePacksTest, APackCountsWithItsMarkerAtItsCommit) {
  TempDir tmp;
  // Writes the commit alone. That is enough for a pack to count; the install script's result,
  // which a real marker also holds, is not needed.
  auto marker = [](const fs::path& d, const std::string& folder, const std::string& commit) {
    write_file(d / folder / PACK_MARKER, Json{{"commit", commit}}.dump());
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& custom_nodes)> setup;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"no folder", [](const fs::path&) {}, {"ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite"}},
      {"empty folder", [](const fs::path& d) { fs::create_directories(d); },
       {"ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite"}},
      {"both installed",
       [&](const fs::path& d) {
         marker(d, "ComfyUI-MotionCapture", NODE_PACKS[0].commit);
         marker(d, "ComfyUI-VideoHelperSuite", NODE_PACKS[1].commit);
       },
       {}},
      {"a folder without a marker (a fetch cut short, or an install from before)",
       [&](const fs::path& d) {
         fs::create_directories(d / "ComfyUI-MotionCapture");
         marker(d, "ComfyUI-VideoHelperSuite", NODE_PACKS[1].commit);
       },
       {"ComfyUI-MotionCapture"}},
      {"another commit",
       [&](const fs::path& d) {
         // A well-formed marker at a commit other than the pinned one counts as missing, which is
         // how a new pin reaches runtimes that are already installed.
         marker(d, "ComfyUI-MotionCapture", "077fa4f84488cd5c17823e0485eab28599db9075");
         marker(d, "ComfyUI-VideoHelperSuite", NODE_PACKS[1].commit);
       },
       {"ComfyUI-MotionCapture"}},
      {"an unreadable marker",
       [&](const fs::path& d) {
         write_file(d / "ComfyUI-MotionCapture" / PACK_MARKER, "{\"commit\": ");
         marker(d, "ComfyUI-VideoHelperSuite", NODE_PACKS[1].commit);
       },
       {"ComfyUI-MotionCapture"}},
      {"a plain file",
       [&](const fs::path& d) {
         write_file(d / "ComfyUI-MotionCapture", "");
         marker(d, "ComfyUI-VideoHelperSuite", NODE_PACKS[1].commit);
       },
       {"ComfyUI-MotionCapture"}},
      {"other letter case",
       [&](const fs::path& d) {
         marker(d, "comfyui-motioncapture", NODE_PACKS[0].commit);
         marker(d, "ComfyUI-VideoHelperSuite", NODE_PACKS[1].commit);
       },
       {"ComfyUI-MotionCapture"}},
      {"not a folder", [](const fs::path& d) { write_file(d, "x"); },
       {"ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path dir = tmp / std::to_string(i++) / "custom_nodes";
    // Only the parent is made, because the cases decide about custom_nodes itself: in one it does
    // not exist, in another it is a plain file. Both must give the full list and no exception.
    fs::create_directories(dir.parent_path());
    c.setup(dir);
    std::vector<std::string> names;
    // The names come back in the order of the manifest, whatever order the folders were made in.
    for (const auto& pack : missing_node_packs(dir)) names.push_back(pack.folder_name);
    EXPECT_EQ(names, c.missing) << c.name;
  }
}

TEST(WorkspaceStepsTest, AStepCountsWithItsRecord) {
  using Step = WorkspaceStep;
  struct Case {
    std::string name;
    std::optional<std::string> record;  // the file's text; nullopt: none
    bool core_files = true;
    std::vector<Step> unfinished;
  };
  // The core is judged by its two files and the later steps by the record. Without the files a
  // full record counts for nothing; with them and no record the core is done and the other two are
  // not. The torch entry must equal the pins, so 2.9.0 reopens the pin but leaves the patch as
  // done. An unreadable record counts as none.
  const Case cases[] = {
      {"no workspace", std::nullopt, false, {Step::Core, Step::TorchPin, Step::CorePatch}},
      {"a record but no core", R"({"core": "0.34.2", "torch": "torch==2.12.1 torchvision==0.27.1",
                                   "core_patch": "applied"})", false, {Step::Core, Step::TorchPin, Step::CorePatch}},
      {"a core installed before records were kept", std::nullopt, true, {Step::TorchPin, Step::CorePatch}},
      {"the core alone", R"({"core": "0.34.2"})", true, {Step::TorchPin, Step::CorePatch}},
      {"torch pinned, the patch not applied", R"({"core": "0.34.2", "torch": "torch==2.12.1 torchvision==0.27.1"})",
       true, {Step::CorePatch}},
      {"other pins (an earlier version's)",
       R"({"core": "0.34.2", "torch": "torch==2.9.0 torchvision==0.24.0", "core_patch": "applied"})", true,
       {Step::TorchPin}},
      {"all done", R"({"core": "0.34.2", "torch": "torch==2.12.1 torchvision==0.27.1", "core_patch": "applied"})",
       true, {}},
      {"an unreadable record", R"({"torch": )", true, {Step::TorchPin, Step::CorePatch}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    AppConfig config = AppConfig::for_data_dir(data.path());
    const fs::path repo = workspace_repo_dir(config.comfy_workspace);
    // main.py and the environment's python together make the core; the record is written on its
    // own, so the two can disagree.
    if (c.core_files) {
      write_file(repo / "main.py", "");
      write_file(repo / ".venv" / "bin" / "python", "");
    }
    if (c.record) write_file(repo / WORKSPACE_RECORD, *c.record);
    EXPECT_EQ(unfinished_workspace_steps(config), c.unfinished);
  }
}

TEST(WorkspaceStepsTest, ANewCoreUndoesTheRecordOfWhatCameAfter) {
  TempDir ws;
  write_file(ws / "main.py", "");
  // The core is recorded last on purpose: it must wipe the two entries before it. A freshly
  // installed core has neither the pinned torch nor the patch, and old entries would make the next
  // run skip both.
  ASSERT_TRUE(record_workspace_step(ws.path(), WorkspaceStep::TorchPin));
  ASSERT_TRUE(record_workspace_step(ws.path(), WorkspaceStep::CorePatch));
  ASSERT_TRUE(record_workspace_step(ws.path(), WorkspaceStep::Core));
  EXPECT_EQ(Json::parse(read_file(ws / WORKSPACE_RECORD)), Json({{"core", "0.34.2"}}));
}

TEST(NodePacksTest, TheCommitsArePinned) {
  // The hashes are written out here, so changing a pin in the manifest fails this test until it is
  // changed here too. Other tests rely on the order as well: index 0 is the MotionCapture pack and
  // 1 VideoHelperSuite.
  EXPECT_EQ(NODE_PACKS[0].commit, "1df2a5ba29f512b3be1fd2ba449ecb540b773f68");
  EXPECT_EQ(NODE_PACKS[1].commit, "4ee72c065db22c9d96c2427954dc69e7b908444b");
}

TEST_F(BootstrapTest, ToolThatCannotBeStartedIsAnIoError) {
  make_complete_runtime();
  config_.comfy_cli = launcher();
  // Removing custom_nodes makes both packs missing, so the run must reach for git, whose link is
  // taken off the PATH.
  fs::remove(tools_dir_ / "git");
  fs::remove_all(repo() / "custom_nodes");

  Status status = run();

  ASSERT_FALSE(status.ok());
  // A program that could not be started gives the system's error as it is, kind Io, and no "failed
  // with exit status" text. The step had been reported by then.
  EXPECT_EQ(status.error().kind(), BackendError::Kind::Io);
  EXPECT_EQ(status.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(reports_, std::vector<BootstrapProgress>{kInstallingPacks});
  EXPECT_THAT(fakes_.calls(), IsEmpty());
}

TEST_F(BootstrapTest, DataDirThatCannotBeCreatedIsAnIoError) {
  // The fixture has only worked out the path of the data directory so far, so this file takes the
  // place of its parent folder. The run fails before the first report and before any process.
  write_file(tmp_ / "Application Support", "a file where a folder should be");

  Status status = run();

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), BackendError::Kind::Io);
  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_THAT(fakes_.calls(), IsEmpty());
}

// ensure_uv against the published checksum.
struct UvDownloadCase {
  std::string name;
  Json curl;
  // Empty for success; "{archive}" and "{checksum}" stand for the two files.
  std::string error;
  // 2 when the run got as far as the checksum, 1 when the archive itself did not arrive.
  size_t curl_calls;
};

class EnsureUvTest : public ::testing::TestWithParam<UvDownloadCase> {
 protected:
  TempDir tmp_;
  FakeTools fakes_;
};

TEST_P(EnsureUvTest, UnpacksOnlyAVerifiedArchive) {
  const UvDownloadCase& c = GetParam();
  fakes_.script("curl", c.curl);
  const fs::path data = tmp_ / "data";
  const fs::path archive = data / "bin" / kAsset;
  const fs::path checksum = data / "bin" / kChecksumAsset;

  auto uv = ensure_uv(data);

  EXPECT_EQ(fakes_.calls("curl").size(), c.curl_calls);
  // The checksum file is gone after every outcome, success or not.
  EXPECT_FALSE(fs::exists(checksum));
  if (c.error.empty()) {
    ASSERT_TRUE(uv.ok()) << uv.error().to_string();
    EXPECT_EQ(*uv, data / "bin" / "uv");
    EXPECT_TRUE(regular_file_exists(*uv));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(fakes_.calls("tar").size(), 1u);
    // The checks below are for the cases that must fail.
    return;
  }
  ASSERT_FALSE(uv.ok());
  std::string error = c.error;
  for (auto [key, value] : {std::pair<std::string, std::string>{"{archive}", archive.string()},
                            std::pair<std::string, std::string>{"{checksum}", checksum.string()}}) {
    if (auto at = error.find(key); at != std::string::npos) error.replace(at, key.size(), value);
  }
  // Kind Other, unlike a tool that cannot be started: the tools ran, and it is the outcome that is
  // refused. tar must not have been called, so no byte of the archive was unpacked.
  EXPECT_EQ(uv.error().kind(), BackendError::Kind::Other);
  EXPECT_EQ(uv.error().to_string(), error);
  EXPECT_THAT(fakes_.calls("tar"), IsEmpty());
  EXPECT_FALSE(fs::exists(data / "bin" / "uv"));
  // An archive that could not be vouched for is deleted.
  if (c.curl_calls == 2) {
    EXPECT_FALSE(fs::exists(archive));
  }
}

// The hash is accepted in either letter case and with or without a name after it, be it two spaces
// or " *" in between. Sixty-three digits or an HTML page hold no SHA-256 and refuse the archive,
// as does a checksum that cannot be fetched: without a hash to compare, nothing is unpacked.
INSTANTIATE_TEST_SUITE_P(
    Checksums, EnsureUvTest,
    ::testing::Values(
        UvDownloadCase{"Matching", good_uv_release(), "", 2},
        UvDownloadCase{"UpperCaseHex", uv_release(kArchiveBody, upper(sha256_hex(kArchiveBody)) + " *" + kAsset),
                       "", 2},
        UvDownloadCase{"HashOnly", uv_release(kArchiveBody, sha256_hex(kArchiveBody)), "", 2},
        UvDownloadCase{"Mismatch", uv_release("tampered\n", sha256_hex(kArchiveBody) + "  " + kAsset + "\n"),
                       "uv archive checksum mismatch for {archive}", 2},
        UvDownloadCase{"ChecksumNotPublished",
                       {{"urls", {{kAsset, {{"body", kArchiveBody}}}, {kChecksumAsset, {{"exit", 22}}}}}},
                       "uv archive checksum unavailable: downloading " + kChecksumAsset +
                           " failed with exit status: 22",
                       2},
        UvDownloadCase{"ChecksumGarbage", uv_release(kArchiveBody, "<html>Not Found</html>\n"),
                       "uv archive checksum unavailable: {checksum} holds no SHA-256", 2},
        UvDownloadCase{"ChecksumTruncated", uv_release(kArchiveBody, sha256_hex(kArchiveBody).substr(0, 63)),
                       "uv archive checksum unavailable: {checksum} holds no SHA-256", 2},
        UvDownloadCase{"ArchiveDownloadFails", {{"urls", {{kAsset, {{"exit", 22}}}}}},
                       "downloading uv failed with exit status: 22", 1}),
    [](const ::testing::TestParamInfo<UvDownloadCase>& info) { return info.param.name; });

TEST(EnsureUvPresentTest, ExistingFileIsReturnedWithoutAnyProcess) {
  TempDir tmp;
  FakeTools fakes;
  // The content shows that the file is taken by its presence alone; it is neither run nor checked.
  write_file(tmp / "bin" / "uv", "not really uv");

  auto uv = ensure_uv(tmp.path());

  ASSERT_TRUE(uv.ok());
  EXPECT_EQ(*uv, tmp / "bin" / "uv");
  EXPECT_THAT(fakes.calls(), IsEmpty());
}

TEST(InstallVenvDepsTest, ErrorListsThePackagesQuoted) {
  TempDir tmp;
  FakeTools fakes;
  fakes.script("uv", {{"exit", 3}});
  ScopedEnv conda("CONDA_PREFIX", "/opt/conda");
  AppConfig config = AppConfig::for_data_dir(tmp / "data");
  ComfyCli cli = ComfyCli::from_config(config);

  // One argument has a space and the other has quotes. The error shows them as a quoted list with
  // the inner quotes escaped, while uv must receive them unchanged, each as a single argument.
  Status status = install_venv_deps(cli, FakeTools::tool("uv"), {"-r/a b/requirements.txt", "say \"hi\""});

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), BackendError::Kind::Other);
  EXPECT_EQ(status.error().to_string(),
            R"(uv pip install ["-r/a b/requirements.txt", "say \"hi\""] failed with exit status: 3)");
  EXPECT_THAT(fakes.argvs("uv"), ElementsAre(ElementsAre("pip", "install", "--python", cli.venv_python().string(),
                                                         "-r/a b/requirements.txt", "say \"hi\"")));
  // The user's Conda environment is kept from uv on this path too, without a whole run around it.
  EXPECT_TRUE(fakes.calls("uv").at(0)["env"]["CONDA_PREFIX"].is_null());
}

// The core patch.

TEST(CorePatchTest, EditTextsHaveTheirExactLengths) {
  // The texts end before the newline: "    return g.to(orig_dtype)" is 4 + 23 = 27 characters, and
  // ".to(src_device)" (15), "  # " (4) and the marker (17) make it 63. A changed space shows here
  // before it makes the patch miss its place.
  EXPECT_EQ(CORE_PATCH_EDITS[0].find.size(), 68u);
  EXPECT_EQ(CORE_PATCH_EDITS[0].replacement.size(), 279u);
  EXPECT_EQ(CORE_PATCH_EDITS[1].find.size(), 27u);
  EXPECT_EQ(CORE_PATCH_EDITS[1].replacement.size(), 63u);
  EXPECT_STREQ(CORE_PATCH_TARGET, "comfy/ldm/sam3d_body/mhr/mhr_rig.py");
}

// The patch applies whole, or not at all and says why: a file half patched
// would hand a CPU tensor back where an Apple GPU one is expected.
TEST(CorePatchTest, FileContentsBeforeAndAfter) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::string error;  // empty: patched (or already so); "{file}" stands for the file
  };
  // These two hold an edit's text a second time after the function. The first occurrence is the
  // one to change, so the expected result is kPatchedRig with the repeated lines as they were.
  const std::string edit1_twice = kRig + "\n    orig_dtype = local.dtype\n    g = local.to(torch.float64).clone()\n";
  const std::string edit2_twice = kRig + "    return g.to(orig_dtype)\n";
  // The first edit could be made here, but the second has no place. The file must come back
  // unchanged, which is the "not at all" half of the rule.
  const std::string without_edit2 = "    orig_dtype = local.dtype\n    g = local.to(torch.float64).clone()\n";
  // What an earlier version left when the second edit found nothing.
  const std::string half_patched =
      "    orig_dtype = local.dtype\n"
      "    src_device = local.device # MOVELTA-MPS-PATCH\n"
      "    if src_device.type == \"mps\":\n"
      "        local = local.detach().to(\"cpu\")\n"
      "        pmi_levels = [(s.to(local.device), t.to(local.device)) for s, t in pmi_levels]\n"
      "    g = local.to(torch.float64).clone()\n";
  const std::string not_the_pinned_text =
      "core patch not applied to {file}: it does not hold the text of ComfyUI 0.34.2 that edit ";
  // The marker does not decide. kRig with the marker added by hand is still patched, and a file
  // with the first edit made is completed when the second one's text is there and refused when it
  // is not. A single space fewer before "g" is enough for a refusal, as the texts must match
  // exactly.
  const Case cases[] = {
      {"patched", kRig, kPatchedRig, ""},
      {"patching twice changes nothing more", kPatchedRig, kPatchedRig, ""},
      {"the first edit made, the second one's text there", half_patched + "    return g.to(orig_dtype)\n",
       half_patched + "    return g.to(orig_dtype).to(src_device)  # MOVELTA-MPS-PATCH\n", ""},
      {"a marker alone is no patch", kRig + "# MOVELTA-MPS-PATCH by hand\n", kPatchedRig + "# MOVELTA-MPS-PATCH by hand\n",
       ""},
      {"first occurrences only", edit1_twice + "    return g.to(orig_dtype)\n",
       kPatchedRig + "\n    orig_dtype = local.dtype\n    g = local.to(torch.float64).clone()\n" +
           "    return g.to(orig_dtype)\n",
       ""},
      {"edit 2 twice", edit2_twice, kPatchedRig + "    return g.to(orig_dtype)\n", ""},
      {"no edit 1 find text", "    return g.to(orig_dtype)\n", "    return g.to(orig_dtype)\n",
       not_the_pinned_text + "1 of 2 changes"},
      {"edit 1 text differs by one space", "    orig_dtype = local.dtype\n   g = local.to(torch.float64).clone()\n",
       "    orig_dtype = local.dtype\n   g = local.to(torch.float64).clone()\n", not_the_pinned_text + "1 of 2 changes"},
      {"no edit 2 find text", without_edit2, without_edit2, not_the_pinned_text + "2 of 2 changes"},
      {"half patched, the second edit's text gone", half_patched, half_patched, not_the_pinned_text + "2 of 2 changes"},
      {"not UTF-8", kRig + "# \xff\xfe\n", kRig + "# \xff\xfe\n",
       "core patch not applied to {file}: it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    // There is no main.py at the top of the workspace, so the repository is its ComfyUI folder.
    const fs::path target = ws / "ComfyUI" / CORE_PATCH_TARGET;
    write_file(target, c.before);
    std::string error = c.error;
    if (auto at = error.find("{file}"); at != std::string::npos) error.replace(at, 6, target.string());

    Status status = apply_core_patches(ws.path());

    if (error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().to_string();
    } else if (status.ok()) {
      ADD_FAILURE() << "patched; expected: " << error;
    } else {
      EXPECT_EQ(status.error().to_string(), error);
    }
    // Compared after failures too, where `after` equals `before`: a refused patch leaves the file
    // byte for byte as it was.
    EXPECT_EQ(read_file(target), c.after);
  }
}

// The pinned core's own file, from its fixture (the lines the patch reads as
// they are there, the others as digests): the patch applies to it whole.
TEST(CorePatchTest, ThePinnedCoreTakesThePatchWhole) {
  const auto lines =
      core_patch_fixture_lines(read_file(fs::path(MOVELTA_SOURCE_DIR) / "tests/backend/fixtures/mhr_rig.py.lines"));
  std::string text;
  // The lines that are digests come along as ordinary text. That is enough, since the patch only
  // looks for its own lines and leaves the others alone.
  for (const auto& line : lines) text += line + "\n";
  // The names the patch's lines use are those of the function it edits.
  EXPECT_THAT(lines, ::testing::Contains("def _global_skel_state_from_local(local, pmi_levels):"));
  TempDir ws;
  const fs::path target = ws / "ComfyUI" / CORE_PATCH_TARGET;
  write_file(target, text);

  Status status = apply_core_patches(ws.path());

  ASSERT_TRUE(status.ok()) << status.error().to_string();
  std::string expected = text;
  // The two changes are written out again and not taken from CORE_PATCH_EDITS, so a slip in those
  // texts shows as a difference here.
  for (auto [from, to] : {std::pair<std::string, std::string>{
                              "    orig_dtype = local.dtype\n    g = local.to(torch.float64).clone()\n",
                              "    orig_dtype = local.dtype\n"
                              "    src_device = local.device # MOVELTA-MPS-PATCH\n"
                              "    if src_device.type == \"mps\":\n"
                              "        local = local.detach().to(\"cpu\")\n"
                              "        pmi_levels = [(s.to(local.device), t.to(local.device)) for s, t in pmi_levels]\n"
                              "    g = local.to(torch.float64).clone()\n"},
                          std::pair<std::string, std::string>{
                              "    return g.to(orig_dtype)\n",
                              "    return g.to(orig_dtype).to(src_device)  # MOVELTA-MPS-PATCH\n"}}) {
    ASSERT_EQ(expected.find(from), expected.rfind(from)) << "once in the file: " << from;
    expected.replace(expected.find(from), from.size(), to);
  }
  EXPECT_EQ(read_file(target), expected);
  // The second call meets a patched file. It must succeed, because an install that is run again
  // may come by here again.
  ASSERT_TRUE(apply_core_patches(ws.path()).ok());
  EXPECT_EQ(read_file(target), expected) << "patching again changes nothing";
}

TEST(CorePatchTest, WorkspaceThatIsItsOwnRepository) {
  TempDir ws;
  // main.py at the top makes the workspace folder itself the repository. The copy under ComfyUI
  // would be the target otherwise, and it must stay as it is.
  write_file(ws / "main.py", "");
  write_file(ws / CORE_PATCH_TARGET, kRig);
  write_file(ws / "ComfyUI" / CORE_PATCH_TARGET, kRig);

  ASSERT_TRUE(apply_core_patches(ws.path()).ok());

  EXPECT_EQ(read_file(ws / CORE_PATCH_TARGET), kPatchedRig);
  EXPECT_EQ(read_file(ws / "ComfyUI" / CORE_PATCH_TARGET), kRig);
}

// A core without the file (one older than SAM 3D Body, such as 0.3.64) is
// not the pinned one: the patch is reported as not applied.
TEST(CorePatchTest, MissingTargetIsReportedAndCreatesNothing) {
  TempDir ws;

  Status status = apply_core_patches(ws.path());

  ASSERT_FALSE(status.ok());
  // The error names the file looked for and the system's reason. The folder must not be created on
  // the way, or an empty ComfyUI would be left behind.
  EXPECT_EQ(status.error().to_string(), "core patch not applied to " + (ws / "ComfyUI" / CORE_PATCH_TARGET).string() +
                                            ": " + os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(ws / "ComfyUI"));
}

TEST(CorePatchTest, WriteFailureKeepsTheOriginal) {
  TempDir ws;
  const fs::path target = ws / "ComfyUI" / CORE_PATCH_TARGET;
  write_file(target, kRig);

  // A file size limit below the patched size makes the write fail.
  std::optional<Status> status;
  {
    // The edits add (279 - 68) + (63 - 27) = 247 bytes, so a limit of 10 above the old size lets
    // the old text fit but not the new one. The limit ends with the block, before the checks.
    FileSizeLimit limit(kRig.size() + 10);
    status.emplace(apply_core_patches(ws.path()));
  }

  ASSERT_FALSE(status->ok());
  EXPECT_EQ(status->error().kind(), BackendError::Kind::Other);
  EXPECT_EQ(status->error().to_string(), "writing core patch " + target.string() + ": " + os_error_text(EFBIG));
  // The old text is still whole, so the new one cannot have been written over it in place; the
  // target changes only once the new content is complete.
  EXPECT_EQ(read_file(target), kRig);
  // One entry in the folder is the target itself: the failed attempt left no temporary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace movelta
