// GVHMR's body model: what counts as one, and adding it from the files or the
// archive a user downloaded.
#include "backend/provisioning/body_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/core/config.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace movelta::testing;

// Vertex counts of the two template meshes. They are what tells the models apart: an SMPL-X
// template has the shape 10475 by 3, an SMPL one 6890 by 3.
constexpr long kSmplx = 10475;
constexpr long kSmpl = 6890;

// Every file under a folder, relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code, a folder that does not exist gives an empty list instead of an exception.
  // The tests use that to show that nothing was installed.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // The iterator's order is unspecified, while ElementsAre compares position by position.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the validation alone, on files made for each case. The error texts matter because
// add_body_models puts them into its own messages.
TEST(BodyModels, WhatCountsAsABodyModel) {
  TempDir tmp;
  const std::string v_template = npy_zeros({kSmplx, 3});
  // Builds the entries of a model archive without the named array; an empty name leaves none out.
  // The template comes first, and the cases below rely on that when they replace entries[0].
  auto model_without = [&](const std::string& left_out) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* a : {"v_template.npy", "f.npy", "weights.npy", "J_regressor.npy", "kintree_table.npy",
                          "shapedirs.npy"}) {
      // Only the template gets a realistic shape. The other arrays are 2 by 2, enough to be
      // present under their names.
      if (a != left_out) entries.emplace_back(a, a == std::string("v_template.npy") ? v_template : npy_zeros({2, 2}));
    }
    return entries;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // The count passed to the check, which need not be the one in the file: the third case writes
    // 6890 vertices and asks for 10475.
    long vertices;
    std::string error;  // empty: a body model
  };
  const Case cases[] = {
      {"an SMPL-X model", [](const fs::path& p) { write_body_model(p, kSmplx); }, kSmplx, ""},
      {"an SMPL model", [](const fs::path& p) { write_body_model(p, kSmpl); }, kSmpl, ""},
      {"an SMPL model where SMPL-X is expected", [](const fs::path& p) { write_body_model(p, kSmpl); }, kSmplx,
       "its template mesh has 6890 vertices, not 10475"},
      {"no blend shapes", [&](const fs::path& p) { write_zip(p, model_without("shapedirs.npy")); }, kSmplx,
       "it has no shapedirs array"},
      {"a template that is no array",
       [&](const fs::path& p) {
         auto entries = model_without("");
         // The entry is still named v_template.npy, so the archive has every array and the failure
         // comes from reading the template's header.
         entries[0].second = "not an npy header";
         write_zip(p, entries);
       },
       kSmplx, "its template mesh cannot be read"},
      {"a template of the wrong rank",
       [&](const fs::path& p) {
         auto entries = model_without("");
         // The length is right but there is one dimension instead of two, so the vertex count
         // alone must not be enough to accept it.
         entries[0].second = npy_zeros({kSmplx});
         write_zip(p, entries);
       },
       kSmplx, "its template mesh is not a list of 3D points"},
      {"a pickle, not an .npz", [](const fs::path& p) { write_file(p, "\x80\x02}q\x00."); }, kSmplx,
       "not an .npz file"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered names keep the cases apart. They also show that the check ignores the file name:
    // 0.npz passes here, whereas add_body_models needs a name it knows.
    const fs::path p = tmp / (std::to_string(i++) + ".npz");
    c.make(p);
    Status checked = check_body_model(p, c.vertices);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
}

// Starts from a workspace without body models. Downloads and sources are kept beside it, so
// files_under(dir()) lists only what add_body_models put in place.
class AddBodyModels : public ::testing::Test {
 protected:
  fs::path workspace() const { return tmp / "comfy"; }
  fs::path dir() const { return body_models_dir(workspace()); }
  // The archive as its authors publish it, with their other files.
  fs::path official_archive(bool with_smpl = false) const {
    // The version file and the .pkl files below are entries that must be passed over: the tests
    // expect neither in the result nor in the installed folder.
    std::vector<std::pair<std::string, std::string>> entries = {{"models/smplx/version.txt", "1.1\n"}};
    for (const char* g : {"FEMALE", "MALE", "NEUTRAL"}) {
      // Each model is written to disk and read back, because write_zip takes contents as strings.
      // The result is an archive within an archive, since an .npz is itself a zip file.
      fs::path model = tmp / "src" / (std::string("SMPLX_") + g + ".npz");
      write_body_model(model, kSmplx);
      entries.emplace_back(std::string("models/smplx/SMPLX_") + g + ".npz", read_file(model));
      entries.emplace_back(std::string("models/smplx/SMPLX_") + g + ".pkl", "pickled");
      // The SMPL models are optional extras under their own top folder, so one archive can supply
      // both families.
      if (with_smpl) {
        fs::path smpl = tmp / "src" / (std::string("SMPL_") + g + ".npz");
        write_body_model(smpl, kSmpl);
        entries.emplace_back(std::string("smpl/SMPL_") + g + ".npz", read_file(smpl));
      }
    }
    fs::path archive = tmp / "downloads" / "models_smplx_v1_1.zip";
    write_zip(archive, entries);
    return archive;
  }
  TempDir tmp;
};

TEST_F(AddBodyModels, FromTheOfficialArchive) {
  // A main.py in the ComfyUI subfolder marks it as the repository below the workspace.
  write_file(workspace() / "ComfyUI" / "main.py", "");
  // Only the SMPL-X files are ever reported missing here. SMPL ones are installed when found but
  // not asked for.
  EXPECT_THAT(missing_body_models(workspace()), ElementsAre("SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"));

  auto added = add_body_models(workspace(), {official_archive(true)});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // SMPLX_ comes before SMPL_ because X sorts before the underscore. In the folder listing below
  // the order is reversed, because the slash after smpl sorts before the x of smplx.
  EXPECT_THAT(added->added, ElementsAre("SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz", "SMPL_FEMALE.npz",
                                        "SMPL_MALE.npz", "SMPL_NEUTRAL.npz"));
  EXPECT_THAT(added->missing, IsEmpty());
  EXPECT_THAT(files_under(dir()),
              ElementsAre("smpl/SMPL_FEMALE.npz", "smpl/SMPL_MALE.npz", "smpl/SMPL_NEUTRAL.npz",
                          "smplx/SMPLX_FEMALE.npz", "smplx/SMPLX_MALE.npz", "smplx/SMPLX_NEUTRAL.npz"));
  EXPECT_TRUE(check_body_model(dir() / "smplx" / "SMPLX_NEUTRAL.npz", kSmplx).ok());
  EXPECT_THAT(missing_body_models(workspace()), IsEmpty());
}

// The lower-case name is recognised and the file is stored under its proper spelling. A partial
// set is a success that lists what is still missing, so models can be added one at a time.
TEST_F(AddBodyModels, FromSingleFilesInAnyLetterCase) {
  write_body_model(tmp / "downloads" / "smplx_neutral.npz", kSmplx);
  auto added = add_body_models(workspace(), {tmp / "downloads" / "smplx_neutral.npz"});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_THAT(added->added, ElementsAre("SMPLX_NEUTRAL.npz"));
  EXPECT_THAT(added->missing, ElementsAre("SMPLX_FEMALE.npz", "SMPLX_MALE.npz"));
  EXPECT_THAT(files_under(dir()), ElementsAre("smplx/SMPLX_NEUTRAL.npz"));

  // Added again, a file replaces the one in place.
  write_body_model(tmp / "downloads" / "SMPLX_FEMALE.npz", kSmplx);
  write_body_model(tmp / "downloads" / "SMPLX_MALE.npz", kSmplx);
  // The neutral model is already installed and is given again, so replacing a file must not be an
  // error. The two others complete the set.
  added = add_body_models(workspace(), {tmp / "downloads" / "SMPLX_FEMALE.npz", tmp / "downloads" / "SMPLX_MALE.npz",
                                        tmp / "downloads" / "smplx_neutral.npz"});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_THAT(added->missing, IsEmpty());
}

// The given files are accepted or refused together. The good archive comes first in each call, so
// models already found valid must still be held back when a later file fails.
TEST_F(AddBodyModels, ABadFileChangesNothing) {
  const fs::path good = official_archive();
  // The name asks for 10475 vertices and the file has 6890. The archive's own models are written
  // to the src folder, so this does not overwrite one of them.
  write_body_model(tmp / "downloads" / "SMPLX_MALE.npz", kSmpl);  // SMPL's mesh under an SMPL-X name
  write_file(tmp / "downloads" / "notes.txt", "not a model");
  write_zip(tmp / "downloads" / "photos.zip", {{"a.jpg", "jpeg"}});
  // The content is a valid model, but its name matches none of the expected ones, and the family
  // and gender cannot be told without it.
  write_body_model(tmp / "downloads" / "model.npz", kSmplx);
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {tmp / "downloads" / "SMPLX_MALE.npz",
       (tmp / "downloads" / "SMPLX_MALE.npz").string() +
           ": SMPLX_MALE.npz is not a usable body model: its template mesh has 6890 vertices, not 10475"},
      {tmp / "downloads" / "notes.txt",
       (tmp / "downloads" / "notes.txt").string() + ": not a body model file (.npz) or an archive (.zip) holding one"},
      {tmp / "downloads" / "photos.zip",
       (tmp / "downloads" / "photos.zip").string() +
           ": holds no body model (SMPLX_FEMALE.npz, SMPLX_MALE.npz, SMPLX_NEUTRAL.npz)"},
      {tmp / "downloads" / "model.npz",
       (tmp / "downloads" / "model.npz").string() +
           ": its name does not say which body model it is (expected one of SMPLX_FEMALE.npz, SMPLX_MALE.npz, "
           "SMPLX_NEUTRAL.npz)"},
      {tmp / "downloads" / "gone.zip", (tmp / "downloads" / "gone.zip").string() +
                                           ": not a body model file (.npz) or an archive (.zip) holding one"},
  };
  // The cases share one workspace. That works because each has to leave it empty, so a model left
  // by one case also fails the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto added = add_body_models(workspace(), {good, c.file});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().to_string(), c.error);
    EXPECT_THAT(files_under(dir()), IsEmpty()) << "nothing is put in place, nothing is left behind";
  }
}

// Compares the complete text, line breaks included. The names passed in appear in the parentheses,
// so the message tells the user which files are still needed.
TEST(BodyModels, TheMessageSaysWhatTheyAreAndWhereToGetThem) {
  EXPECT_EQ(body_models_needed_message({"SMPLX_NEUTRAL.npz"}),
            "GVHMR needs the SMPL-X body model, which is not installed (missing: SMPLX_NEUTRAL.npz).\n"
            "Its authors license it for free to registered users: sign up at https://smpl-x.is.tue.mpg.de, "
            "download SMPL-X v1.1 (NPZ+PKL), then add the downloaded archive with \"Add body models…\" "
            "(or: movelta-cli runtime add-body-model FILE).");
}

}  // namespace
}  // namespace movelta
