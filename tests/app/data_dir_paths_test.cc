/*
 * Checks which paths read_artifact will read and which error text it gives for the rest. The
 * fixture builds a data directory d and a sibling o on disk, joined by symlinks in both
 * directions, and a table of paths is then read against d. Further tests cover a file without
 * permissions, a data directory that does not exist and a file of several megabytes. GoogleTest
 * makes a new fixture object for each test, so SetUp lays out the tree again every time.
 */
#include "app/commands/data_dir_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::TempDir;
using testing::write_file;

// read_artifact only reads files inside the data directory.
class ReadArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    d = root.path() / "Movelta";
    o = root.path() / "outside";
    write_file(d / "jobs" / "j" / "mesh.glb", "GLB!");
    write_file(d / "jobs" / "j" / "empty.glb", "");
    // The %20 is literally part of the name. The table reads it as spelled and expects "percent
    // name.glb" to be missing, so paths must not be URL-decoded.
    write_file(d / "percent%20name.glb", "pct");
    write_file(d / "ünïcode name.glb", "uni");
    write_file(o / "secret.txt", "secret");
    // These two siblings begin with the same characters as d, so a check that compared bare string
    // prefixes would let them through.
    write_file(root.path() / "Movelta-suffix" / "file.glb", "sibling");
    write_file(root.path() / "Moveltax" / "file.glb", "sibling2");
    fs::create_symlink(d / "jobs" / "j" / "mesh.glb", d / "in_to_in.glb");
    fs::create_symlink(o / "secret.txt", d / "in_to_out.txt");
    // The spelling of this path is outside d but its target is inside, and the table expects it to
    // be read: the resolved location decides.
    fs::create_symlink(d / "jobs" / "j" / "mesh.glb", o / "out_to_in.glb");
    fs::create_symlink(o, d / "dir_to_out");
    fs::create_symlink(d, o / "data_link");
    // A link to itself never resolves, which gives the ELOOP error, number 40 on Linux.
    fs::create_symlink(d / "loop", d / "loop");
    fs::create_symlink(d / "gone.glb", d / "dangling.glb");
    write_file(d / "locked.glb", "locked");
    ::chmod((d / "locked.glb").c_str(), 0);
    // A FIFO's open waits for a writer: reading one hung the window.
    ::mkfifo((d / "jobs" / "j" / "fifo.glb").c_str(), 0644);
  }
  TempDir root;
  fs::path d, o;
};

TEST_F(ReadArtifact, ConfinesReadsToTheDataDir) {
  const std::string outside = "path is outside the Movelta data dir";
  // A missing file gives this error even under o, so a path that cannot be resolved is not
  // reported as outside.
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eisdir = "Is a directory (os error 21)";
  const std::string d_ = d.string(), o_ = o.string(), r_ = root.path().string();
  struct Case {
    std::string path;
    bool ok;
    std::string expect;  // bytes, or the error text
  } cases[] = {
      {d_ + "/jobs/j/mesh.glb", true, "GLB!"},
      {d_ + "/jobs/j/empty.glb", true, ""},
      {d_ + "/jobs/j/../j/mesh.glb", true, "GLB!"},
      {d_ + "/jobs/../jobs/j/mesh.glb", true, "GLB!"},
      {d_ + "/../Movelta/jobs/j/mesh.glb", true, "GLB!"},
      {d_ + "/./jobs/./j/mesh.glb", true, "GLB!"},
      {d_ + "//jobs//j//mesh.glb", true, "GLB!"},
      {d_ + "/in_to_in.glb", true, "GLB!"},
      {o_ + "/out_to_in.glb", true, "GLB!"},
      {o_ + "/data_link/jobs/j/mesh.glb", true, "GLB!"},
      {d_ + "/percent%20name.glb", true, "pct"},
      {d_ + "/ünïcode name.glb", true, "uni"},
      {d_ + "/jobs/j/../../../outside/secret.txt", false, outside},
      {d_ + "/in_to_out.txt", false, outside},
      {d_ + "/dir_to_out/secret.txt", false, outside},
      {r_ + "/Movelta-suffix/file.glb", false, outside},
      {r_ + "/Moveltax/file.glb", false, outside},
      {o_ + "/secret.txt", false, outside},
      {"/etc/hostname", false, outside},
      {"/", false, outside},
      {d_, false, eisdir},
      {d_ + "/", false, eisdir},
      {d_ + "/jobs", false, eisdir},
      {d_ + "/jobs/", false, eisdir},
      {o_ + "/data_link", false, eisdir},
      {d_ + "/jobs/j/mesh.glb/", false, "Not a directory (os error 20)"},
      {d_ + "/jobs/j/fifo.glb", false, "not a regular file"},
      {"/dev/null", false, outside},
      {d_ + "/missing.glb", false, enoent},
      {o_ + "/missing.glb", false, enoent},
      {d_ + "/percent name.glb", false, enoent},
      {d_ + "/dangling.glb", false, enoent},
      {d_ + "/loop", false, "Too many levels of symbolic links (os error 40)"},
      {"jobs/j/mesh.glb", false, enoent},
      {"", false, enoent},
      {d_ + "/jobs/j/mesh.glb\n", false, enoent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read_artifact(d, c.path);
    // ASSERT ends the test at the first wrong outcome, so the next line compares bytes with bytes
    // or error with error.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r.value() : r.error().to_string());
    EXPECT_EQ(r.ok() ? r.value() : r.error().to_string(), c.expect);
  }
}

TEST_F(ReadArtifact, UnreadableFilesAndAMissingDataDir) {
  auto locked = read_artifact(d, (d / "locked.glb").string());
  if (::geteuid() == 0) {
    EXPECT_TRUE(locked.ok());  // root reads whatever the permissions say
  } else {
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().to_string(), "Permission denied (os error 13)");
  }
  // The mesh itself exists, so the error comes from the missing data directory.
  auto gone = read_artifact(root.path() / "NoDataDir", (d / "jobs" / "j" / "mesh.glb").string());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().to_string(), "No such file or directory (os error 2)");
}

TEST_F(ReadArtifact, ReadsLargeFilesWhole) {
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so blocks of a power of two that were dropped or
  // swapped would not line up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(d / "big.glb", big);
  auto r = read_artifact(d, (d / "big.glb").string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), big);
}

}  // namespace
}  // namespace movelta
