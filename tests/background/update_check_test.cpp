// SPDX-License-Identifier: MIT
// The update check's lookups in the net-disk listing, the browser controls,
// the retries and the end of the program in the middle of the chain.
#include "background/background_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "background_checks_test_support.h"

namespace kestrune {
namespace {

using namespace background_test_support;

struct LinkCase {
  const char* name;
  const char* key;
  std::vector<std::string> links;
  const char* expected;  // rest of the chosen link; nullptr: none
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class FileLinkTest : public BackgroundChecksTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FileLinkTest, TakesTheFirstLinkContainingTheKey) {
  const LinkCase& c = GetParam();
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry(std::string("2.0|Folder|") + c.key + "|n a b c|否")));
  disk.SetFiles(disk.FileList(c.links));
  RunChain("2.0");

  std::lock_guard<std::mutex> lock(state->backgroundLock);
  if (c.expected) {
    EXPECT_EQ(state->UpdateLink, disk.LinkPrefix() + c.expected);
    EXPECT_EQ(Panel1(), Ansi("当前是最新版本！"));
  } else {
    EXPECT_EQ(state->UpdateLink, "");
    EXPECT_EQ(Panel1(), Ansi("正在检测软件版本...."));
    EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, FileLinkTest,
    ::testing::Values(
        LinkCase{"SeveralMatchFirstWins",
                 "kestrune",
                 {"l/a.txt", "l/kestrune-2.zip", "l/kestrune-3.zip"},
                 "l/kestrune-2.zip"},
        LinkCase{"KeyCaseMustMatch", "Kestrune", {"l/kestrune-2.zip", "l/Kestrune-2.zip"}, "l/Kestrune-2.zip"},
        LinkCase{"KeyInOtherCaseOnly", "KESTRUNE", {"l/kestrune-2.zip"}, nullptr},
        LinkCase{"EmptyKeyTakesTheFirstNonEmptyLink", "", {"", "l/first.zip", "l/second.zip"}, "l/first.zip"},
        LinkCase{"NoLinksAtAll", "kestrune", {}, nullptr}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST_F(BackgroundChecksTest, LinkPrefixIsRecognisedInAnyCase) {
  Text upper = ToUpper(disk.LinkPrefix());
  disk.SetFiles("<a href='" + upper + "l/kestrune.zip' title='x'>");
  RunChain("2.0");
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->UpdateLink, disk.LinkPrefix() + "l/kestrune.zip") << "the link is rebuilt on our own prefix";
}

TEST_F(BackgroundChecksTest, FolderTitleDifferingInCaseIsFound) {
  disk.SetFolders(NetDiskFake::FolderListing({{"Tools", "111"}, {"FOLDER", "222"}}));
  RunChain();
  auto posts = disk.Requests("POST", "/listing");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "Yz0=dq&Yz1=222&Yz2=&Yz3=&Yz4=");
}

TEST_F(BackgroundChecksTest, NoMatchingLinkWithPromoOnLoadsOnlyThePromotionalPage) {
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Folder|nothing-like-it|n a b c|真")));
  RunChain("1.0");

  EXPECT_THAT(toolkit->Messages(), IsEmpty());
  EXPECT_EQ(Panel1(), Ansi("正在检测软件版本...."));
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 0);
  EXPECT_EQ(Address(main_window::kUpdateBrowser), "");
  EXPECT_EQ(Address(main_window::kPromoBrowser), disk.Url("/promo"));
}

struct HostileFolderCase {
  const char* name;
  const char* title;
  std::string listing;
};
void PrintTo(const HostileFolderCase& c, std::ostream* os) { *os << c.name; }

class HostileFolderTest : public BackgroundChecksTest, public ::testing::WithParamInterface<HostileFolderCase> {};

TEST_P(HostileFolderTest, FindsNoFolderAndGoesOn) {
  const HostileFolderCase& c = GetParam();
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry(std::string("2.0|") + c.title + "|kestrune|n a b c|否")));
  disk.SetFolders(c.listing);
  Start();
  // Generous: only a runaway search would take this long.
  ASSERT_TRUE(toolkit->WaitForThreads(60000));

  auto posts = disk.Requests("POST", "/listing");
  ASSERT_EQ(posts.size(), 1u) << "the chain goes on to the file list";
  EXPECT_EQ(posts[0].body, "Yz0=dq&Yz1=&Yz2=&Yz3=&Yz4=");
  EXPECT_EQ(Panel1(), Ansi("当前是最新版本！")) << "the service's answer decides";
}

// Nested repetition over runs of "a" that never end in "c": a naive engine
// spends seconds on each folder link, and there are a thousand of them. (The
// entry's bar separator rules out alternation in a title.)
std::string BombListing() {
  std::string listing;
  for (int i = 0; i < 1000; ++i) listing += "<li><a href='#'>" + std::string(30, 'a') + "</a></li>";
  return listing + NetDiskFake::FolderListing({{"Folder", "222"}});
}

INSTANTIATE_TEST_SUITE_P(
    Titles, HostileFolderTest,
    ::testing::Values(HostileFolderCase{"Backtracking", "(a+)+c", BombListing()},
                      HostileFolderCase{"InvalidPattern", "(", NetDiskFake::FolderListing({{"(", "1"}})},
                      HostileFolderCase{"UnknownTitle", "Elsewhere", NetDiskFake::FolderListing({{"Folder", "222"}})}),
    [](const ::testing::TestParamInfo<HostileFolderCase>& info) { return std::string(info.param.name); });

// The sanitizers keep their own records beside every allocation, and those
// count in the peak too: the bound is the program's as it is built.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long PeakMemoryMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

TEST_F(BackgroundChecksTest, FolderTitleOfManyGroupsOverALongListingCostsLittleMemory) {
  // Kept whole, every match of this pattern over this listing of 8 MiB would
  // hold its 102 groups: some 400 MiB for a folder id that only the first
  // match gives.
  std::string groups;
  for (int i = 0; i < 100; ++i) groups += "()";
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|" + groups + "Folder|kestrune|n a b c|否")));
  std::string listing = NetDiskFake::FolderListing({{"Folder", "222"}});
  while (listing.size() < (8u << 20)) listing += "'>Folder</a><label></label><ul style='display:none;' id='ZMm_' ";
  disk.SetFolders(listing);

  const long before = PeakMemoryMiB();
  RunChain();
  RecordProperty("peak_growth_mib", static_cast<int>(PeakMemoryMiB() - before));
  if (!kSanitized) {
    EXPECT_LT(PeakMemoryMiB() - before, 128);
  }
  EXPECT_EQ(disk.Count("POST", "/listing"), 1u) << "the chain goes on to the file list";
}

TEST_F(BackgroundChecksTest, FolderTitleIsAPattern) {
  // Regular-expression characters in the title keep their meaning.
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Fold.r|kestrune|n a b c|否")));
  disk.SetFolders(NetDiskFake::FolderListing({{"Other", "1"}, {"Folder", "222"}}));
  RunChain();
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->FolderId, "222");
}

// --- addresses given to the browser controls ---

struct AddressCase {
  const char* name;
  const char* prefix;
  const char* rest;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class BrowserAddressTest : public BackgroundChecksTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(BrowserAddressTest, OnlyWebAddressesReachTheBrowserControl) {
  const AddressCase& c = GetParam();
  linkPrefix = c.prefix;
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Folder||n a b c|否")));
  disk.SetFiles(std::string("<a href='") + c.prefix + c.rest + "' title='x'>");
  RunChain("1.0");

  EXPECT_EQ(toolkit->Messages().size(), 1u);
  EXPECT_EQ(Panel1(), Ansi("发现软件有新版本！！"));
  EXPECT_EQ(Address(main_window::kUpdateBrowser), "");
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->UpdateLink, std::string(c.prefix) + c.rest);
}

INSTANTIATE_TEST_SUITE_P(Addresses, BrowserAddressTest,
                         ::testing::Values(AddressCase{"NotHttp", "javascript:", "alert(1)//"},
                                           AddressCase{"FileScheme", "file:///", "etc/passwd"},
                                           AddressCase{"ControlCharacter", "http://d", "l/x\ty"}),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                           return std::string(info.param.name);
                         });

// --- an unreachable configuration page ---

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The processor time the process spends over the next two seconds, the
// retries going on meanwhile, beside the wall time that took.
struct Spent {
  double cpu = 0;
  double wall = 0;
};

Spent SpendTwoSeconds() {
  const double cpuBefore = ProcessCpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return {ProcessCpuSeconds() - cpuBefore,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count()};
}

TEST_F(BackgroundChecksTest, EmptyPageIsAskedForAgainAtAGrowingPace) {
  disk.SetConfig("");
  Start();
  // Measured from the first retry on, past the one-time set-up of the first
  // request.
  ASSERT_TRUE(WaitUntil([&] { return toolkit->started.load() >= 2; }));
  const auto [cpu, wall] = SpendTwoSeconds();

  // Pauses of 20, 40, 80, 160, 160 ... ms: about fifteen requests in two
  // seconds, where an immediate retry makes thousands.
  const std::size_t asked = disk.Count("GET", "/config");
  RecordProperty("requests", static_cast<int>(asked));
  RecordProperty("cpu_ms", static_cast<int>(cpu * 1000));
  EXPECT_GE(asked, 4u);
  EXPECT_LE(asked, 25u);
  EXPECT_LT(cpu, 0.1 * wall) << "retrying must not spin a core";
  EXPECT_EQ(disk.Count("GET", "/listing"), 0u);

  // Once the page is back, the chain goes on.
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Folder|kestrune|Notes: 1. 2. 3.|否")));
  ASSERT_TRUE(WaitUntil([&] { return disk.Count("POST", "/listing") == 1; }, 20000));
  ASSERT_TRUE(toolkit->WaitForThreads(20000));
  EXPECT_EQ(Panel1(), Ansi("当前是最新版本！"));
}

TEST_F(BackgroundChecksTest, UnreachablePageRetriesWithoutSpinning) {
  options.firstRetryPause = std::chrono::milliseconds(50);
  options.maxRetryPause = std::chrono::milliseconds(400);
  configPageUrl = "http://127.0.0.1:" + std::to_string(test::DeadPort()) + "/config";
  Start();
  ASSERT_TRUE(WaitUntil([&] { return toolkit->started.load() >= 2; }));
  const auto [cpu, wall] = SpendTwoSeconds();

  RecordProperty("attempts", toolkit->started.load());
  RecordProperty("cpu_ms", static_cast<int>(cpu * 1000));
  // Pauses of 50, 100, 200, 400, 400 ... ms: seven or eight attempts.
  EXPECT_GE(toolkit->started.load(), 3);
  EXPECT_LE(toolkit->started.load(), 12);
  EXPECT_LT(cpu, 0.1 * wall);
}

TEST_F(BackgroundChecksTest, ExitEndsARetryPauseAtOnce) {
  options.firstRetryPause = std::chrono::minutes(1);
  options.maxRetryPause = std::chrono::minutes(5);
  disk.SetConfig("");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return disk.Count("GET", "/config") == 1; }));

  const auto before = std::chrono::steady_clock::now();
  toolkit->ExitProgram(0);
  // Generous bound: the pause itself is a minute.
  ASSERT_TRUE(toolkit->WaitForThreads(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(disk.Count("GET", "/config"), 1u);
}

// --- the program ending while a task is in flight ---

TEST_F(BackgroundChecksTest, ExitWhileTheFileListIsReadTouchesNothingAfterwards) {
  disk.HoldFileList();
  Start("1.0");
  ASSERT_TRUE(disk.WaitForFileListRequest());

  toolkit->ExitProgram(0);  // the clean-up releases the shared state
  disk.ReleaseFileList();
  ASSERT_TRUE(toolkit->WaitForThreads(20000));

  EXPECT_THAT(toolkit->Messages(), IsEmpty());
  EXPECT_EQ(toolkit->CleanupRuns(), 1);
  EXPECT_EQ(disk.Count("GET", kListPagePath), 0u);
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->RemoteText, "") << "released state stays released";
  EXPECT_EQ(state->UpdateLink, "");
}

}  // namespace
}  // namespace kestrune
