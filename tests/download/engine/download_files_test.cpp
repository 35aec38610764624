// SPDX-License-Identifier: MIT
// What the engine reads of a row's files before it trusts them: the first
// bytes of a complete package, and aria2's control file beside a partial one.
#include "download/engine/download_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "download/engine/aria2_test_support.h"
#include "download/engine/file_name.h"

namespace kestrune {
namespace {

namespace files = download_files;
using test::TempFolder;

// The longest name a page can give, in its last numbered copy: its partial
// file, aria2's control file beside that, and the finished file are all
// names the file system takes.
TEST(ClaimTest, TheLastCopyOfTheLongestNameStillFitsWithAria2sControlFile) {
  TempFolder folder;
  const std::string name = std::string(kMaxFileNameBytes - 4, 'a') + ".zip";
  std::set<std::string> taken;
  for (int n = 1; n < files::kMostCopies; ++n) taken.insert(files::NumberedName(name, n));
  int error = 0;
  const auto claim = files::ClaimNew(folder.path(), name, taken, &error);
  ASSERT_TRUE(claim) << "errno " << error;
  EXPECT_EQ(claim->fileName, files::NumberedName(name, files::kMostCopies));
  const int control = ::open((folder / (claim->partName + ".aria2")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(control, 0) << "errno " << errno;
  if (control >= 0) ::close(control);
  EXPECT_EQ(files::Finish(folder.path(), claim->partName, name, false, taken), claim->fileName);
}

TEST(ContentMatchesNameTest, AnArchiveBeginsAsItsNameSays) {
  const std::string zip("PK\x03\x04rest", 8), gzip("\x1f\x8b\x08rest", 7), page = "<!DOCTYPE html><html>";
  struct Case {
    const char* name;
    std::string bytes;
    bool matches;
  };
  const Case cases[] = {
      {"a.zip", zip, true},  {"a.zip", page, false},   {"a.zip", gzip, false}, {"a.zip", "PK", false},
      {"a.zip", "", false},  {"a.tgz", gzip, true},    {"a.tgz", page, false}, {"a.tar.gz", gzip, true},
      {"a.tgz", zip, false}, {"a (2).zip", zip, true}, {"a.img", page, true},  {"a", page, true},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.bytes);
    test::WriteFile(folder / "file", c.bytes);
    EXPECT_EQ(files::ContentMatchesName(folder / "file", c.name), c.matches);
  }
  EXPECT_FALSE(files::ContentMatchesName(folder / "absent", "a.zip"));
}

// aria2's control file of an HTTP download: version 1, no info hash, a 1 MiB
// piece length, a 2 MiB file, two pieces' bitfield, one piece in flight.
std::string ControlFile() {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string bytes("\x00\x01", 2);
  bytes += be32(0) + be32(0);                                                     // extension, info hash length
  bytes += be32(1 << 20) + be32(0) + be32(2 << 20) + std::string(8, '\0');        // piece, total, upload
  bytes += be32(1) + std::string(1, '\x80');                                      // bitfield
  bytes += be32(1) + be32(1) + be32(1 << 20) + be32(8) + std::string(8, '\xff');  // one piece in flight
  return bytes;
}

TEST(ControlFileTest, OneCutShortOrOfAnotherShapeIsDamaged) {
  const std::string whole = ControlFile();
  ASSERT_EQ(whole.size(), 59u) << "the size aria2 writes for such a download";
  TempFolder folder;
  EXPECT_FALSE(files::ControlFileDamaged(folder.path(), "p.zip.part")) << "none at all is not damaged";
  struct Case {
    const char* name;
    std::string bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"whole", whole, false},
      {"empty", "", true},
      {"cut in the header", whole.substr(0, 20), true},
      {"cut in the piece in flight", whole.substr(0, 50), true},
      {"one byte short", whole.substr(0, 58), true},
      {"a byte too many", whole + "x", true},
      {"another version", std::string("\x00\x02", 2) + whole.substr(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(folder / "p.zip.part.aria2", c.bytes);
    EXPECT_EQ(files::ControlFileDamaged(folder.path(), "p.zip.part"), c.damaged);
  }
}

TEST(ControlFileTest, StartingAfreshEmptiesThePartialFileAndDropsTheControlFile) {
  TempFolder folder;
  test::WriteFile(folder / "p.zip.part", "half a package");
  test::WriteFile(folder / "p.zip.part.aria2", "damaged");
  files::StartPartAfresh(folder.path(), "p.zip.part");
  EXPECT_EQ(test::ReadFile(folder / "p.zip.part"), "");
  EXPECT_EQ(test::FileNames(folder.path()), std::vector<std::string>{"p.zip.part"});
  EXPECT_EQ(files::JudgePart(folder.path(), "p.zip.part"), files::PartOnDisk::Resumable);
}

}  // namespace
}  // namespace kestrune
