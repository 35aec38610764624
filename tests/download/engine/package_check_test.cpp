// SPDX-License-Identifier: MIT
#include "download/engine/package_check.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/aria2_test_support.h"

namespace kestrune {
namespace {

// A file name and the token Md5TokenOf must find in it, or none.
struct TokenCase {
  const char* name;
  const char* fileName;
  std::optional<std::string> token;
};

class Md5TokenOfTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Md5TokenOfTest, FindsTheOneTenDigitField) {
  EXPECT_EQ(Md5TokenOf(GetParam().fileName), GetParam().token) << GetParam().fileName;
}

// Fields are split by underscores and dots, not dashes. A field counts only when it is exactly ten
// hex digits with at least one letter, and a name gives a token only when exactly one such field
// is there; the same field twice counts as two.
INSTANTIATE_TEST_SUITE_P(
    Names, Md5TokenOfTest,
    ::testing::Values(TokenCase{"FastbootPackage", "cancro_images_6.1.7_4.4_cn_7a1b2c3d4e.tgz", "7a1b2c3d4e"},
                      TokenCase{"RecoveryPackage", "miui_MI3W_6.1.7_7a1b2c3d4e_4.4.zip", "7a1b2c3d4e"},
                      TokenCase{"UpperCaseIsLowered", "miui_MI3W_6.1.7_7A1B2C3D4E_4.4.zip", "7a1b2c3d4e"},
                      TokenCase{"WholeNameIsTheToken", "7a1b2c3d4e", "7a1b2c3d4e"},
                      TokenCase{"OnlyLetters", "rom_abcdefabcd.zip", "abcdefabcd"},
                      TokenCase{"AllDigitsIsADate", "rom_2015061012.zip", std::nullopt},
                      TokenCase{"NineDigits", "rom_7a1b2c3d4.zip", std::nullopt},
                      TokenCase{"ElevenDigits", "rom_7a1b2c3d4e5.zip", std::nullopt},
                      TokenCase{"NotHex", "rom_7a1b2c3d4g.zip", std::nullopt},
                      TokenCase{"DashDoesNotSeparate", "rom-7a1b2c3d4e.zip", std::nullopt},
                      TokenCase{"TwoCandidates", "rom_7a1b2c3d4e_0123456789ab_ffffffffff.zip", std::nullopt},
                      TokenCase{"SameCandidateTwice", "7a1b2c3d4e_7a1b2c3d4e.zip", std::nullopt},
                      TokenCase{"EmptyFieldsAround", "__7a1b2c3d4e..zip", "7a1b2c3d4e"},
                      TokenCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class Md5OfFileTest : public ::testing::Test {
 protected:
  // Writes the content into the fixture's temporary folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = folder_ / name;
    test::WriteFile(path, content);
    return path;
  }

  // Neither a multiple of the read size nor small: the last read is partial.
  std::string WriteLargeFile() {
    // 5 MiB plus 12345 bytes, filled from a simple generator so the bytes are not all alike.
    std::string content(5 * 1024 * 1024 + 12345, '\0');
    unsigned state = 12345;
    for (char& c : content) {
      state = state * 1103515245 + 12345;
      c = static_cast<char>(state >> 16);
    }
    return Write("large.bin", content);
  }

  test::TempFolder folder_;
};

// First in the file: each case runs in a process of its own under CTest, and
// nothing before it may have checked a file.
TEST_F(Md5OfFileTest, HashingLibraryLoadsAtTheFirstCheckNotBefore) {
  // RTLD_NOLOAD returns the library only if it is already loaded, so null here means nothing has
  // loaded libcrypto yet.
  EXPECT_EQ(::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(Md5OfFile(Write("f", "a")), "0cc175b9c0f1b6a831c399e269772661");
  // The first hash loaded it.
  EXPECT_NE(::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Md5OfFileTest, KnownDigests) {
  const struct {
    std::string content, md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  // Each case writes over the same file "f".
  for (const auto& c : cases) EXPECT_EQ(Md5OfFile(Write("f", c.content)), c.md5) << c.content.size() << " bytes";
}

TEST_F(Md5OfFileTest, MultiMebibyteFileAgreesWithMd5sum) {
  const std::string path = WriteLargeFile();
  // The system's md5sum tool gives a digest computed apart from the code under test.
  std::FILE* pipe = ::popen(("md5sum '" + path + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  // md5sum's line starts with the 32 hex digits of the digest.
  EXPECT_EQ(Md5OfFile(path), std::string(line, 32));
}

TEST_F(Md5OfFileTest, ProgressRisesOncePerPercentAndEndsAt100) {
  const std::string path = WriteLargeFile();
  // The empty file is in the loop too: with no bytes to read, it must still report 100.
  for (const std::string& file : {path, Write("empty", "")}) {
    std::vector<int> told;
    ASSERT_TRUE(Md5OfFile(file, [&](int percent) { told.push_back(percent); }));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), 100);
    // Strictly rising values from 0 to 100 allow at most 101 reports.
    EXPECT_LE(told.size(), 101u);
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_GE(told[i], 0);
      if (i > 0) {
        EXPECT_GT(told[i], told[i - 1]) << "at " << i;
      }
    }
  }
}

TEST_F(Md5OfFileTest, StopGivesNothingAndNo100) {
  const std::string path = WriteLargeFile();
  std::atomic<bool> stop{true};
  // A stop flag that is already set before the call gives no digest.
  EXPECT_EQ(Md5OfFile(path, {}, &stop), std::nullopt);

  // Raised mid-way, as a closing window would.
  stop = false;
  std::vector<int> told;
  EXPECT_EQ(Md5OfFile(
                path,
                [&](int percent) {
                  told.push_back(percent);
                  // Raised at the first report above 0, so hashing stops part way.
                  if (percent > 0) stop = true;
                },
                &stop),
            std::nullopt);
  ASSERT_FALSE(told.empty());
  // A stopped run never reports 100.
  EXPECT_LT(told.back(), 100);

  stop = false;
  // The same file, with the flag cleared, hashes in full.
  EXPECT_TRUE(Md5OfFile(path, {}, &stop));
}

TEST_F(Md5OfFileTest, UnreadableGivesNothing) {
  bool told = false;
  auto progress = [&](int) { told = true; };
  EXPECT_EQ(Md5OfFile(folder_ / "missing.tgz", progress), std::nullopt);
  // A file that cannot be opened reports no progress at all.
  EXPECT_FALSE(told);
  EXPECT_EQ(Md5OfFile(folder_.path(), progress), std::nullopt) << "a folder opens but cannot be read";
  EXPECT_EQ(Md5OfFile(""), std::nullopt);
  if (::geteuid() != 0) {  // root reads any file
    const std::string locked = Write("locked.tgz", "abc");
    // Mode 0 leaves the owner no read permission.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(Md5OfFile(locked), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrune
