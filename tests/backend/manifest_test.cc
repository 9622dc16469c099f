// The model manifest, the choice of files to download, and the download loop
// against the comfy-cli double.
#include "backend/provisioning/manifest.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/provisioning/download_progress.h"
#include "tests/support/install_reports.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace movelta::testing;

// The order matters beyond this test: the tests below pick files by their index in `MODEL_ASSETS`,
// and the downloads run in that order. Rows 0 and 1 are the same file, listed once for each
// engine.
TEST(ManifestTest, RowsInOrder) {
  struct Row {
    Engine engine;
    std::string relative_path;
    std::string filename;
    // The URL without its origin, which is checked apart, below.
    std::string url_path;
    std::uint64_t size;
  };
  const Row rows[] = {
      {Engine::Gvhmr, "models/checkpoints", "sam3.1_multiplex_fp16.safetensors",
       "/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors", 1'745'546'848},
      {Engine::Sam3dBody, "models/checkpoints", "sam3.1_multiplex_fp16.safetensors",
       "/Comfy-Org/sam3.1/resolve/main/checkpoints/sam3.1_multiplex_fp16.safetensors", 1'745'546'848},
      {Engine::Sam3dBody, "models/detection", "sam_3d_body_dinov3_bf16.safetensors",
       "/Comfy-Org/sam-3d-body/resolve/main/detection/sam_3d_body_dinov3_bf16.safetensors", 2'830'737'652},
      // Where GVHMR's loader looks for its checkpoints, and where it would
      // fetch them from itself inside the first job.
      {Engine::Gvhmr, "models/motion_capture", "gvhmr.safetensors",
       "/apozz/motion-capture-safetensors/resolve/main/gvhmr.safetensors", 163'436'944},
      {Engine::Gvhmr, "models/motion_capture", "vitpose.safetensors",
       "/apozz/motion-capture-safetensors/resolve/main/vitpose.safetensors", 2'548'881'980},
      {Engine::Gvhmr, "models/motion_capture", "hmr2.safetensors",
       "/apozz/motion-capture-safetensors/resolve/main/hmr2.safetensors", 2'709'332'301},
  };
  // Fatal, because the loop indexes `rows` by the size of `MODEL_ASSETS`.
  ASSERT_EQ(MODEL_ASSETS.size(), std::size(rows));
  for (size_t i = 0; i < MODEL_ASSETS.size(); ++i) {
    const ModelAsset& a = MODEL_ASSETS[i];
    const Row& r = rows[i];
    EXPECT_EQ(a.engine, r.engine) << i;
    EXPECT_EQ(a.relative_path, r.relative_path) << i;
    EXPECT_EQ(a.filename, r.filename) << i;
    EXPECT_EQ(a.size, r.size) << i;
    // The host is a setting: an HTTPS origin with nothing after it.
    ASSERT_GT(a.url.size(), r.url_path.size()) << i;
    // What is left once the known path is cut off the end. The assertion above keeps this unsigned
    // subtraction from wrapping round when a URL is shorter than its path.
    const std::string host = a.url.substr(0, a.url.size() - r.url_path.size());
    EXPECT_EQ(a.url.substr(host.size()), r.url_path) << i;
    EXPECT_EQ(host.rfind("https://", 0), 0u) << a.url;
    EXPECT_EQ(host.find('/', 8), std::string::npos) << a.url;
    EXPECT_EQ(a.url.substr(a.url.rfind('/') + 1), a.filename) << "the file name is the URL's last segment";
  }
}

// Two engines share the sam3 checkpoint, yet it must be returned once: row 0 stands for it, and
// row 1 is in none of the expected lists.
TEST(ManifestTest, MissingFilesEachNamedOnce) {
  TempDir tmp;
  const fs::path sam3 = "models/checkpoints/sam3.1_multiplex_fp16.safetensors";
  const fs::path body = "models/detection/sam_3d_body_dinov3_bf16.safetensors";
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo)> setup;
    // Indexes into `MODEL_ASSETS` of the files expected to be missing, in the order they are
    // returned. Presence is judged by the file being there, not by its size: the sam3 checkpoint
    // written empty below still counts.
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
         // Something does exist at the path, so a plain test for existence would wrongly take the
         // model as present.
         fs::create_directories(r / sam3);
         write_file(r / body, "w");
       },
       {0}},
      {"a link to a file is present",
       [&](const fs::path& r) {
         write_file(r / "elsewhere", "w");
         // Making a symlink does not make the folders above it.
         fs::create_directories((r / sam3).parent_path());
         fs::create_symlink(r / "elsewhere", r / sam3);
       },
       {2}},
      {"a dangling link is missing",
       [&](const fs::path& r) {
         fs::create_directories((r / sam3).parent_path());
         // The target is never made. The link itself exists, but following it leads to no file.
         fs::create_symlink(r / "nowhere", r / sam3);
         write_file(r / body, "w");
       },
       {0}},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A folder for each case, so that no file of an earlier case counts in a later one.
    const fs::path repo = tmp / std::to_string(i++);
    fs::create_directories(repo);
    // Rows 3 to 5 are filled in beforehand for the cases about the first two files, which then
    // need to name only rows 0 and 2. The two cases excepted here are those that expect some of
    // rows 3 to 5 to be missing.
    if (c.name != "empty repository" && c.name != "only GVHMR's checkpoints missing") {
      for (size_t row = 3; row < MODEL_ASSETS.size(); ++row) write_file(MODEL_ASSETS[row].destination(repo), "w");
    }
    c.setup(repo);
    std::vector<ModelAsset> expected;
    for (size_t row : c.rows) expected.push_back(MODEL_ASSETS[row]);
    EXPECT_EQ(missing_model_assets(repo), expected) << c.name;
  }
}

// The models step covers the last quarter of the whole bar: 2000 of 8000 bytes is a quarter of the
// step, 0.75 + 0.25 × 0.25 = 0.8125. A total of zero gives 1 rather than a division by zero.
TEST(ManifestTest, ModelsFractionRunsFromTheStepsStartToTheEnd) {
  struct Case {
    std::uint64_t done, total;
    float fraction;
  };
  const Case cases[] = {
      {0, 8000, 0.75f}, {2000, 8000, 0.8125f}, {4000, 8000, 0.875f}, {8000, 8000, 1.0f},
      // Never past the end, whatever the figures.
      {9000, 8000, 1.0f},
      // Nothing to download is nothing left to do.
      {0, 0, 1.0f},
  };
  // Compared exactly, which works because each expected fraction is a sum of a few powers of two
  // and so has an exact float form.
  for (const auto& c : cases) EXPECT_EQ(models_fraction(c.done, c.total), c.fraction) << c.done << "/" << c.total;
}

// Runs the real download code against the comfy-cli double in a temporary data folder. Each report
// goes through `recorder` into `reports_`, and the double keeps the command lines it was started
// with, so a test can check what was told to the user, what was run and what lies on disk.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : config_(AppConfig::for_data_dir(tmp_ / "data")) {
    config_.comfy_cli = FakeTools::tool("comfy");
    // A workspace whose repository is the "ComfyUI" folder.
    write_file(repo() / "main.py", "");
  }

  using Watch = std::function<void(const BootstrapProgress&)>;
  // Downloads the missing files, each report also passed to `also`.
  Status download(const Watch& also = {}) {
    // The whole path: the missing files are worked out from the manifest and the repository, then
    // downloaded.
    return download_missing_models(config_, ComfyCli::from_config(config_), recorder(also));
  }
  // Downloads these files.
  Status download(const std::vector<ModelAsset>& files) {
    // Skips the manifest, so that a test can use small files with listed sizes of its own
    // choosing.
    return download_models(ComfyCli::from_config(config_), repo(), files, recorder({}));
  }
  BootstrapCallback recorder(const Watch& also) {
    // `also` is captured by copy, since the callback outlives this call. The report is stored
    // before `also` sees it, and an empty `also` is skipped because calling an empty
    // `std::function` throws.
    return [this, also](const BootstrapProgress& p) {
      reports_.push_back(p);
      if (also) also(p);
    };
  }
  // Reports with bytes done strictly between these two.
  size_t reports_between(std::uint64_t low, std::uint64_t high) const {
    // Both bounds are left out on purpose: a report at 0, 3000 or 6000 may just mark the start or
    // end of a file, while one in between can only come from measuring a file as it grows.
    return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const BootstrapProgress& p) {
      return p.bytes_done && *p.bytes_done > low && *p.bytes_done < high;
    }));
  }
  fs::path repo() const { return config_.comfy_workspace / "ComfyUI"; }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : milestones(reports_)) out.push_back(p.message);
    return out;
  }
  // Every report is of the models step, its bytes and fraction never going
  // back nor past the total, the fraction within the step.
  void expect_bytes_climb() const {
    // The highest figures seen so far. They start at the least the step may report, so the first
    // report is checked like the others.
    std::uint64_t done = 0;
    float fraction = kModelsStepStart;
    for (const auto& p : reports_) {
      SCOPED_TRACE(to_json(p).dump());
      EXPECT_EQ(p.step, BootstrapStep::Models);
      // Fatal, as the lines below dereference both. In a helper it leaves only the helper, and the
      // test that called it goes on.
      ASSERT_TRUE(p.bytes_done && p.bytes_total);
      // Equal is allowed: two reports may come without a new byte between them.
      EXPECT_GE(*p.bytes_done, done);
      // Held against the total of the same report, because the total may itself change on the way
      // when a file turns out larger or smaller than listed.
      EXPECT_LE(*p.bytes_done, *p.bytes_total);
      EXPECT_GE(p.fraction, fraction);
      EXPECT_LE(p.fraction, 1.0f);
      done = *p.bytes_done;
      fraction = p.fraction;
    }
  }
  // A file of this test, listed with `size` bytes.
  static ModelAsset listed(const std::string& name, std::uint64_t size) {
    // `size` is only what the manifest would claim; the double writes whatever content it was
    // scripted with, so the two can be made to differ. The file lands in `models/test` of the
    // repository.
    return {"https://models.example/m/" + name, "models/test", name, size, Engine::Gvhmr};
  }
  // The arguments after the common comfy-cli prefix.
  std::vector<std::vector<std::string>> comfy_commands() const {
    std::vector<std::vector<std::string>> out;
    for (auto argv : fakes_.argvs("comfy")) {
      // Not fatal, because GoogleTest's fatal assertions can only be used in functions that return
      // void.
      EXPECT_GE(argv.size(), 6u);
      EXPECT_EQ(argv[5], config_.comfy_workspace.string());
      // The prefix takes up elements 0 to 5, the workspace being the last, so the command proper
      // starts at 6.
      out.emplace_back(argv.begin() + 6, argv.end());
    }
    return out;
  }

  // Declared first because `config_` is built from its path, and members are initialised in the
  // order of their declaration. It is also destroyed last, after everything that works inside it.
  TempDir tmp_;
  FakeTools fakes_;
  AppConfig config_;
  std::vector<BootstrapProgress> reports_;
};

TEST_F(DownloadTest, EmptyRepositoryGetsEveryFile) {
  // Taken before the download, since afterwards the list is empty and the expected milestones
  // could not be made from it.
  const std::vector<ModelAsset> missing_before = missing_model_assets(repo());
  ASSERT_TRUE(download().ok());

  // The listed sizes of rows 0, 2, 3, 4 and 5 add up to 9,997,935,725 bytes, told as 10.0 GB; row
  // 1 would count the shared checkpoint twice. The last message is matched by its beginning only,
  // as its figure is that of the bytes the double wrote.
  EXPECT_THAT(messages(), ElementsAre("about 10.0 GB to download (5 files)",
                                      "downloading sam3.1_multiplex_fp16.safetensors (1/5)",
                                      "downloading sam_3d_body_dinov3_bf16.safetensors (2/5)",
                                      "downloading gvhmr.safetensors (3/5)", "downloading vitpose.safetensors (4/5)",
                                      "downloading hmr2.safetensors (5/5)",
                                      ::testing::StartsWith("downloaded 5 files (")));
  EXPECT_EQ(milestones(reports_), download_milestones(missing_before));
  expect_bytes_climb();
  // The file name is always given (comfy-cli asks for one otherwise): a
  // temporary one, which the file loses once it is whole.
  std::vector<std::vector<std::string>> expected;
  // Row 1 has the same destination as row 0, so it gets no command of its own.
  for (size_t row : {0, 2, 3, 4, 5}) {
    const ModelAsset& a = MODEL_ASSETS[row];
    expected.push_back({"model", "download", "--url", a.url, "--relative-path", a.relative_path, "--filename",
                        "." + a.filename + ".partial"});
  }
  EXPECT_EQ(comfy_commands(), expected);
  // All six rows are checked, and row 1 is satisfied by the file downloaded for row 0.
  for (const auto& a : MODEL_ASSETS) EXPECT_TRUE(regular_file_exists(a.destination(repo()))) << a.filename;
}

TEST_F(DownloadTest, OnlyTheMissingFileIsDownloaded) {
  // With this and rows 3 to 5 in place, only the checkpoint shared by rows 0 and 1 is left to
  // fetch.
  write_file(repo() / "models/detection/sam_3d_body_dinov3_bf16.safetensors", "w");
  for (size_t row = 3; row < MODEL_ASSETS.size(); ++row) write_file(MODEL_ASSETS[row].destination(repo()), "w");

  ASSERT_TRUE(download().ok());

  // The announcement uses the listed size, 1.7 GB, but the closing message tells what was really
  // written, which here is the double's small default content.
  const std::string written = byte_size_text(default_model_content(MODEL_ASSETS[0]).size());
  EXPECT_THAT(messages(), ElementsAre("about 1.7 GB to download (1 file)",
                                      "downloading sam3.1_multiplex_fp16.safetensors (1/1)",
                                      "downloaded 1 file (" + written + ")"));
  EXPECT_EQ(comfy_commands().size(), 1u);
}

TEST_F(DownloadTest, NothingMissingMeansNoReportAndNoProcess) {
  for (const auto& a : MODEL_ASSETS) write_file(a.destination(repo()), "w");

  ASSERT_TRUE(download().ok());

  EXPECT_THAT(reports_, IsEmpty());
  // No tool at all was started, not just no download.
  EXPECT_THAT(fakes_.calls(), IsEmpty());
}

TEST_F(DownloadTest, ADownloadCutShortNeverCountsAsAModel) {
  for (const auto& a : MODEL_ASSETS) write_file(a.destination(repo()), "w");
  const fs::path dest = repo() / "models/motion_capture/hmr2.safetensors";
  const fs::path partial = repo() / "models/motion_capture/.hmr2.safetensors.partial";
  fs::remove(dest);
  // Killed half way: only the temporary file is there, and it is not the model.
  fakes_.script("comfy", {{"model", {{"content", "half a mod"}, {"signal", 9}}}});
  // A process killed by a signal must come back as a failure, as a non-zero exit does.
  ASSERT_FALSE(download().ok());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(missing_model_assets(repo()).size(), 1u);
  // Power gone half way: a leftover from an earlier attempt is removed and the download done again,
  // with what comfy-cli itself had streamed into its part (a token of 8 letters, digits or _).
  write_file(partial, "half a mod");
  const fs::path part = repo() / "models/motion_capture/.hmr2.safetensors.partial.k3_x9qa1.part";
  // `mine` has 4 letters where comfy-cli's token has 8, so the cleaning up must not match it,
  // though it begins with the same name and ends in `.part`.
  const fs::path not_a_part = repo() / "models/motion_capture/.hmr2.safetensors.partial.mine.part";
  write_file(part, "half a mo");
  write_file(not_a_part, "the user's");
  fakes_.script("comfy", {{"model", {{"content", "the whole model"}}}});
  ASSERT_TRUE(download().ok());
  // Exactly the new content: nothing was appended to the 10 bytes left in the temporary file.
  EXPECT_EQ(read_file(dest), "the whole model");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(part)) << "comfy-cli's part of the killed download stayed for good";
  EXPECT_TRUE(fs::exists(not_a_part)) << "a file of another shape is left alone";
  // A failed download leaves nothing behind.
  fs::remove(dest);
  // Here the tool ends by itself and reports the failure, having already written a byte. The
  // temporary file must go in this case too.
  fakes_.script("comfy", {{"model", {{"ok", false}, {"content", "x"}}}});
  ASSERT_FALSE(download().ok());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, BytesWrittenInStepsMoveTheReportsThroughTheModelsStep) {
  // Two files of 3000 bytes, each written in three steps 700 ms apart: the
  // half-second measurements see each one grow.
  fakes_.script("comfy", {{"model", {{"content", std::string(3000, 'w')}, {"parts", 3}, {"part_delay_ms", 700}}}});
  const std::vector<ModelAsset> files = {listed("a.safetensors", 3000), listed("b.safetensors", 3000)};

  ASSERT_TRUE(download(files).ok());

  ASSERT_FALSE(reports_.empty());
  // The first report has the sum of the listed sizes, 2 × 3000 = 6000 bytes, with nothing done and
  // the fraction at the start of the step.
  BootstrapProgress announced{BootstrapStep::Models, "about 6 kB to download (2 files)", 0.75f};
  announced.bytes_done = 0;
  announced.bytes_total = 6000;
  EXPECT_EQ(reports_.front(), announced);
  expect_bytes_climb();
  EXPECT_GE(reports_between(0, 3000), 1u) << "the first file's bytes as it grew";
  EXPECT_GE(reports_between(3000, 6000), 1u) << "the second file's, counted on top of the first";
  EXPECT_TRUE(std::any_of(reports_.begin(), reports_.end(), [](const BootstrapProgress& p) {
    // An empty optional compares less than any value, so a report without a rate fails the first
    // half without being dereferenced.
    return p.bytes_per_second > 0u && p.seconds_left.has_value();
  })) << "a rate and a time left while the files downloaded";
  const BootstrapProgress& end = reports_.back();
  EXPECT_EQ(end.message, "downloaded 2 files (6 kB)");
  EXPECT_EQ(end.bytes_done, 6000u);
  EXPECT_EQ(end.bytes_total, 6000u);
  EXPECT_EQ(end.fraction, 1.0f);
}

TEST_F(DownloadTest, TheTotalIsAnnouncedBeforeTheFirstDownloadStarts) {
  // Leaves rows 0 and 2 missing: 1,745,546,848 + 2,830,737,652 = 4,576,284,500 bytes, told as 4.6
  // GB.
  for (size_t row = 3; row < MODEL_ASSETS.size(); ++row) write_file(MODEL_ASSETS[row].destination(repo()), "w");
  std::optional<size_t> processes_at_first_report;
  ASSERT_TRUE(download([&](const BootstrapProgress&) {
                // Only the first report sets it; the later ones come when processes have been
                // started.
                if (!processes_at_first_report) processes_at_first_report = fakes_.calls("comfy").size();
              }).ok());
  // An empty optional is not equal to 0, so this also fails if no report came at all.
  EXPECT_EQ(processes_at_first_report, 0u) << "announced before comfy-cli was started";
  BootstrapProgress announced{BootstrapStep::Models, "about 4.6 GB to download (2 files)", 0.75f};
  announced.bytes_done = 0;
  announced.bytes_total = MODEL_ASSETS[0].size + MODEL_ASSETS[2].size;
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front(), announced);
}

TEST_F(DownloadTest, AFileOfAnotherSizeThanListedEndsTheStepAtItsOwnSize) {
  struct Case {
    // Also the name of the file, so that each case downloads to a path of its own.
    std::string name;
    std::uint64_t listed;
  };
  // The file has 3000 bytes, written in three steps.
  const Case cases[] = {
      // Never more than the whole step, the total growing with the file.
      {"larger than listed", 1000},
      // An approximate size listed too high: the total falls to the truth.
      {"smaller than listed", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `expect_bytes_climb` starts again from zero bytes, and the last report of the case before
    // would make the figures seem to fall.
    reports_.clear();
    const ModelAsset file = listed(c.name + ".safetensors", c.listed);
    fakes_.script("comfy", {{"model", {{"content", std::string(3000, 'w')}, {"parts", 3}, {"part_delay_ms", 600}}}});
    ASSERT_TRUE(download({file}).ok());
    // For the larger file this means that the total has to rise from 1000 no later than the bytes
    // do: no report may say 3000 of 1000.
    expect_bytes_climb();
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front().bytes_total, c.listed);
    EXPECT_EQ(reports_.back().bytes_done, 3000u);
    // The total ends at the real size from either side, 1000 rising to 3000 and 5000 falling to
    // 3000, which is what lets the fraction end at exactly 1.
    EXPECT_EQ(reports_.back().bytes_total, 3000u);
    EXPECT_EQ(reports_.back().fraction, 1.0f);
  }
}

TEST_F(DownloadTest, ADownloadStoppedMidwayCountsForNothingAndTheNextIsMeasuredAgain) {
  for (const auto& a : MODEL_ASSETS) write_file(a.destination(repo()), "w");
  const ModelAsset& hmr2 = MODEL_ASSETS[5];
  const fs::path dest = hmr2.destination(repo());
  fs::remove(dest);
  // Four writes 800 ms apart; the install is stopped as movelta-cli's Ctrl-C
  // and the window's close stop it, once the measurement has seen bytes.
  fakes_.script("comfy", {{"model", {{"content", std::string(4000, 'w')}, {"parts", 4}, {"part_delay_ms", 800}}}});
  // Makes the stop happen once, however many reports follow it.
  bool stopped = false;
  Status cut = download([&](const BootstrapProgress& p) {
    if (!stopped && p.bytes_done > 0u) {
      stopped = true;
      // Called from within the callback, while the download is still running, so it is the running
      // comfy-cli that gets stopped.
      terminate_children();
    }
  });
  // Checked first: if nothing was stopped, the download would simply have succeeded, and the
  // failure expected next would point the wrong way.
  ASSERT_TRUE(stopped) << "no report while the file downloaded";
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(missing_model_assets(repo()), std::vector<ModelAsset>{hmr2}) << "half a file counts for nothing";
  EXPECT_FALSE(fs::exists(partial_download_path(dest)));
  // The temporary file is gone, as just checked, yet bytes are still counted: `downloaded_bytes`
  // also looks at comfy-cli's own part beside the destination.
  EXPECT_GT(downloaded_bytes(dest), 0u) << "comfy-cli's part stays after a kill, as the real tool's does";

  // The next install starts from nothing, removes the part and measures the file anew.
  reports_.clear();
  fakes_.script("comfy", {{"model", {{"content", std::string(4000, 'w')}, {"parts", 2}, {"part_delay_ms", 700}}}});
  ASSERT_TRUE(download().ok());
  ASSERT_FALSE(reports_.empty());
  // The part of the stopped run must not be counted as progress here, or the bytes would start
  // high and then fall once it is removed.
  EXPECT_EQ(reports_.front().bytes_done, 0u);
  // The size from the manifest, 2,709,332,301 bytes. Only when the double's 4000 bytes are whole
  // does the total come down to them, as checked below.
  EXPECT_EQ(reports_.front().bytes_total, hmr2.size);
  expect_bytes_climb();
  EXPECT_GE(reports_between(0, 4000), 1u) << "the new download's bytes as it grew";
  EXPECT_EQ(reports_.back().bytes_done, 4000u);
  EXPECT_EQ(reports_.back().bytes_total, 4000u);
  EXPECT_EQ(read_file(dest).size(), 4000u);
  EXPECT_EQ(downloaded_bytes(dest), 0u) << "no part left beside the model";
  EXPECT_TRUE(missing_model_assets(repo()).empty());
}

TEST_F(DownloadTest, FirstFailureEndsTheLoop) {
  fakes_.script("comfy", {{"model", {{"exit", 1}, {"stderr", {"HTTP 404"}}}}});

  Status status = download();

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "comfy-cli command failed: comfy model download\nstderr: HTTP 404");
  // Neither a second file nor a closing message follows: the count stops at 1/5 and the error is
  // left to the returned status.
  EXPECT_THAT(messages(), ElementsAre("about 10.0 GB to download (5 files)",
                                      "downloading sam3.1_multiplex_fp16.safetensors (1/5)"));
  // One process means that the failed file was not tried again and the other four were not
  // started.
  EXPECT_EQ(comfy_commands().size(), 1u);
}

}  // namespace
}  // namespace movelta
