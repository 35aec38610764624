// SPDX-License-Identifier: MIT
#include "download/engine/file_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/engine/aria2_test_support.h"
#include "support/loopback_server.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// One naming case: the name as the page gives it, and the file name MakeSafeFileName must make of
// it.
struct NameCase {
  const char* label;
  std::string page;
  std::string expected;
};

// Makes gtest print the case's label instead of the raw bytes, some of which are control or
// ill-formed ones.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

const std::string kLongChinese = [] {
  std::string s;
  // Each repetition is two three-byte characters, 6 bytes, so the string has 600 bytes.
  for (int i = 0; i < 100; ++i) s += "线刷";  // 600 bytes
  return s;
}();

// Each replaced character becomes one underscore. In "../../etc/passwd" the two dots and the
// slash, twice over, give six underscores before "etc_passwd". A stem that is empty, or made only
// of replaced characters, becomes "download" while the extension is kept.
const std::vector<NameCase> kHostileNames = {
    {"Plain", "miui_MI3W_V7.0.5.0_4.4.zip", "miui_MI3W_V7.0.5.0_4.4.zip"},
    {"Chinese", "线刷包_V7.0.5.tgz", "线刷包_V7.0.5.tgz"},
    {"ParentThenHome", "..${HOME}_3fcb1f6f3b.tgz", "____HOME__3fcb1f6f3b.tgz"},
    {"PathUp", "../../etc/passwd", "______etc_passwd"},
    {"Absolute", "/etc/cron.d/x.tgz", "_etc_cron.d_x.tgz"},
    {"DotsInside", "a/../b..c.tgz", "a____b__c.tgz"},
    {"Backslashes", "..\\..\\win.ini", "______win.ini"},
    {"CommandSubstitution", "$(touch x)`id`.tgz", "__touch x__id_.tgz"},
    {"ShellMetacharacters", "a;b|c&d'e\"f<g>h*i?j!k{l}m[n]o~p#q.zip", "a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p_q.zip"},
    {"WindowsReserved", "con:aux<1>.zip", "con_aux_1_.zip"},
    {"Nul", std::string("pkg\0/../x.tgz", 13), "pkg_____x.tgz"},
    {"Controls", "a\tb\nc\x7f\xc2\x85.tgz", "a_b_c__.tgz"},
    {"BidiOverride", "abc\xe2\x80\xaegpj.exe", "abc_gpj.exe"},
    {"IllFormedUtf8", "pkg\xff\xc0\x41.tgz", "pkg__A.tgz"},
    {"OnlyDots", "...", "download"},
    {"TwoDots", "..", "download"},
    {"Empty", "", "download"},
    {"OnlyExtension", ".tgz", "download.tgz"},
    {"NothingButReplacedCharacters", "$()`;.zip", "download.zip"},
    {"Hidden", ".bashrc", "download.bashrc"},
    {"OptionLike", "--output=x.zip", "__output=x.zip"},
    {"VeryLong", kLongChinese + ".tgz", kLongChinese.substr(0, 234) + ".tgz"},
    {"VeryLongCutInsideACharacter", "a" + kLongChinese + ".tgz", "a" + kLongChinese.substr(0, 231) + ".tgz"},
};

class SafeFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFileNameTest, IsAPlainNameThatKeepsTheExtension) {
  const NameCase& c = GetParam();
  const SafeFileName safe = MakeSafeFileName(c.page);
  EXPECT_EQ(safe.name, c.expected);
  EXPECT_EQ(safe.changed, c.expected != c.page);
  // In the long cases the stem keeps 234 bytes, 78 whole characters, before ".tgz". With a leading
  // "a" the Chinese part could take 233 bytes, which would split a three-byte character, so it
  // stops at 231.
  EXPECT_LE(safe.name.size(), kMaxFileNameBytes);
  // Run again over its own output, the check reports the name as safe.
  EXPECT_TRUE(IsSafeFileName(safe.name)) << "made safe twice changes it again";
  // An input counts as safe exactly when making it safe leaves it unchanged.
  EXPECT_EQ(IsSafeFileName(c.page), !safe.changed);
}

INSTANTIATE_TEST_SUITE_P(Names, SafeFileNameTest, ::testing::ValuesIn(kHostileNames),
                         [](const auto& info) { return std::string(info.param.label); });

// Every name above handed to a real aria2 as `out`: each lands as one file
// directly in the download folder, and nothing appears beside that folder.
TEST(SafeFileNameOnDiskTest, Aria2WritesEachNameInsideTheDownloadFolder) {
  test::TempFolder root;
  const std::string folder = root / "downloads";
  fs::create_directories(folder);
  // ${HOME} as aria2 would expand it: a folder the test watches.
  fs::create_directories(root / "home");
  test::LoopbackServer server;
  auto body = std::make_shared<const std::string>("package bytes");
  test::ServePackage(server, "/pkg.tgz", body);
  server.Start();
  // Renaming is off and overwriting is on, so each file lands under exactly the name given, where
  // the wait below looks for it.
  test::Aria2Process aria2(root / "home", 0, "", {"--auto-file-renaming=false", "--allow-overwrite=true"});
  ASSERT_TRUE(aria2.answering());

  for (const NameCase& c : kHostileNames) {
    SCOPED_TRACE(c.label);
    const std::string name = MakeSafeFileName(c.page).name;
    const nlohmann::json added = test::RawRpc(
        aria2.port(), "aria2.addUri",
        nlohmann::json::array({nlohmann::json::array({server.Url("/pkg.tgz")}), {{"dir", folder}, {"out", name}}}));
    ASSERT_TRUE(added.contains("result")) << added.dump();
    EXPECT_TRUE(test::WaitForDownload(folder + "/" + name, *body));
    // Removed so that each case starts from an empty folder and the check below sees only its own
    // files.
    EXPECT_TRUE(fs::remove(folder + "/" + name));
    EXPECT_EQ(test::FileNames(folder), std::vector<std::string>{}) << "a folder or a second file was made";
    // Nothing was made beside the download folder, and nothing in the watched home folder.
    EXPECT_EQ(test::FileNames(root.path()), (std::vector<std::string>{"downloads", "home"}));
    EXPECT_EQ(test::FileNames(root / "home"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrune
