// SPDX-License-Identifier: MIT
// Loading the state file from whatever stands at its path.
#include "download/engine/download_state_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/engine/aria2_test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

const std::string kGoodDocument =
    R"({"version":1,"tasks":[{"id":"t1","gid":"2089b05ecca3d829","link":"http://x/a.zip","fileName":"a.zip",)"
    R"("folder":"/tmp","state":"complete","check":"passed","addedAtMs":1}]})";

struct KindCase {
  const char* name;
  // Puts something at `path`; `folder` is free for its helpers.
  std::function<void(const std::string& path, const std::string& folder)> make;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class StateFileKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(StateFileKindTest, IsSetAsideWithoutBeingReadAndTheListStartsEmpty) {
  TempFolder state;
  const std::string file = state / "downloads.json";
  fs::create_directory(state / "elsewhere");
  GetParam().make(file, state / "elsewhere");
  const fs::file_type kind = fs::symlink_status(file).type();

  EXPECT_TRUE(download_state::Load(file, "/tmp").empty());

  EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "still in the way";
  std::vector<std::string> names = test::FileNames(state.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("downloads.json.damaged-", 0), 0u) << names[0];
  EXPECT_EQ(fs::symlink_status(state / names[0]).type(), kind) << "set aside as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StateFileKindTest,
    ::testing::Values(KindCase{"Directory",
                               [](const std::string& path, const std::string&) { fs::create_directory(path); }},
                      KindCase{"SymlinkToDevZero", [](const std::string& path,
                                                      const std::string&) { fs::create_symlink("/dev/zero", path); }},
                      // Even to a good list: a link could point anywhere, and it is not
                      // how the list is ever written.
                      KindCase{"SymlinkToAGoodList",
                               [](const std::string& path, const std::string& folder) {
                                 test::WriteFile(folder + "/list.json", kGoodDocument);
                                 fs::create_symlink(folder + "/list.json", path);
                               }},
                      KindCase{"Fifo", [](const std::string& path,
                                          const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
                      KindCase{"Oversized",
                               [](const std::string& path, const std::string&) {
                                 test::WriteFile(path, kGoodDocument);
                                 fs::resize_file(path, download_state::kMaxStateFileBytes + 1);
                               }},
                      KindCase{"NestedHundredThousandDeep",
                               [](const std::string& path, const std::string&) {
                                 test::WriteFile(path, R"({"version":1,"tasks":)" + std::string(100000, '[') +
                                                           std::string(100000, ']') + "}");
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateFileLoadTest, AGoodFileAtTheSizeCapIsRead) {
  TempFolder state;
  const std::string file = state / "downloads.json";
  std::string document = kGoodDocument;
  document.resize(download_state::kMaxStateFileBytes, ' ');  // trailing white space is still JSON
  test::WriteFile(file, document);

  const std::vector<TrackedTask> tasks = download_state::Load(file, "/tmp");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Path(), "/tmp/a.zip");
  EXPECT_EQ(test::FileNames(state.path()), std::vector<std::string>{"downloads.json"});
}

// The download folder is known by its spelling; the same folder spelt
// another way (a "/" at the end of a setting) is still the list's.
TEST(StateFileLoadTest, TheSameFolderSpeltAnotherWayIsTheListsFolder) {
  for (const auto& [written, folder] : std::vector<std::pair<std::string, std::string>>{
           {"/tmp/", "/tmp"}, {"/tmp", "/tmp/"}, {"//tmp/./x/..", "/tmp"}}) {
    SCOPED_TRACE(written + " against " + folder);
    std::string document = kGoodDocument;
    document.replace(document.find("\"/tmp\""), 6, "\"" + written + "\"");
    const auto tasks = download_state::Parse(document, folder);
    ASSERT_TRUE(tasks && tasks->size() == 1u);
    EXPECT_EQ(tasks->front().folder, folder) << "spelt as the tracker spells it";
  }
  EXPECT_FALSE(download_state::Parse(kGoodDocument, "/tmpx"));
}

// A list the user cannot open (its mode changed, say) is kept aside as it
// was, not left where the next save would write an empty list over it. Root
// opens anything, so there the load runs as nobody.
TEST(StateFileLoadTest, AListThatCannotBeOpenedIsSetAsideNotWrittenOver) {
  TempFolder state;
  const std::string file = state / "downloads.json";
  test::WriteFile(file, kGoodDocument);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  ASSERT_EQ(::chmod(state.path().c_str(), 0777), 0);
  const auto load = [&] { return download_state::Load(file, "/tmp").empty() ? 0 : 1; };
  if (::geteuid() == 0) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? load() : 2);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_EQ(load(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "still where the next save would write";
  const std::vector<std::string> names = test::FileNames(state.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("downloads.json.damaged-", 0), 0u) << names[0];
  EXPECT_EQ(test::ReadFile(state / names[0]), kGoodDocument) << "kept as it was";
}

TEST(StateFileLoadTest, NoFileIsAnEmptyListAndNothingIsMade) {
  TempFolder state;
  EXPECT_TRUE(download_state::Load(state / "downloads.json", "/tmp").empty());
  EXPECT_TRUE(test::FileNames(state.path()).empty());
}

// A download waiting for its next try keeps its wait across a restart, and
// reads as failed to a version that does not try again by itself.
TEST(StateFileLoadTest, AWaitForTheNextTryIsKept) {
  TrackedTask task;
  task.id = "t1";
  task.gid = "2089b05ecca3d829";
  task.link = "http://x/a.zip";
  task.fileName = "a.zip";
  task.folder = "/tmp";
  task.state = TaskState::Retrying;
  task.errorCode = 1;
  task.tries = 4;
  task.retryAtMs = 1'800'000'135'000;
  task.failingSinceMs = 1'800'000'000'000;
  task.connections = 4;
  const std::string document = download_state::Document({task});
  EXPECT_NE(document.find(R"("error")"), std::string::npos);
  EXPECT_EQ(document.find(R"("retrying")"), std::string::npos);
  const auto read = download_state::Parse(document, "/tmp");
  ASSERT_TRUE(read && read->size() == 1u);
  const TrackedTask& back = read->front();
  EXPECT_EQ(back.state, TaskState::Retrying);
  EXPECT_EQ(back.tries, 4);
  EXPECT_EQ(back.retryAtMs, task.retryAtMs);
  EXPECT_EQ(back.failingSinceMs, task.failingSinceMs);
  EXPECT_EQ(back.connections, 4);
  // Failed for good: no time for a next try, so failed it stays.
  task.state = TaskState::Error;
  EXPECT_EQ(download_state::Parse(download_state::Document({task}), "/tmp")->front().state, TaskState::Error);
}

}  // namespace
}  // namespace kestrune
