// The model manifest, the choice of files to download, and the download loop
// against the comfy-cli double.
#include "backend/provisioning/manifest.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace movelta::testing;

TEST(ManifestTest, RowsInOrder) {
  struct Row {
    Engine engine;
    std::string relative_path;
    std::string filename;
    std::string url_path;
  };
  const Row rows[] = {
      {Engine::Gvhmr, "models/checkpoints", "sam3.1_multiplex_fp16.safetensors",
       "/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors"},
      {Engine::Sam3dBody, "models/checkpoints", "sam3.1_multiplex_fp16.safetensors",
       "/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors"},
      {Engine::Sam3dBody, "models/detection", "sam_3d_body_dinov3_bf16.safetensors",
       "/Comfy-Org/sam-3d-body/resolve/main/detection/sam_3d_body_dinov3_bf16.safetensors"},
      // Where GVHMR's loader looks for its checkpoints, and where it would
      // fetch them from itself inside the first job.
      {Engine::Gvhmr, "models/motion_capture", "gvhmr.safetensors",
       "/apozz/motion-capture-safetensors/resolve/main/gvhmr.safetensors"},
      {Engine::Gvhmr, "models/motion_capture", "vitpose.safetensors",
       "/apozz/motion-capture-safetensors/resolve/main/vitpose.safetensors"},
      {Engine::Gvhmr, "models/motion_capture", "hmr2.safetensors",
       "/apozz/motion-capture-safetensors/resolve/main/hmr2.safetensors"},
  };
  ASSERT_EQ(MODEL_ASSETS.size(), std::size(rows));
  for (size_t i = 0; i < MODEL_ASSETS.size(); ++i) {
    const ModelAsset& a = MODEL_ASSETS[i];
    const Row& r = rows[i];
    EXPECT_EQ(a.engine, r.engine) << i;
    EXPECT_EQ(a.relative_path, r.relative_path) << i;
    EXPECT_EQ(a.filename, r.filename) << i;
    // The host is a setting: an HTTPS origin with nothing after it.
    ASSERT_GT(a.url.size(), r.url_path.size()) << i;
    const std::string host = a.url.substr(0, a.url.size() - r.url_path.size());
    EXPECT_EQ(a.url.substr(host.size()), r.url_path) << i;
    EXPECT_EQ(host.rfind("https://", 0), 0u) << a.url;
    EXPECT_EQ(host.find('/', 8), std::string::npos) << a.url;
    EXPECT_EQ(a.url.substr(a.url.rfind('/') + 1), a.filename) << "the file name is the URL's last segment";
  }
}

TEST(ManifestTest, MissingFilesEachNamedOnce) {
  TempDir tmp;
  const fs::path sam3 = "models/checkpoints/sam3.1_multiplex_fp16.safetensors";
  const fs::path body = "models/detection/sam_3d_body_dinov3_bf16.safetensors";
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo)> setup;
    std::vector<size_t> rows;
  };
  const Case cases[] = {
      {"empty repository", [](const fs::path&) {}, {0, 2, 3, 4, 5}},
      {"only GVHMR's checkpoints missing",
       [&](const fs::path& r) {
         write_file(r / sam3, "w");
         write_file(r / body, "w");
         write_file(r / "models/motion_capture/vitpose.safetensors", "w");
       },
       {3, 5}},
      {"only the body weights present", [&](const fs::path& r) { write_file(r / body, "w"); }, {0}},
      {"only the sam3 checkpoint present", [&](const fs::path& r) { write_file(r / sam3, ""); }, {2}},
      {"both present",
       [&](const fs::path& r) {
         write_file(r / sam3, "w");
         write_file(r / body, "w");
       },
       {}},
      {"a directory is no file",
       [&](const fs::path& r) {
         fs::create_directories(r / sam3);
         write_file(r / body, "w");
       },
       {0}},
      {"a link to a file is present",
       [&](const fs::path& r) {
         write_file(r / "elsewhere", "w");
         fs::create_directories((r / sam3).parent_path());
         fs::create_symlink(r / "elsewhere", r / sam3);
       },
       {2}},
      {"a dangling link is missing",
       [&](const fs::path& r) {
         fs::create_directories((r / sam3).parent_path());
         fs::create_symlink(r / "nowhere", r / sam3);
         write_file(r / body, "w");
       },
       {0}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path repo = tmp / std::to_string(i++);
    fs::create_directories(repo);
    if (c.name != "empty repository" && c.name != "only GVHMR's checkpoints missing") {
      for (size_t row = 3; row < MODEL_ASSETS.size(); ++row) write_file(MODEL_ASSETS[row].destination(repo), "w");
    }
    c.setup(repo);
    std::vector<ModelAsset> expected;
    for (size_t row : c.rows) expected.push_back(MODEL_ASSETS[row]);
    EXPECT_EQ(missing_model_assets(repo), expected) << c.name;
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : config_(AppConfig::for_data_dir(tmp_ / "data")) {
    config_.comfy_cli = FakeTools::tool("comfy");
    // A workspace whose repository is the "ComfyUI" folder.
    write_file(repo() / "main.py", "");
  }

  Status download() {
    return download_missing_models(config_, ComfyCli::from_config(config_),
                                   [this](const BootstrapProgress& p) { reports_.push_back(p); });
  }
  fs::path repo() const { return config_.comfy_workspace / "ComfyUI"; }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : reports_) {
      EXPECT_EQ(p.step, BootstrapStep::Models);
      EXPECT_EQ(p.fraction, 0.75f);
      out.push_back(p.message);
    }
    return out;
  }
  // The arguments after the common comfy-cli prefix.
  std::vector<std::vector<std::string>> comfy_commands() const {
    std::vector<std::vector<std::string>> out;
    for (auto argv : fakes_.argvs("comfy")) {
      EXPECT_GE(argv.size(), 6u);
      EXPECT_EQ(argv[5], config_.comfy_workspace.string());
      out.emplace_back(argv.begin() + 6, argv.end());
    }
    return out;
  }

  TempDir tmp_;
  FakeTools fakes_;
  AppConfig config_;
  std::vector<BootstrapProgress> reports_;
};

TEST_F(DownloadTest, EmptyRepositoryGetsEveryFile) {
  ASSERT_TRUE(download().ok());

  EXPECT_THAT(messages(), ElementsAre("downloading sam3.1_multiplex_fp16.safetensors (1/5)",
                                      "downloading sam_3d_body_dinov3_bf16.safetensors (2/5)",
                                      "downloading gvhmr.safetensors (3/5)", "downloading vitpose.safetensors (4/5)",
                                      "downloading hmr2.safetensors (5/5)"));
  // The file name is always given (comfy-cli asks for one otherwise): a
  // temporary one, which the file loses once it is whole.
  std::vector<std::vector<std::string>> expected;
  for (size_t row : {0, 2, 3, 4, 5}) {
    const ModelAsset& a = MODEL_ASSETS[row];
    expected.push_back({"model", "download", "--url", a.url, "--relative-path", a.relative_path, "--filename",
                        "." + a.filename + ".partial"});
  }
  EXPECT_EQ(comfy_commands(), expected);
  for (const auto& a : MODEL_ASSETS) EXPECT_TRUE(regular_file_exists(a.destination(repo()))) << a.filename;
}

TEST_F(DownloadTest, OnlyTheMissingFileIsDownloaded) {
  write_file(repo() / "models/detection/sam_3d_body_dinov3_bf16.safetensors", "w");
  for (size_t row = 3; row < MODEL_ASSETS.size(); ++row) write_file(MODEL_ASSETS[row].destination(repo()), "w");

  ASSERT_TRUE(download().ok());

  EXPECT_THAT(messages(), ElementsAre("downloading sam3.1_multiplex_fp16.safetensors (1/1)"));
  EXPECT_EQ(comfy_commands().size(), 1u);
}

TEST_F(DownloadTest, NothingMissingMeansNoReportAndNoProcess) {
  for (const auto& a : MODEL_ASSETS) write_file(a.destination(repo()), "w");

  ASSERT_TRUE(download().ok());

  EXPECT_THAT(reports_, IsEmpty());
  EXPECT_THAT(fakes_.calls(), IsEmpty());
}

TEST_F(DownloadTest, ADownloadCutShortNeverCountsAsAModel) {
  for (const auto& a : MODEL_ASSETS) write_file(a.destination(repo()), "w");
  const fs::path dest = repo() / "models/motion_capture/hmr2.safetensors";
  const fs::path partial = repo() / "models/motion_capture/.hmr2.safetensors.partial";
  fs::remove(dest);
  // Killed half way: only the temporary file is there, and it is not the model.
  fakes_.script("comfy", {{"model", {{"content", "half a mod"}, {"signal", 9}}}});
  ASSERT_FALSE(download().ok());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(missing_model_assets(repo()).size(), 1u);
  // Power gone half way: a leftover from an earlier attempt is removed and the download done again,
  // with what comfy-cli itself had streamed into its part (a token of 8 letters, digits or _).
  write_file(partial, "half a mod");
  const fs::path part = repo() / "models/motion_capture/.hmr2.safetensors.partial.k3_x9qa1.part";
  const fs::path not_a_part = repo() / "models/motion_capture/.hmr2.safetensors.partial.mine.part";
  write_file(part, "half a mo");
  write_file(not_a_part, "the user's");
  fakes_.script("comfy", {{"model", {{"content", "the whole model"}}}});
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(read_file(dest), "the whole model");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(part)) << "comfy-cli's part of the killed download stayed for good";
  EXPECT_TRUE(fs::exists(not_a_part)) << "a file of another shape is left alone";
  // A failed download leaves nothing behind.
  fs::remove(dest);
  fakes_.script("comfy", {{"model", {{"ok", false}, {"content", "x"}}}});
  ASSERT_FALSE(download().ok());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, FirstFailureEndsTheLoop) {
  fakes_.script("comfy", {{"model", {{"exit", 1}, {"stderr", {"HTTP 404"}}}}});

  Status status = download();

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "comfy-cli command failed: comfy model download\nstderr: HTTP 404");
  EXPECT_THAT(messages(), ElementsAre("downloading sam3.1_multiplex_fp16.safetensors (1/5)"));
  EXPECT_EQ(comfy_commands().size(), 1u);
}

}  // namespace
}  // namespace movelta
