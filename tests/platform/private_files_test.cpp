// SPDX-License-Identifier: MIT
#include "platform/private_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_folder.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Gives the permission bits of the path itself, not of a link's target, since lstat does not
// follow links; the 07777 mask drops the file-type bits. A path that cannot be stat'ed reads as 0,
// so a missing file fails the comparison instead of stopping the test.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StateFolderTest, MissingFoldersAreMadePrivateAndAnExistingOneIsTightened) {
  TempFolder root;
  ASSERT_TRUE(EnsurePrivateFile(root / "state/kestrune/aria2.session"));
  EXPECT_EQ(Mode(root / "state"), 0700u);
  EXPECT_EQ(Mode(root / "state/kestrune"), 0700u);
  EXPECT_EQ(Mode(root / "state/kestrune/aria2.session"), 0600u);

  // Left readable by an older version: tightened, the content kept.
  ASSERT_EQ(::chmod((root / "state/kestrune").c_str(), 0755), 0);
  // The content is written before the mode is loosened, so the second call is checked both for
  // tightening and for keeping what is inside.
  test::WriteFile(root / "state/kestrune/aria2.session", "http://x/a.zip\n gid=1\n");
  ASSERT_EQ(::chmod((root / "state/kestrune/aria2.session").c_str(), 0644), 0);
  ASSERT_TRUE(EnsurePrivateFile(root / "state/kestrune/aria2.session"));
  EXPECT_EQ(Mode(root / "state/kestrune"), 0700u);
  EXPECT_EQ(Mode(root / "state/kestrune/aria2.session"), 0600u);
  EXPECT_EQ(test::ReadFile(root / "state/kestrune/aria2.session"), "http://x/a.zip\n gid=1\n");
}

TEST(StateFolderTest, WhatIsNotAFolderOrAPlainFileIsRefusedAndLeftAlone) {
  TempFolder root;
  test::WriteFile(root / "file", "x");
  EXPECT_FALSE(EnsurePrivateFolder(root / "file"));
  // A plain file where a parent folder should be makes the file request fail too.
  EXPECT_FALSE(EnsurePrivateFile(root / "file/aria2.session"));

  test::WriteFile(root / "elsewhere", "someone's");
  ASSERT_EQ(::chmod((root / "elsewhere").c_str(), 0644), 0);
  // The link carries the file's name, and its target is readable by others: a refusal that still
  // changed the mode through the link shows up as 0600 on "elsewhere".
  fs::create_symlink(root / "elsewhere", root / "aria2.session");
  EXPECT_FALSE(EnsurePrivateFile(root / "aria2.session"));
  EXPECT_EQ(Mode(root / "elsewhere"), 0644u) << "not reached through the link";

  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  // A plain open of a FIFO waits for a writer, so this expectation finishes only if the check
  // never blocks there.
  EXPECT_FALSE(EnsurePrivateFile(root / "fifo")) << "and returns at once";
}

TEST(WriteAtomicallyTest, WritesTheWholeFilePrivatelyAndLeavesNothingElse) {
  TempFolder root;
  test::WriteFile(root / "list", "old");
  // A zero error code converts to false, so ASSERT_FALSE here means success.
  ASSERT_FALSE(WriteAtomically(root / "list", "new content"));
  EXPECT_EQ(test::ReadFile(root / "list"), "new content");
  EXPECT_EQ(Mode(root / "list"), 0600u);
  ASSERT_FALSE(WriteAtomically(root / "made/private/list", "x")) << "its folder is made";
  EXPECT_EQ(Mode(root / "made/private"), 0700u);
  // Only the two names the test made are present, so no temporary file is left beside them.
  EXPECT_EQ(test::FileNames(root.path()), (std::vector<std::string>{"list", "made"}));
}

TEST(WriteAtomicallyTest, AFailureSaysWhyAndLeavesTheOldFileAndNoTemporaryOne) {
  TempFolder root;
  test::WriteFile(root / "file", "x");
  EXPECT_EQ(WriteAtomically(root / "file/list", "new"), std::errc::not_a_directory);

  // A folder where the file should be: the rename is what fails.
  fs::create_directories(root / "taken/inside");
  EXPECT_EQ(WriteAtomically(root / "taken", "new"), std::errc::is_a_directory);
  // Neither failed write leaves a temporary file, and the existing file keeps its old content.
  EXPECT_EQ(test::FileNames(root.path()), (std::vector<std::string>{"file", "taken"}));
  EXPECT_EQ(test::ReadFile(root / "file"), "x");
}

}  // namespace
}  // namespace kestrune
