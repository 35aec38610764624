// SPDX-License-Identifier: MIT
// The real main window, offscreen, against a server that misbehaves on
// purpose: every hostile list page through the real widgets, package links
// that are not web links, and the whole program through RunProgram.
#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window_names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "hardening_support.h"
#include "hostile_pages.h"
#include "qt_support.h"
#include "startup/program.h"

namespace kestrune::test {
namespace {

using std::chrono::steady_clock;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Truly;

// A fixture run once per PageCase: the hostile row's list page is answered by that case's script,
// while the normal row always gets a well-formed page from the same server.
class HostileListPageOnQt : public ::testing::TestWithParam<PageCase> {
 protected:
  void SetUp() override {
    program_.server.Page(RowPath(kNormalRow), NormalPage(program_.server.Url()));
    // The script is built from the server itself, so a case can shape its answer from the server's
    // own state; both routes are set before any pick, so the first request already meets them.
    program_.server.Route(RowPath(kHostileRow), GetParam().script(program_.server));
  }
  // Removes the list page saved on disk so the next case starts without it; removing a file that
  // is absent is not an error here.
  void TearDown() override { std::filesystem::remove(LocalListPagePath()); }

  ProgramOnQt program_;
};

// Picks the hostile row, then checks that the pick returns promptly, that the page is read as the
// case expects, and that the window still works normally afterwards.
TEST_P(HostileListPageOnQt, ReaderComesBackOpensNothingAndTheWindowGoesOn) {
  const PageCase& c = GetParam();
  ProgramOnQt& p = program_;
  const std::string host = p.server.Url();

  // The pick is timed on the test thread, so a case that blocks the reader fails against
  // kHangBound.
  const auto start = steady_clock::now();
  p.Pick(kHostileRow);
  EXPECT_LT(steady_clock::now() - start, kHangBound);
  ExpectOutcome(p.Read(), c.outcome, host);
  // Bounds retries: RequestsFor counts every logged request line that contains a space followed by
  // the row's path.
  EXPECT_LE(p.server.RequestsFor(RowPath(kHostileRow)), c.maxRequests);
  // Neither browser control may be left loading or saving because of the hostile page.
  EXPECT_EQ(Testing(p.toolkit).Browser(kMain, main_window::kUpdateBrowser).status, BrowserStatus::Idle);
  EXPECT_EQ(Testing(p.toolkit).Browser(kMain, main_window::kPromoBrowser).status, BrowserStatus::Idle);

  // The event loop runs on: the scrolling notice moves ...
  const int left = p.toolkit->GetInt(kMain, main_window::kNotice, Property::Left);
  // Left can only change while the event loop still runs, so this waits up to 5000 ms for the
  // notice to move.
  EXPECT_TRUE(PumpUntil([&] { return p.toolkit->GetInt(kMain, main_window::kNotice, Property::Left) != left; }, 5000));
  // ... the next pick gives the whole page, and a package goes out.
  p.Pick(kNormalRow);
  ExpectNormalPage(p.Read(), host);
  // Button 2 maps to the fastboot link of entry 1; the opener and the download manager must each
  // get exactly that one link.
  ClickPackage(*p.toolkit, 2);
  const Text link = NormalEntry(host, 1).fastbootLink;
  EXPECT_TRUE(PumpUntil([&] { return !p.opened.Get().empty(); }, 5000));
  EXPECT_THAT(p.opened.Get(), ElementsAre(link));
  EXPECT_THAT(p.manager.Handed(), ElementsAre(link));
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileListPageOnQt, ::testing::ValuesIn(HostilePageCases()), CaseName);

// Each link carries an http-like fragment behind a non-web scheme, a leading space, a UNC path or
// an injected CR LF header line.
TEST(HostilePackageLinksOnQt, NothingButAPlainWebLinkIsOpened) {
  ProgramOnQt p;
  const std::string h = p.server.Url();
  const std::vector<Entry> entries = {
      {"V1", "file:///etc/passwd/http/a/b/c/d/e.tgz", "FILE:///etc/http/a/b/c/d/e.zip"},
      {"V2", "javascript:alert('http://a/b/c/d/e.tgz')", "vbscript:msgbox(\"http://a/b/c/d/e.zip\")"},
      {"V3", "data:text/html,<script>http://a/b/c/d/e.tgz", "about:blank#http://a/b/c/d/e.zip"},
      {"V4", " " + h + "/a/b/c/d/e.tgz", "\\\\server\\share\\http://a/b/c/d/e.zip"},
      {"V5", h + "/a/b/c/d/e.tgz\r\nX-Injected: 1", "ftp://127.0.0.1/http://a/b/c/d/e.zip"},
  };
  Text page = PageHead();
  for (const Entry& e : entries) page += EntryHtml(e);
  p.server.Page(RowPath(kHostileRow), page + PageTail());

  p.Pick(kHostileRow);
  ExpectConsistent(p.Read());
  for (int button : kButtons) ClickPackage(*p.toolkit, button);
  // qWait keeps processing events for 50 ms, so queued open requests get delivered before the
  // checks below.
  QTest::qWait(50);  // queued opens, if any, have arrived by now

  EXPECT_THAT(p.opened.Get(), IsEmpty());
  EXPECT_THAT(p.manager.Handed(), Each(Truly(StartsWithWebScheme)));
  // The server logs every request, so a count of 1 shows that the program fetched none of the
  // links itself.
  EXPECT_EQ(p.server.RequestCount(), 1u) << "nothing but the list page was fetched";
}

// ---- The update file the browser control fetches ----

TEST(HostileUpdateFileOnQt, ANameFromTheServerCannotLeaveTheDownloadFolder) {
  ProgramOnQt p;
  HostileServer& s = p.server;
  s.Page("/config", ConfigPage(ConfigEntry("2.0|Folder|kestrune|Notes: 1. 2. 3.|否"), s.Url("/listing")));
  // Answers a request that starts with POST with the file list, and any other request with the
  // folder listing.
  s.Route("/listing", [files = FileList(s.Url("/d")), folders = FolderListing()](HostileConnection& c) {
    c.Send(HttpAnswer("200 OK", c.RequestLine().rfind("POST ", 0) == 0 ? files : folders));
  });
  s.Page("/list", NormalPage(s.Url()));
  const std::filesystem::path outside = std::filesystem::temp_directory_path() / "kestrune-escape.sh";
  // The suggested filename climbs five levels and then follows the temp path from the root, ending
  // in a 0x01 control byte.
  s.Route("/d/", Answer("payload",
                        "Content-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=\"../../../../../" +
                            outside.relative_path().string() + "\x01\"\r\n"));
  // Answers are queued in order: the first accepts the new version and the second saves the file;
  // the check on Messages() at the end confirms that exactly these two prompts were shown.
  Testing(p.toolkit).SetNextMessageAnswer(MessageAnswer::Yes);  // take the new version
  Testing(p.toolkit).SetNextMessageAnswer(MessageAnswer::Yes);  // save the file it offers
  // A tick of the start timer begins the update check: config, then listing, then download.
  Testing(p.toolkit).FireEvent(kMain, main_window::kStartTimer, Event::Tick);

  ASSERT_TRUE(PumpUntil(
      [&] { return Testing(p.toolkit).Browser(kMain, main_window::kUpdateBrowser).status == BrowserStatus::Saved; },
      20000));
  const std::filesystem::path saved = Testing(p.toolkit).Browser(kMain, main_window::kUpdateBrowser).savedPath;
  // The saved file must sit directly in the download folder, contain no byte below 0x20 in its
  // name, and leave the outside target uncreated.
  EXPECT_EQ(saved.parent_path(), std::filesystem::path(p.manager.Config().downloadFolder)) << saved;
  for (unsigned char ch : saved.filename().string()) EXPECT_GE(ch, 0x20);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(Testing(p.toolkit).Messages().size(), 2u);
}

// ---- The whole program ----

// What the main window shows, read by a worker through the toolkit.
std::vector<Text> ButtonCaptions(Toolkit& tk) {
  std::vector<Text> captions;
  // Called on the worker thread: GetText goes to the toolkit directly, not through
  // RunOnWindowThread.
  for (int button : kButtons) captions.push_back(tk.GetText(kMain, ButtonName(button), Property::Caption));
  return captions;
}

TEST(HostileProgramOnQt, RunProgramSurvivesHostilePagesAndEndsWithTheWorkersCode) {
  HostileServer server;
  const std::string host = server.Url();
  // The list row and the config page both redirect to themselves, so neither ever resolves.
  server.Route(RowPath(kHostileRow), RedirectToItself(server, "301 Moved Permanently"));
  server.Page(RowPath(kNormalRow), NormalPage(host));
  server.Route("/config", RedirectToItself(server, "302 Found"));
  OpenedAddresses opened;

  Endpoints endpoints;
  endpoints.catalogueBaseUrl = host;
  endpoints.configPageUrl = server.Url("/config");
  endpoints.netDiskLinkPrefix = server.Url("/d");
  endpoints.promoPageUrl = server.Url("/promo");
  // Dead ports, with both start flags off, leave the download manager and adb unreachable, and
  // nothing gets launched.
  endpoints.aria2RpcPort = DeadPort();
  endpoints.startDownloadManager = false;
  endpoints.downloadDir = std::filesystem::temp_directory_path().string();
  endpoints.adbServerSocket = "tcp:127.0.0.1:" + std::to_string(DeadPort());
  endpoints.startAdbServer = false;

  auto toolkit = QtToolkit::Create();
  Testing(toolkit).SetUrlOpener(opened.Opener());
  // No download manager answers: its button says so once.
  Testing(toolkit).SetNextMessageAnswer(MessageAnswer::Ok);
  std::vector<Text> hostileCaptions, normalCaptions;
  std::atomic<bool> driven{false};
  // The user, on a worker: picks through the window thread, reads what is
  // shown, uses a package, then a worker ends the program.
  std::thread user([&] {
    // Polls every 5 ms until the main window is open, or stops early if the program is already
    // ending.
    while (!Testing(toolkit).IsOpen(kMain) && !Testing(toolkit).Ending())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    toolkit->RunOnWindowThread([&] { PickModel(*toolkit, kHostileRow); });
    hostileCaptions = ButtonCaptions(*toolkit);
    toolkit->RunOnWindowThread([&] { PickModel(*toolkit, kNormalRow); });
    normalCaptions = ButtonCaptions(*toolkit);
    toolkit->RunOnWindowThread([&] { ClickPackage(*toolkit, 3); });
    driven = true;
    // Ends the program from the worker; RunProgram must return this code.
    toolkit->ExitProgram(4);
  });
  const int code = RunProgram(toolkit, endpoints);
  user.join();

  EXPECT_TRUE(driven);
  EXPECT_EQ(code, 4);
  // Cleanup must run exactly once, even though the exit came from another thread.
  EXPECT_EQ(Testing(toolkit).CleanupRuns(), 1);
  EXPECT_THAT(hostileCaptions, Each(Ansi("连接失败，请重选机型重试")));
  EXPECT_EQ(normalCaptions.at(0), Ansi("线刷包大小：1.2GB"));
  EXPECT_EQ(normalCaptions.at(1), Ansi("卡刷包大小：620MB"));
  EXPECT_TRUE(PumpUntil([&] { return !opened.Get().empty(); }, 5000));
  EXPECT_THAT(opened.Get(), ElementsAre(NormalEntry(host, 1).recoveryLink));
  // Stopping the server wakes and joins its connection threads, so toolkit threads blocked on them
  // can finish within the 15000 ms wait.
  server.Stop();
  EXPECT_TRUE(PumpUntil([&] { return Testing(toolkit).RunningThreads() == 0; }, 15000));
}

}  // namespace
}  // namespace kestrune::test
