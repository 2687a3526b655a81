// Replacing a file whole: the mode a new or old file ends with, and what a failure leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "utils/file.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using utils::FileModeRule;

// Keeps the permission, set-id and sticky bits and drops the file type; a failed stat fails the
// test and gives 0, since st starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts the entries of dir, not recursing; the tests expect 1 to show that no temporary file was
// left beside the target.
size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// kNewFileOnly applies the mode less the umask, and only when creating: 0664 under umask 022 gives
// 0644, and an existing file keeps its mode. kExactly gives the exact mode whatever the umask, to
// an existing file too.
TEST(WriteFileAtomically, ModeOfNewAndReplacedFiles) {
  struct Case {
    const char* name;
    int old_mode;  // -1: no file before
    mode_t mode;
    FileModeRule rule;
    mode_t umask;
    mode_t want;
  } cases[] = {
      {"new file, mode less the umask", -1, 0664, FileModeRule::kNewFileOnly, 022, 0644},
      {"new file, no umask", -1, 0664, FileModeRule::kNewFileOnly, 0, 0664},
      {"old file keeps its mode", 0600, 0664, FileModeRule::kNewFileOnly, 022, 0600},
      {"new secret, whatever the umask", -1, 0600, FileModeRule::kExactly, 0, 0600},
      {"new secret, under a umask that takes the owner's write", -1, 0600, FileModeRule::kExactly, 0277, 0600},
      {"old file readable by others becomes a secret", 0644, 0600, FileModeRule::kExactly, 022, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f.yaml");
    if (c.old_mode >= 0) {
      // The old contents are longer than "new", so reading back exactly "new" shows that the file
      // was replaced, not written over in place with an old tail left behind.
      WriteFile(path, "old contents, longer than the new ones");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    // The umask is process-wide, so it is changed only around this call and put back before any
    // assertion can end the case.
    const mode_t saved = ::umask(c.umask);
    utils::Error err = utils::WriteFileAtomically(path, "new", c.mode, c.rule);
    ::umask(saved);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(EntriesIn(dir.path()), 1u);  // no temporary file is left beside it
  }
}

// A file another user owns (nats.json after a sudo run) keeps its owner when replaced; a
// secret becomes the writer's own.
TEST(WriteFileAtomically, OwnerOfReplacedFile) {
  // Giving a file to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give files away";
  constexpr uid_t kOther = 4321;
  struct Case {
    FileModeRule rule;
    uid_t want;
  } cases[] = {{FileModeRule::kNewFileOnly, kOther}, {FileModeRule::kExactly, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    TempDir dir;
    const std::string path = dir.file("f");
    WriteFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
    utils::Error err = utils::WriteFileAtomically(path, "new", 0600, c.rule);
    ASSERT_FALSE(err) << err.text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // With kNewFileOnly the replaced file keeps owner and group 4321; with kExactly both become
    // the writer's, here root's 0.
    EXPECT_EQ(st.st_uid, c.want);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(c.want));
    EXPECT_EQ(ReadFile(path), "new");
  }
}

TEST(WriteFileAtomically, FailureLeavesWhatWasThereAndNoTemporaryFile) {
  TempDir dir;
  // The directory is missing: nothing can be created.
  const std::string missing = dir.file("absent/f");
  utils::Error err = utils::WriteFileAtomically(missing, "x", 0664);
  // A missing parent directory fails at the open, and the error reads "open <path>: <reason>".
  EXPECT_EQ(err.text(), "open " + missing + ": no such file or directory");

  // A directory stands where the file goes: the rename fails and the directory stays.
  const std::string taken = dir.file("taken");
  dir.write("taken/keep", "kept");
  // For both rules the rename over a directory fails, the directory and its contents stay, and it
  // remains the only entry in dir, so the temporary file was removed.
  for (FileModeRule rule : {FileModeRule::kNewFileOnly, FileModeRule::kExactly}) {
    err = utils::WriteFileAtomically(taken, "x", 0600, rule);
    EXPECT_EQ(err.text(), "rename " + taken + ": is a directory");
    EXPECT_EQ(ReadFile(taken + "/keep"), "kept");
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
  }
}

TEST(WriteFileAtomically, RelativePathIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  const auto saved = std::filesystem::current_path();
  // The working directory is process-wide; it is put back before the assertions so a failure
  // cannot leave the process elsewhere.
  std::filesystem::current_path(dir.path());
  utils::Error err = utils::WriteFileAtomically("plain", "data", 0644);
  std::filesystem::current_path(saved);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir.file("plain")), "data");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

}  // namespace
