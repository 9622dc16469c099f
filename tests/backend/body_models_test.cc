// GVHMR's body model: what counts as one, and adding it from the files or the
// archive a user downloaded.
#include "backend/provisioning/body_models.h"

#include <cerrno>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/core/config.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace movelta::testing;

// The template meshes are written with these vertex counts, and the expected messages repeat them
// as plain text ("6890 vertices, not 10475"), so a change here must be made in those strings too.
constexpr long kSmplx = 10475;
constexpr long kSmpl = 6890;

// Every file under a folder, relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  // A folder that does not exist sets `ec`, so the loop never starts and the list is empty. The
  // tests that expect nothing in place rely on this, since the folder may never have been made.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Folders themselves are not listed, but a file in a leftover staging folder would be. Paths
    // are made relative so that they can be compared with plain text.
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no fixed order, so ElementsAre needs the sort. It goes by byte:
  // "smpl/..." comes before "smplx/...", as '/' (0x2F) is below 'x' (0x78).
  std::sort(out.begin(), out.end());
  return out;
}

std::string lower(std::string s) {
  // The cast is needed because std::tolower takes values in the range of unsigned char (or EOF),
  // and a plain char can be negative.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The arrays of a stand-in SMPL-X model, by member name, in archive order.
using Members = std::vector<std::pair<std::string, std::string>>;
// The template alone has its full shape, 10475 rows of 3; the other five are 2 by 2 zeros. The
// cases accepted below show that this is enough: those arrays must be there and hold plain
// numbers.
Members smplx_members() {
  Members members;
  for (const char* a : {"v_template.npy", "f.npy", "weights.npy", "J_regressor.npy", "kintree_table.npy",
                        "shapedirs.npy"}) {
    // One side must be a std::string: two `const char*` would compare addresses, not letters.
    members.emplace_back(a, a == std::string("v_template.npy") ? npy_zeros({kSmplx, 3}) : npy_zeros({2, 2}));
  }
  return members;
}
// Those members with one replaced (or added at the end); an empty content leaves it out.
Members with_member(Members members, const std::string& name, const std::string& content) {
  // The member found keeps its place in the archive order. The test for "not found" comes first
  // because erasing and assigning both need a valid iterator. The list is taken by value, so calls
  // can be nested, each adding one change.
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
  if (it == members.end()) {
    members.emplace_back(name, content);
  } else if (content.empty()) {
    members.erase(it);
  } else {
    it->second = content;
  }
  return members;
}
// A header as numpy writes one, with another dtype.
std::string npy_of(const std::string& descr, const std::string& shape) {
  // `descr` is pasted in as Python text and so brings its own quotes ("'<U8'"); a record dtype is
  // a list and has none around it. No array data follows, so a case built with this is about the
  // header alone.
  return npy_file("{'descr': " + descr + ", 'fortran_order': False, 'shape': " + shape + ", }", "");
}
// The bytes of an .npz with these members, the name `x_template.npy` turned
// into a second `v_template.npy` (a zip may hold two entries of one name;
// Python's zipfile, and so numpy, reads the last of them).
std::string npz_bytes_with_twin_templates(const TempDir& tmp, const Members& members) {
  // The two templates go in under different names and become twins in the bytes afterwards. 'x'
  // and 'v' are one byte each, so the lengths and offsets in the zip still hold, and an entry's
  // checksum covers its data, not its name.
  write_zip(tmp / "twins.npz", members);
  std::string bytes = read_file(tmp / "twins.npz");
  // A zip stores each name in the entry's local header and again in the central directory, so
  // every place found is changed. Once the byte is 'v', a search from the same position cannot
  // match there again and goes on to the next.
  for (size_t at = bytes.find("x_template.npy"); at != std::string::npos; at = bytes.find("x_template.npy", at)) {
    bytes[at] = 'v';
  }
  return bytes;
}

// Each case writes one file, named 0.npz, 1.npz and so on, so that no name hints at its kind, and
// compares the whole message. The same SMPL model passes when 6890 vertices are asked for and is
// refused when 10475 are: the caller's count decides.
TEST(BodyModels, WhatCountsAsABodyModel) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    long vertices;
    std::string error;  // empty: a body model
  };
  // The inner lambda holds its own copy of the members, since the list passed in is a temporary
  // that is gone by the time the loop calls `make`.
  auto npz = [](Members members) { return [members](const fs::path& p) { write_zip(p, members); }; };
  const Case cases[] = {
      {"an SMPL-X model", [](const fs::path& p) { write_body_model(p, kSmplx); }, kSmplx, ""},
      {"an SMPL model", [](const fs::path& p) { write_body_model(p, kSmpl); }, kSmpl, ""},
      {"an SMPL model where SMPL-X is expected", [](const fs::path& p) { write_body_model(p, kSmpl); }, kSmplx,
       "its template mesh has 6890 vertices, not 10475"},
      {"no blend shapes", npz(with_member(smplx_members(), "shapedirs.npy", "")), kSmplx,
       "it has no shapedirs array"},
      {"a template that is no array", npz(with_member(smplx_members(), "v_template.npy", "not an npy header")),
       kSmplx, "its template mesh cannot be read"},
      {"a template of the wrong rank", npz(with_member(smplx_members(), "v_template.npy", npy_zeros({kSmplx}))),
       kSmplx, "its template mesh is not a list of 3D points"},
      {"a pickle, not an .npz", [](const fs::path& p) { write_file(p, "\x80\x02}q\x00."); }, kSmplx,
       "not an .npz file"},
      // numpy reads every number and bool in any byte order without unpickling.
      {"big-endian numbers, bools, a table of other members",
       npz(with_member(with_member(with_member(smplx_members(), "v_template.npy", npy_zeros({kSmplx, 3}, ">f8")),
                                   "flags.npy", npy_zeros({4}, "|b1")),
                       "notes.txt", "made by hand")),
       kSmplx, ""},
      // Left out when the model is added (see PickledMembersAreLeftOut).
      {"joint names pickled beside the arrays", npz(with_member(smplx_members(), "joint2num.npy", npy_pickled({}))),
       kSmplx, ""},
      {"a template of Python objects", npz(with_member(smplx_members(), "v_template.npy", npy_pickled({kSmplx, 3}))),
       kSmplx, "its v_template.npy has dtype '|O', not plain numbers"},
      {"faces of text", npz(with_member(smplx_members(), "f.npy", npy_of("'<U8'", "(20908, 3)"))), kSmplx,
       "its f.npy has dtype '<U8', not plain numbers"},
      {"objects by their long name", npz(with_member(smplx_members(), "weights.npy", npy_of("'object'", "(4, 4)"))),
       kSmplx, "its weights.npy has dtype 'object', not plain numbers"},
      {"records with a field of objects",
       npz(with_member(smplx_members(), "kintree_table.npy", npy_of("[('parent', '<i8'), ('name', '|O')]", "(55,)"))),
       kSmplx, "its kintree_table.npy has dtype [('parent', '<i8'), ('name', '|O')], not plain numbers"},
      {"a header naming two dtypes, the last one objects",
       npz(with_member(smplx_members(), "v_template.npy",
                       npy_file("{'descr': '<f8', 'descr': '|O', 'fortran_order': False, 'shape': (10475, 3), }", ""))),
       kSmplx, "its template mesh cannot be read"},
      {"a dtype spelled with an escape",
       npz(with_member(smplx_members(), "v_template.npy", npy_of("'\\x7cO'", "(10475, 3)"))), kSmplx,
       "its template mesh cannot be read"},
      {"a second template, of Python objects",
       [&](const fs::path& p) {
         // The first template here is a good one and the second is pickled. A check that looked at
         // the first alone would accept a file from which numpy reads Python objects.
         write_file(p, npz_bytes_with_twin_templates(tmp, with_member(smplx_members(), "x_template.npy",
                                                                      npy_pickled({kSmplx, 3}))));
       },
       kSmplx, "it holds two members named v_template.npy"},
      // np.load unpickles a file that does not start as a zip.
      {"a pickle with a model after it",
       [&](const fs::path& p) {
         // The model is complete and merely stands behind the pickle's bytes. A zip's directory is
         // found from the end of the file, so a zip reader could still open the result; the
         // expected message requires a look at the start as well.
         write_body_model(tmp / "plain.npz", kSmplx);
         write_file(p, zip_after("\x80\x02}q\x00.", read_file(tmp / "plain.npz")));
       },
       kSmplx, "not an .npz file"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = tmp / (std::to_string(i++) + ".npz");
    c.make(p);
    Status checked = check_body_model(p, c.vertices);
    // Three branches, so that error() is asked for on a failed status. In the first one the
    // streamed text is built only if the expectation fails.
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().to_string();
    } else if (checked.ok()) {
      ADD_FAILURE() << "accepted; expected: " << c.error;
    } else {
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
}

class AddBodyModels : public ::testing::Test {
 protected:
  fs::path workspace() const { return tmp / "comfy"; }
  // The folder comes from the code under test, so these tests fix the layout below it ("smplx/",
  // "smpl/") but not its place in the workspace.
  fs::path dir() const { return body_models_dir(workspace()); }
  // The archive as its authors publish it, with their other files; its
  // SMPL-X models keep their joint and part names pickled, as public loaders
  // of the real ones read them (`model["joint2num"].item()`).
  fs::path official_archive(bool with_smpl = false) const {
    // The version file and the .pkl entries are there to be passed over; FromTheOfficialArchive
    // lists what was installed and expects neither. The archive has 7 entries (1 + 3 x 2), or 10
    // with the SMPL models.
    std::vector<std::pair<std::string, std::string>> entries = {{"models/smplx/version.txt", "1.1\n"}};
    for (const char* g : {"FEMALE", "MALE", "NEUTRAL"}) {
      fs::path model = tmp / "src" / (std::string("SMPLX_") + g + ".npz");
      // PickledMembersAreLeftOut expects these two extra members to be gone after the add. The
      // models are written under "src" and packed from there, so "downloads" receives the archive
      // alone.
      write_body_model(model, kSmplx, {{"joint2num.npy", npy_pickled({})}, {"part2num.npy", npy_pickled({})}});
      entries.emplace_back(std::string("models/smplx/SMPLX_") + g + ".npz", read_file(model));
      entries.emplace_back(std::string("models/smplx/SMPLX_") + g + ".pkl", "pickled");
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
  // The bytes of a stand-in model file.
  std::string model_bytes(long vertices = kSmplx) const {
    // Each call overwrites the same file, so the bytes must be read before the next call, as the
    // return below does.
    write_body_model(tmp / "src" / "model.npz", vertices);
    return read_file(tmp / "src" / "model.npz");
  }
  // An archive of models under these entry names, in order: SMPL's where the
  // name says so, else SMPL-X's.
  fs::path archive_of(const std::string& name, const std::vector<std::string>& entries) const {
    Members members;
    for (const auto& e : entries) {
      // rfind from position 0 is a prefix test, made on the file name without its folders.
      // "copy/SMPLX_NEUTRAL.npz" gives "smplx_neutral.npz", whose fifth character is 'x' and not
      // '_', so it gets 10475 vertices; "SMPL_NEUTRAL.npz" gets 6890.
      members.emplace_back(e, model_bytes(lower(fs::path(e).filename().string()).rfind("smpl_", 0) == 0 ? kSmpl : kSmplx));
    }
    write_zip(tmp / "downloads" / name, members);
    return tmp / "downloads" / name;
  }
  TempDir tmp;
};

TEST_F(AddBodyModels, FromTheOfficialArchive) {
  write_file(workspace() / "ComfyUI" / "main.py", "");
  // No SMPL model is in place either, yet none is listed: the SMPL files are added when given but
  // do not count as missing.
  EXPECT_THAT(missing_body_models(workspace()), ElementsAre("SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"));

  auto added = add_body_models(workspace(), {official_archive(true)});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // The archive mixes the two kinds (SMPLX_FEMALE, SMPL_FEMALE, SMPLX_MALE and so on), while the
  // result has the SMPL-X models first and the SMPL ones after them. The order does not follow the
  // archive.
  EXPECT_THAT(added->added, ElementsAre("SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz", "SMPL_FEMALE.npz",
                                        "SMPL_MALE.npz", "SMPL_NEUTRAL.npz"));
  EXPECT_THAT(added->missing, IsEmpty());
  EXPECT_THAT(files_under(dir()),
              ElementsAre("smpl/SMPL_FEMALE.npz", "smpl/SMPL_MALE.npz", "smpl/SMPL_NEUTRAL.npz",
                          "smplx/SMPLX_FEMALE.npz", "smplx/SMPLX_MALE.npz", "smplx/SMPLX_NEUTRAL.npz"));
  EXPECT_TRUE(check_body_model(dir() / "smplx" / "SMPLX_NEUTRAL.npz", kSmplx).ok());
  EXPECT_THAT(missing_body_models(workspace()), IsEmpty());
}

// A loader that calls np.load(..., allow_pickle=True) would run a pickle's
// code: the copy put in place keeps the arrays of numbers alone.
TEST_F(AddBodyModels, PickledMembersAreLeftOut) {
  auto added = add_body_models(workspace(), {official_archive()});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  for (const char* name : {"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}) {
    SCOPED_TRACE(name);
    // The member list is the proof here. check_body_model alone would not notice a pickled member
    // left in, since it accepts joint names pickled beside the arrays.
    EXPECT_THAT(zip_entries(dir() / "smplx" / name),
                ElementsAre("v_template.npy", "f.npy", "weights.npy", "J_regressor.npy", "kintree_table.npy",
                            "shapedirs.npy"));
    EXPECT_TRUE(check_body_model(dir() / "smplx" / name, kSmplx).ok());
  }
  EXPECT_THAT(files_under(dir()), ElementsAre("smplx/SMPLX_FEMALE.npz", "smplx/SMPLX_MALE.npz",
                                              "smplx/SMPLX_NEUTRAL.npz"));
}

TEST_F(AddBodyModels, FromSingleFilesInAnyLetterCase) {
  write_body_model(tmp / "downloads" / "smplx_neutral.npz", kSmplx);
  // The lower-case name is matched to its model and installed under the upper-case spelling.
  // Models still missing are reported in the result and do not make the add fail.
  auto added = add_body_models(workspace(), {tmp / "downloads" / "smplx_neutral.npz"});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_THAT(added->added, ElementsAre("SMPLX_NEUTRAL.npz"));
  EXPECT_THAT(added->missing, ElementsAre("SMPLX_FEMALE.npz", "SMPLX_MALE.npz"));
  EXPECT_THAT(files_under(dir()), ElementsAre("smplx/SMPLX_NEUTRAL.npz"));

  // Added again, a file replaces the one in place.
  write_body_model(tmp / "downloads" / "SMPLX_FEMALE.npz", kSmplx);
  write_body_model(tmp / "downloads" / "SMPLX_MALE.npz", kSmplx);
  added = add_body_models(workspace(), {tmp / "downloads" / "SMPLX_FEMALE.npz", tmp / "downloads" / "SMPLX_MALE.npz",
                                        tmp / "downloads" / "smplx_neutral.npz"});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_THAT(added->missing, IsEmpty());
}

TEST_F(AddBodyModels, ABadFileChangesNothing) {
  // Each case gives this good archive first and the bad file second, so an add that installed
  // files as it went would leave the good models behind. The bad SMPLX_MALE.npz is also in the
  // archive, yet its mesh is what the error must name, not that it was given twice.
  const fs::path good = official_archive();
  write_body_model(tmp / "downloads" / "SMPLX_MALE.npz", kSmpl);  // SMPL's mesh under an SMPL-X name
  write_file(tmp / "downloads" / "notes.txt", "not a model");
  write_zip(tmp / "downloads" / "photos.zip", {{"a.jpg", "jpeg"}});
  // A complete SMPL-X model under a name that says nothing: the kind is taken from the file name
  // and is not worked out from the vertex count.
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
      // A file that is not there is said so, not taken for one of the wrong kind.
      {tmp / "downloads" / "gone.zip", (tmp / "downloads" / "gone.zip").string() + ": does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto added = add_body_models(workspace(), {good, c.file});
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().to_string(), c.error);
    EXPECT_THAT(files_under(dir()), IsEmpty()) << "nothing is put in place, nothing is left behind";
  }
}

// A zip bomb, or a header that lies, must not fill the disk: what an archive
// declares is checked before anything is written, and what it holds while it
// is written.
TEST_F(AddBodyModels, WhatAnArchiveWritesIsLimited) {
  constexpr uint32_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, uint32_t>> declared;  // entry, the size it declares
    std::string error;                                        // "{zip}" stands for the archive
  };
  // 0xfffffffe is 4,294,967,294 bytes, shown as 4.0 GiB; one more is the zip format's mark for a
  // 64-bit size. Four times 900 MiB is 3600 MiB, shown as 3.5 GiB, with each model under 1 GiB, so
  // the limit on the sum is the one met. The 100 bytes pass both limits, and the add must stop
  // once the data goes on beyond them.
  const Case cases[] = {
      {"a model larger than any", {{"SMPLX_MALE.npz", 0xfffffffe}},
       "{zip}: SMPLX_MALE.npz would be 4.0 GiB, more than the 1 GiB a body model file may be "
       "(the real ones are 100 to 300 MB)"},
      {"models larger in all than any set",
       {{"SMPLX_FEMALE.npz", 900 * kMiB}, {"SMPLX_MALE.npz", 900 * kMiB}, {"SMPLX_NEUTRAL.npz", 900 * kMiB},
        {"SMPL_NEUTRAL.npz", 900 * kMiB}},
       "the body models given would be 3.5 GiB in all, more than the 3 GiB that adding them may write "
       "(the real ones are 100 to 300 MB each)"},
      {"a model that holds more than it declares", {{"SMPLX_NEUTRAL.npz", 100}},
       "{zip}: SMPLX_NEUTRAL.npz holds more than the 100 bytes it declares"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the bytes are changed and written back below. The models
    // inside stay as they are and only the declared sizes change, so the test needs no large file.
    const fs::path zip = archive_of("big.zip", {"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz",
                                                "SMPL_NEUTRAL.npz"});
    std::string bytes = read_file(zip);
    for (const auto& [entry, size] : c.declared) bytes = zip_declaring(bytes, entry, size);
    write_file(zip, bytes);
    std::string error = c.error;
    if (auto at = error.find("{zip}"); at != std::string::npos) error.replace(at, 5, zip.string());

    auto added = add_body_models(workspace(), {zip});

    // EXPECT and not ASSERT, so that the folder is still looked at if the add succeeds; the `if`
    // keeps error() from being called on a good result.
    EXPECT_FALSE(added.ok());
    if (!added.ok()) {
      EXPECT_EQ(added.error().to_string(), error);
    }
    EXPECT_THAT(files_under(dir()), IsEmpty()) << "nothing is put in place, nothing is left behind";
  }
}

TEST_F(AddBodyModels, AModelFileLargerThanAnyIsNotCopied) {
  // 1 GiB of nothing (a hole, which takes no room) before a model.
  const fs::path big = tmp / "downloads" / "SMPLX_NEUTRAL.npz";
  fs::create_directories(big.parent_path());
  {
    // The block closes the stream, so the file is complete before it is added. Writing at 1 << 30
    // (1,073,741,824, still within an int) makes it 1 GiB plus one model, just over the limit and
    // shown as "1.0 GiB". The zip is moved by the same amount, to fit the place where it starts.
    std::ofstream out(big, std::ios::binary);
    out.seekp(1 << 30);
    out << zip_moved_by(model_bytes(), 1u << 30);
  }

  auto added = add_body_models(workspace(), {big});

  ASSERT_FALSE(added.ok());
  // The file starts with the hole and not as a zip, which check_body_model refuses as "not an .npz
  // file". Expecting the size message here means that the size is looked at first.
  EXPECT_EQ(added.error().to_string(), big.string() +
                                           ": SMPLX_NEUTRAL.npz would be 1.0 GiB, more than the 1 GiB a body model "
                                           "file may be (the real ones are 100 to 300 MB)");
  EXPECT_THAT(files_under(dir()), IsEmpty());
}

// Everything is checked and staged before anything is put in place: a model
// given twice, or a folder where one goes, leaves the models as they were.
TEST_F(AddBodyModels, WhatCannotAllBePutInPlaceChangesNothing) {
  const fs::path in_place = dir() / "smplx" / "SMPLX_NEUTRAL.npz";
  // The extra member makes the installed file differ from model_bytes(), so a replacement would
  // show in the comparison with `before`.
  write_body_model(in_place, kSmplx, {{"added_before.npy", npy_zeros({1})}});
  const std::string before = read_file(in_place);
  write_file(tmp / "downloads" / "SMPLX_NEUTRAL.npz", model_bytes());
  struct Case {
    std::string name;
    // A function and not a list, because the last case changes the workspace itself. Run in
    // advance, it would put its folder there for the other cases too.
    std::function<std::vector<fs::path>()> files;
    std::string error;  // "{zip}" stands for the first file, "{downloads}" for its folder
  };
  const Case cases[] = {
      {"one model in two folders of an archive",
       [&] {
         return std::vector<fs::path>{archive_of(
             "twice.zip", {"models/smplx/SMPLX_NEUTRAL.npz", "models/smplx/SMPLX_FEMALE.npz", "copy/SMPLX_NEUTRAL.npz"})};
       },
       "SMPLX_NEUTRAL.npz is given twice, as models/smplx/SMPLX_NEUTRAL.npz in {zip} and as copy/SMPLX_NEUTRAL.npz "
       "in {zip}: give each body model once"},
      {"one model in two letter cases",
       [&] { return std::vector<fs::path>{archive_of("cases.zip", {"SMPLX_NEUTRAL.npz", "smplx_neutral.npz"})}; },
       "SMPLX_NEUTRAL.npz is given twice, as SMPLX_NEUTRAL.npz in {zip} and as smplx_neutral.npz in {zip}: give "
       "each body model once"},
      {"an archive and the same model beside it",
       [&] { return std::vector<fs::path>{official_archive(), tmp / "downloads" / "SMPLX_NEUTRAL.npz"}; },
       "SMPLX_NEUTRAL.npz is given twice, as models/smplx/SMPLX_NEUTRAL.npz in {zip} and as "
       "{downloads}/SMPLX_NEUTRAL.npz: give each body model once"},
      {"a folder where a model goes",
       [&] {
         // SMPLX_MALE.npz becomes a folder with a file in it. The archive also holds FEMALE, which
         // has a free place, and NEUTRAL, which is installed already; neither may change when MALE
         // cannot go in.
         fs::remove(dir() / "smplx" / "SMPLX_MALE.npz");
         write_file(dir() / "smplx" / "SMPLX_MALE.npz" / "readme.txt", "a folder of the user's");
         return std::vector<fs::path>{official_archive()};
       },
       (dir() / "smplx" / "SMPLX_MALE.npz").string() + " is a folder, where the body model goes: nothing was added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called before the listing is taken, so that the folder made by the last case counts as there
    // before the add.
    const std::vector<fs::path> files = c.files();
    const std::vector<std::string> files_before = files_under(dir());
    std::string error = c.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{zip}", files[0].string()},
                              std::pair<std::string, std::string>{"{downloads}", (tmp / "downloads").string()}}) {
      // "{zip}" occurs twice in the messages about a single archive, so each key is replaced until
      // none is left. This ends because the paths put in do not hold the key.
      for (auto at = error.find(key); at != std::string::npos; at = error.find(key)) error.replace(at, key.size(), value);
    }

    auto added = add_body_models(workspace(), files);

    EXPECT_FALSE(added.ok());
    if (!added.ok()) {
      EXPECT_EQ(added.error().to_string(), error);
    }
    EXPECT_EQ(files_under(dir()), files_before) << "nothing is put in place, nothing is left behind";
    // Compared inside EXPECT_TRUE, so that a failure prints the note and not two binary files.
    EXPECT_TRUE(read_file(in_place) == before) << "the model in place is as it was";
  }
}

// On a full disk the message names the cause and the file being written, not
// the archive it comes from.
TEST_F(AddBodyModels, AFailedWriteNamesItsCauseAndThePath) {
  write_file(tmp / "downloads" / "SMPLX_NEUTRAL.npz", model_bytes());
  struct Case {
    std::string name;
    fs::path file;
    std::string written;  // the model whose write fails
  };
  // The inputs are built here, and half a model is measured below, before the limit is set: under
  // it, writing them would fail too. From the archive the first model, SMPLX_FEMALE, is the one to
  // fail.
  const Case cases[] = {
      {"from an archive", official_archive(), "SMPLX_FEMALE.npz"},
      {"from a file of its own", tmp / "downloads" / "SMPLX_NEUTRAL.npz", "SMPLX_NEUTRAL.npz"},
  };
  const size_t half_a_model = model_bytes().size() / 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is made inside the block, and the optional keeps it after the limit has ended, so
    // the checks and their output are not held to the limit.
    std::optional<Result<AddedBodyModels>> added;
    {
      FileSizeLimit limit(half_a_model);
      added.emplace(add_body_models(workspace(), {c.file}));
    }
    EXPECT_FALSE(added->ok());
    if (!added->ok()) {
      // A write past a file size limit gives EFBIG where a full disk would give ENOSPC; the
      // message must carry the system's text for whichever it was.
      EXPECT_EQ(added->error().to_string(),
                "writing " + (dir() / "smplx" / c.written).string() + " failed: " + os_error_text(EFBIG));
    }
    EXPECT_THAT(files_under(dir()), IsEmpty()) << "nothing is put in place, nothing is left behind";
  }
}

TEST(BodyModels, TheMessageSaysWhatTheyAreAndWhereToGetThem) {
  // The whole text is compared, so a new version, address or command in the message has to be
  // changed here as well. The names passed in appear in the first line.
  EXPECT_EQ(body_models_needed_message({"SMPLX_NEUTRAL.npz"}),
            "GVHMR needs the SMPL-X body model, which is not installed (missing: SMPLX_NEUTRAL.npz).\n"
            "Its authors license it for free to registered users: sign up at https://smpl-x.is.tue.mpg.de, "
            "download SMPL-X v1.1 (NPZ+PKL), then add the downloaded archive with \"Add body models…\" "
            "(or: movelta-cli runtime add-body-model FILE).");
}

}  // namespace
}  // namespace movelta
