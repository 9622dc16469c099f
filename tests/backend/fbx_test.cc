// FBX export. The conversions run the real Blender (a few seconds each) and
// are checked by reading the FBX back in a second Blender beside the GLB it
// came from (fbx_readback.py); where Blender is not installed they are
// skipped. Finding Blender and reading what it prints are checked with
// stand-ins given through MOVELTA_BLENDER.
#include "backend/export/fbx.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/core/process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::Json;
using testing::ScopedEnv;
using testing::TempDir;

// Joints and vertices of the FBX must lie where the GLB puts them.
constexpr double kToleranceMetres = 0.001;

#ifdef MOVELTA_TEST_MODELS_DIR
constexpr const char* kModelsDir = MOVELTA_TEST_MODELS_DIR;
#else
constexpr const char* kModelsDir = nullptr;
#endif

// Skips the calling test unless Blender and the test bodies are here.
#define REQUIRE_BLENDER_AND_MODELS()                                                                      \
  do {                                                                                                    \
    if (!find_blender()) GTEST_SKIP() << "Blender is not installed (run-tests installs it: TEST_PACKAGES)"; \
    if (!kModelsDir) GTEST_SKIP() << "the test bodies were not made: node was not found at configuration"; \
  } while (0)

fs::path model(const std::string& name) { return fs::path(kModelsDir) / name; }

void write_executable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether no process (or, for -pgid, no process group) has this id.
bool gone(pid_t id) { return ::kill(id, 0) == -1 && errno == ESRCH; }

struct Conversion {
  Status status;
  std::vector<ExportProgress> progress;
};

Conversion convert(const fs::path& glb, const fs::path& out) {
  Conversion run;
  ExportCancel cancel;
  run.status = write_fbx(glb, out, [&](const ExportProgress& p) { run.progress.push_back(p); }, cancel);
  return run;
}

// What fbx_readback.py reports for a GLB and the FBX made from it.
Json read_back(const fs::path& glb, const fs::path& fbx) {
  fs::path script = fs::path(MOVELTA_SOURCE_DIR) / "tests/backend/fbx_readback.py";
  Command cmd(find_blender()->string(), {"-b", "--factory-startup", "--python-exit-code", "1", "--python",
                                         script.string(), "--", glb.string(), fbx.string()});
  auto out = run_capture(cmd);
  if (!out) ADD_FAILURE() << out.error().to_string();
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "the read-back failed:\n" << (out ? out->err : "");
    return Json::object();
  }
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("READBACK ")) return Json::parse(line.substr(9));
  }
  ADD_FAILURE() << "the read-back printed no result:\n" << out->out;
  return Json::object();
}

double distance(const Json& a, const Json& b) {
  double x = a[0].get<double>() - b[0].get<double>();
  double y = a[1].get<double>() - b[1].get<double>();
  double z = a[2].get<double>() - b[2].get<double>();
  return std::sqrt(x * x + y * y + z * z);
}

// A copy of a GLB whose clip plays `factor` times as long: every sample time
// scaled, the samples themselves unchanged.
void write_retimed(const fs::path& from, const fs::path& to, double factor) {
  std::string glb = read_text(from);
  std::uint32_t json_length;
  std::memcpy(&json_length, glb.data() + 12, 4);
  Json gltf = Json::parse(glb.substr(20, json_length));
  char* bin = glb.data() + 20 + json_length + 8;  // after the BIN chunk's length and type
  std::set<int> inputs;
  for (const Json& animation : gltf["animations"]) {
    for (const Json& sampler : animation["samplers"]) inputs.insert(sampler["input"].get<int>());
  }
  for (int input : inputs) {
    Json& times = gltf["accessors"][input];
    const Json& view = gltf["bufferViews"][times["bufferView"].get<int>()];
    char* at = bin + view.value("byteOffset", 0) + times.value("byteOffset", 0);
    float first = 0, last = 0;
    for (int i = 0; i < times["count"].get<int>(); ++i) {
      float t;
      std::memcpy(&t, at + 4 * i, 4);
      t = static_cast<float>(t * factor);
      std::memcpy(at + 4 * i, &t, 4);
      first = i == 0 ? t : std::min(first, t);
      last = i == 0 ? t : std::max(last, t);
    }
    times["min"] = {first};
    times["max"] = {last};
  }
  std::string text = gltf.dump();
  text.append((4 - text.size() % 4) % 4, ' ');
  std::string rest = glb.substr(20 + json_length);
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::ofstream(to, std::ios::binary) << "glTF" << u32(2) << u32(20 + text.size() + rest.size())
                                      << u32(text.size()) << "JSON" << text << rest;
}

struct BodyCase {
  const char* name;
  const char* file;
  double retime;       // the clip's times scaled by this
  int samples;         // of the clip; 0 without one
  double fps;          // of the clip
  std::size_t joints;  // 0 without a skeleton
  int skinned_meshes;
  const char* take = "walk";  // part of the take's name
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class FbxReadBack : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FbxReadBack, MatchesTheGlbJointByJointAndVertexByVertex) {
  REQUIRE_BLENDER_AND_MODELS();
  const BodyCase& c = GetParam();
  TempDir dir;
  fs::path glb_file = model(c.file);
  if (c.retime != 1.0) {
    glb_file = dir / c.file;
    write_retimed(model(c.file), glb_file, c.retime);
  }
  fs::path fbx = dir / "body.fbx";
  Conversion run = convert(glb_file, fbx);
  ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();

  Json r = read_back(glb_file, fbx);
  ASSERT_TRUE(r.contains("glb") && r.contains("fbx"));
  const Json& glb = r["glb"];
  const Json& out = r["fbx"];

  // The fixture is what the case says, so that the comparisons below are not empty.
  EXPECT_EQ(glb["samples"], c.samples);
  EXPECT_EQ(glb["poses"][0]["joints"].size(), c.joints);
  EXPECT_GT(glb["vertex_count"].get<int>(), 0);

  EXPECT_EQ(out["vertex_count"], glb["vertex_count"]);
  EXPECT_EQ(out["armatures"], glb["armatures"]);
  EXPECT_EQ(out["skinned_meshes"], c.skinned_meshes);
  // The clip's samples one for one, at its rate, in one take named after it;
  // no take without a clip.
  EXPECT_EQ(out["samples"], c.samples);
  ASSERT_EQ(out["actions"].size(), c.samples ? 1u : 0u) << out["actions"];
  if (c.samples) {
    EXPECT_NEAR(out["fps"].get<double>(), c.fps, 1e-4);
    EXPECT_NEAR(out["seconds"].get<double>(), glb["seconds"].get<double>(), 1e-4);
    EXPECT_NE(out["actions"][0].get<std::string>().find(c.take), std::string::npos) << out["actions"];
  }

  ASSERT_EQ(out["poses"].size(), glb["poses"].size());
  for (std::size_t i = 0; i < glb["poses"].size(); ++i) {
    const Json& want = glb["poses"][i];
    const Json& got = out["poses"][i];
    double time = want["time"];
    ASSERT_EQ(got["joints"].size(), want["joints"].size()) << "at " << time << " s";
    for (const auto& [name, head] : want["joints"].items()) {
      ASSERT_TRUE(got["joints"].contains(name)) << name;
      EXPECT_LT(distance(got["joints"][name], head), kToleranceMetres) << name << " at " << time << " s";
    }
    ASSERT_EQ(got["vertices"].size(), want["vertices"].size());
    double worst = 0;
    for (std::size_t v = 0; v < want["vertices"].size(); ++v) {
      worst = std::max(worst, distance(got["vertices"][v], want["vertices"][v]));
    }
    EXPECT_LT(worst, kToleranceMetres) << "the farthest vertex at " << time << " s";
  }

  // Maya's Y-up axis system in centimetres: what Unity, Unreal and Mixamo
  // read upright and at size.
  EXPECT_EQ(out["settings"],
            Json({{"UpAxis", 1}, {"UpAxisSign", 1}, {"FrontAxis", 2}, {"FrontAxisSign", 1},
                  {"CoordAxis", 0}, {"CoordAxisSign", 1}, {"UnitScaleFactor", 1.0}}));

  std::vector<std::string> messages;
  for (const auto& p : run.progress) messages.push_back(p.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"starting Blender", "importing the model", "exporting FBX", "done"}));
  for (std::size_t i = 1; i < run.progress.size(); ++i) {
    EXPECT_GT(run.progress[i].fraction, run.progress[i - 1].fraction) << run.progress[i].message;
  }
  EXPECT_EQ(run.progress.back().fraction, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, FbxReadBack,
    ::testing::Values(BodyCase{"walk", "walk.glb", 1.0, 300, 30.0, 24, 1},
                      // NTSC video's rate: Blender has it as 30 / 1.001
                      BodyCase{"walkAt29_97", "walk.glb", 1.001, 300, 30 / 1.001, 24, 1},
                      BodyCase{"restPose", "rest_pose.glb", 1.0, 0, 0, 24, 1},
                      BodyCase{"meshesWithoutSkin", "static.glb", 1.0, 0, 0, 0, 0},
                      // Shaped like GVHMR's real result: its SMPL body.
                      BodyCase{"gvhmrShaped", "smpl_walk.glb", 1.0, 300, 30.0, 22, 1, "SMPLAnimation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteFbx, ANonGlbFileFailsWithBlendersCauseAndLeavesNoFile) {
  REQUIRE_BLENDER_AND_MODELS();
  TempDir dir;
  fs::path glb = dir / "notes.glb";
  std::ofstream(glb) << "these are notes, not a model\n";
  fs::path fbx = dir / "body.fbx";
  std::ofstream(fbx) << "an older export";
  Conversion run = convert(glb, fbx);
  ASSERT_FALSE(run.status.ok());
  std::string message = run.status.error().to_string();
  EXPECT_TRUE(message.starts_with("Blender could not convert notes.glb to FBX (exit status: 1):\n")) << message;
  // The cause is the script's own error, as Blender printed it.
  EXPECT_NE(message.find("not a GLB file (no glTF header)"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(fbx));
}

TEST(WriteFbx, CancelEndsBlendersProcessGroupMidConversion) {
  REQUIRE_BLENDER_AND_MODELS();
  TempDir dir;
  // Blender through a wrapper that tells its pid (exec keeps it).
  fs::path pid_file = dir / "blender.pid";
  write_executable(dir / "blender",
                   "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec '" + find_blender()->string() + "' \"$@\"\n");
  ScopedEnv blender("MOVELTA_BLENDER", (dir / "blender").string());
  fs::path fbx = dir / "body.fbx";

  // The cancel comes from another thread, as from the window, once Blender
  // reports that it is at work; the conversion waits for it, so that it is
  // seen before Blender could finish.
  ExportCancel cancel;
  std::mutex m;
  std::condition_variable cv;
  bool working = false;
  std::thread canceller([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return working; });
    cancel.requested = true;
    cv.notify_all();
  });
  std::vector<std::string> messages;
  Status status = write_fbx(model("walk.glb"), fbx,
                            [&](const ExportProgress& p) {
                              messages.push_back(p.message);
                              if (p.fraction == 0.0) return;  // written before Blender starts
                              std::unique_lock lock(m);
                              working = true;
                              cv.notify_all();
                              cv.wait(lock, [&] { return cancel.requested.load(); });
                            },
                            cancel);
  canceller.join();

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), kExportCancelled);
  EXPECT_EQ(messages.size(), 2u) << "progress after the cancel: " << messages.back();
  EXPECT_FALSE(fs::exists(fbx));
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t pid = std::stoi(read_text(pid_file));
  EXPECT_TRUE(gone(pid)) << "Blender (pid " << pid << ") is still there";
  EXPECT_TRUE(gone(-pid)) << "Blender's process group " << pid << " is still there";
}

TEST(WriteFbx, WithoutBlenderFailsAtOnceSayingHowToGetIt) {
  TempDir dir;
  ScopedEnv blender("MOVELTA_BLENDER", std::nullopt);
  ScopedEnv path("PATH", dir.path().string());
  fs::path fbx = dir / "body.fbx";
  Conversion run = convert(dir / "body.glb", fbx);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().to_string(), kFbxNeedsBlender);
  EXPECT_TRUE(run.progress.empty());
  EXPECT_FALSE(fs::exists(fbx));
}

// Stand-ins for Blender (shell scripts given through MOVELTA_BLENDER): what
// write_fbx makes of what a Blender prints and leaves behind.
struct StandInCase {
  const char* name;
  const char* script;  // $8 is the GLB, $9 the FBX (after -b ... --python SCRIPT --)
  const char* error;   // the expected error ({fbx}: the FBX's path); empty for success
  std::vector<std::pair<double, std::string>> progress;
};

void PrintTo(const StandInCase& c, std::ostream* os) { *os << c.name; }

class WriteFbxStandIn : public ::testing::TestWithParam<StandInCase> {};

TEST_P(WriteFbxStandIn, TurnsWhatBlenderPrintsIntoProgressOrAnError) {
  const StandInCase& c = GetParam();
  TempDir dir;
  write_executable(dir / "blender", std::string("#!/bin/sh\n") + c.script);
  ScopedEnv blender("MOVELTA_BLENDER", (dir / "blender").string());
  fs::path fbx = dir / "body.fbx";
  Conversion run = convert(dir / "body.glb", fbx);
  if (*c.error) {
    ASSERT_FALSE(run.status.ok());
    std::string expected = c.error;
    if (auto at = expected.find("{fbx}"); at != std::string::npos) expected.replace(at, 5, fbx.string());
    EXPECT_EQ(run.status.error().to_string(), expected);
    EXPECT_FALSE(fs::exists(fbx));
  } else {
    ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
  }
  std::vector<std::pair<double, std::string>> got;
  for (const auto& p : run.progress) got.emplace_back(p.fraction, p.message);
  EXPECT_EQ(got, c.progress);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFbxStandIn,
    ::testing::Values(
        StandInCase{"ProgressLinesBetweenOtherOutput",
                    "echo 'Blender 3.4.1'\n"
                    "echo 'MOVELTA_PROGRESS 0.10 importing the model'\n"
                    "echo 'a warning' >&2\n"
                    "printf 'MOVELTA_PROGRESS 0.5 exporting FBX\\r\\n'\n"
                    "echo 'MOVELTA_PROGRESS not-a-number'\n"
                    "printf 'FBX' > \"$9\"\n",
                    "",
                    {{0.0, "starting Blender"}, {0.1, "importing the model"}, {0.5, "exporting FBX"}, {1.0, "done"}}},
        StandInCase{"AFailureKeepsTheLastTwentyLines",
                    "for i in $(seq 1 30); do echo \"line $i\" >&2; done\n"
                    "printf 'partial' > \"$9\"\n"
                    "exit 1\n",
                    "Blender could not convert body.glb to FBX (exit status: 1):\n"
                    "line 11\nline 12\nline 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20\n"
                    "line 21\nline 22\nline 23\nline 24\nline 25\nline 26\nline 27\nline 28\nline 29\nline 30",
                    {{0.0, "starting Blender"}}},
        StandInCase{"ASignalIsAFailure", "echo 'Segmentation fault' >&2\nkill -SEGV $$\n",
                    "Blender could not convert body.glb to FBX (signal: 11 (SIGSEGV)):\nSegmentation fault",
                    {{0.0, "starting Blender"}}},
        StandInCase{"SuccessWithoutAFileIsAFailure", "echo 'Blender quit'\n",
                    "Blender ended without writing the FBX file {fbx}:\nBlender quit",
                    {{0.0, "starting Blender"}}},
        StandInCase{"SuccessWithAnEmptyFileIsAFailure", ": > \"$9\"\necho 'Blender quit'\n",
                    "Blender ended without writing the FBX file {fbx}:\nBlender quit",
                    {{0.0, "starting Blender"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteFbx, ReadsBlendersProgressTheSameInALocaleWithADecimalComma) {
  testing::DecimalCommaLocale locale;
  if (!locale.available()) GTEST_SKIP() << testing::DecimalCommaLocale::kMissing;
  TempDir dir;
  write_executable(dir / "blender", "#!/bin/sh\necho 'MOVELTA_PROGRESS 0.25 importing the model'\nprintf 'FBX' > \"$9\"\n");
  ScopedEnv blender("MOVELTA_BLENDER", (dir / "blender").string());
  Conversion run = convert(dir / "body.glb", dir / "body.fbx");
  ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
  ASSERT_GE(run.progress.size(), 2u);
  EXPECT_EQ(run.progress[1].fraction, 0.25);
  EXPECT_EQ(run.progress[1].message, "importing the model");
}

struct FindCase {
  const char* name;
  const char* env;           // what MOVELTA_BLENDER names: "program", "missing" (no file), "" (unset)
  const char* settings;      // what the settings name: "program", "file" (not executable), "" (nothing)
  bool on_path;              // `blender` is in a PATH folder
  const char* expected;      // "env", "settings", "path" or "none"
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindBlender : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindBlender, PrefersMoveltaBlenderThenTheSettingsThenPath) {
  const FindCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir / "own");
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "chosen");
  if (std::string(c.env) == "program") write_executable(dir / "own/Blender", "#!/bin/sh\n");
  if (c.on_path) write_executable(dir / "bin/blender", "#!/bin/sh\n");
  std::optional<fs::path> configured;
  if (std::string(c.settings) == "program") write_executable(dir / "chosen/blender-4.2", "#!/bin/sh\n");
  if (std::string(c.settings) == "file") std::ofstream(dir / "chosen/blender-4.2") << "not a program\n";
  if (*c.settings) configured = dir / "chosen/blender-4.2";
  ScopedEnv env("MOVELTA_BLENDER", *c.env ? std::optional<std::string>((dir / "own/Blender").string()) : std::nullopt);
  ScopedEnv path("PATH", (dir / "empty").string() + ":" + (dir / "bin").string());
  std::optional<fs::path> found = find_blender(configured);
  // require_blender finds the same program, or says why there is none.
  auto required = require_blender(configured);
  EXPECT_EQ(required.ok() ? std::optional<fs::path>(*required) : std::nullopt, found);
  if (!found) {
    EXPECT_EQ(required.error().to_string(),
              std::string(c.env) == "missing"
                  ? "MOVELTA_BLENDER: `" + (dir / "own/Blender").string() + "` is no program: name Blender's executable file"
                  : std::string(kFbxNeedsBlender));
  }
  std::string expected = c.expected;
  if (expected == "env") {
    EXPECT_EQ(found, dir / "own/Blender");
  } else if (expected == "settings") {
    EXPECT_EQ(found, dir / "chosen/blender-4.2");
  } else if (expected == "path") {
    EXPECT_EQ(found, dir / "bin/blender");
  } else {
    EXPECT_EQ(found, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, FindBlender,
    ::testing::Values(FindCase{"BothSetTheVariableWins", "program", "", true, "env"},
                      FindCase{"OnlyTheVariable", "program", "", false, "env"},
                      // A slip in the variable is said, not passed over for another Blender.
                      FindCase{"AMissingProgramInTheVariableFindsNone", "missing", "", true, "none"},
                      FindCase{"AMissingProgramInTheVariableHidesTheSettings", "missing", "program", true, "none"},
                      FindCase{"Neither", "", "", false, "none"},
                      FindCase{"TheVariableWinsOverTheSettings", "program", "program", true, "env"},
                      FindCase{"TheSettingsWinOverPath", "", "program", true, "settings"},
                      FindCase{"OnlyTheSettings", "", "program", false, "settings"},
                      FindCase{"AFileThatIsNoProgramInTheSettingsFallsBackToPath", "", "file", true, "path"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movelta
