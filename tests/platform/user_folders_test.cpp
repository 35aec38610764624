// SPDX-License-Identifier: MIT
// Where the desktop keeps a user's things, and the names of Kestrune's own
// files, which a newer version must keep finding.
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace kestrune {
namespace {

using test::ScopedEnv;
using test::TempFolder;

struct FolderCase {
  const char* name;
  std::optional<std::string> xdgDownloadDir;
  std::optional<std::string> userDirsLine;  // written to user-dirs.dirs
  std::string expected;                     // "~" stands for the home folder
  const char* homeTail = "";                // appended to $HOME as set
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class UserDownloadFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UserDownloadFolderTest, FollowsTheDesktopsSetting) {
  TempFolder home, config;
  const FolderCase& c = GetParam();
  if (c.userDirsLine)
    test::WriteFile(config / "user-dirs.dirs", "# written by xdg-user-dirs-update\n" + *c.userDirsLine + "\n");
  ScopedEnv h("HOME", home.path() + c.homeTail), x("XDG_CONFIG_HOME", config.path()),
      d("XDG_DOWNLOAD_DIR", c.xdgDownloadDir);

  std::string expected = c.expected;
  if (expected.rfind("~", 0) == 0) expected = home.path() + expected.substr(1);
  EXPECT_EQ(UserDownloadFolder(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UserDownloadFolderTest,
    ::testing::Values(
        FolderCase{"NothingSet", std::nullopt, std::nullopt, "~/Downloads"},
        FolderCase{"UnderHome", std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/下载")", "~/下载"},
        FolderCase{"Absolute", std::nullopt, R"(XDG_DOWNLOAD_DIR="/srv/dl/")", "/srv/dl"},
        FolderCase{"HomeItselfMeansNone", std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/")", "~/Downloads"},
        FolderCase{"EnvironmentFirst", std::string("/data/in"), R"(XDG_DOWNLOAD_DIR="$HOME/x")", "/data/in"},
        FolderCase{"RelativeEnvironmentIgnored", std::string("in"), std::nullopt, "~/Downloads"},
        // One folder, one spelling: the download list knows its rows by it.
        FolderCase{"EnvironmentSpeltLoosely", std::string("/data//x/../in/./"), std::nullopt, "/data/in"},
        FolderCase{"HomeWithASlashAtTheEnd", std::nullopt, std::nullopt, "~/Downloads", "/"},
        FolderCase{"HomeItselfSpeltLoosely", std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/.")", "~/Downloads", "//"},
        // Read as xdg-user-dirs reads its own file: a later setting overrides an
        // earlier one (a relative one is none), and a backslash takes the
        // character after it as it is.
        FolderCase{"TheLastSettingCounts", std::nullopt,
                   "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"", "~/下载"},
        FolderCase{"ALaterRelativeLineIsNoSetting", std::nullopt,
                   "XDG_DOWNLOAD_DIR=\"/srv/dl\"\nXDG_DOWNLOAD_DIR=\"dl\"", "/srv/dl"},
        FolderCase{"EscapedCharacters", std::nullopt, R"(XDG_DOWNLOAD_DIR="$HOME/a \"b\" \$c \\d")",
                   R"(~/a "b" $c \d)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultStateFolderTest, LivesInTheUsersStateHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(DefaultStateFolder(), "/home/someone/.local/state/kestrune");
  }
  ScopedEnv state("XDG_STATE_HOME", "/var/state/someone");
  EXPECT_EQ(DefaultStateFolder(), "/var/state/someone/kestrune");
  ScopedEnv relative("XDG_STATE_HOME", "state");
  EXPECT_EQ(DefaultStateFolder(), "/home/someone/.local/state/kestrune") << "a relative setting is ignored";
}

// The list, the geometry and the aria2 an earlier version started are found
// again only under the names that version gave them.
TEST(StatePathsTest, KeepTheNamesEarlierVersionsWrote) {
  const StatePaths paths = StatePaths::In("/s");
  EXPECT_EQ(paths.folder, "/s");
  EXPECT_EQ(paths.downloadList, "/s/downloads.json");
  EXPECT_EQ(paths.downloadListLock, "/s/downloads.json.lock");
  EXPECT_EQ(paths.listGeometry, "/s/download-list-geometry");
  EXPECT_EQ(paths.aria2Config, "/s/aria2.conf");
  EXPECT_EQ(paths.aria2Session, "/s/aria2.session");
  EXPECT_EQ(paths.aria2Record, "/s/aria2.pid");

  ScopedEnv state("XDG_STATE_HOME", "/var/state/someone");
  EXPECT_EQ(StatePaths::In().downloadList, "/var/state/someone/kestrune/downloads.json");
}

}  // namespace
}  // namespace kestrune
