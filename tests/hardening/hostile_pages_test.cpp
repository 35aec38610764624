// SPDX-License-Identifier: MIT
// The list page reader, run by the real selection handler, against a server
// that misbehaves on purpose, on the in-memory toolkit and on real widgets
// offscreen; the page fetcher's bounds with short limits; package links that
// point anywhere but the web; and, on Qt alone, the update file the browser
// control saves and the whole program through RunProgram.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/main_window_names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "both_toolkits.h"
#include "hardening_support.h"
#include "hostile_pages.h"
#include "hostile_server.h"
#include "qt_support.h"
#include "startup/program.h"
#include "web/fetch.h"

namespace kestrune::test {
namespace {

using std::chrono::steady_clock;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Truly;

// ---- The list page reader against every hostile answer ----

template <typename Program>
class HostileListPageOnBoth : public ::testing::Test {};
TYPED_TEST_SUITE(HostileListPageOnBoth, BothToolkits);

// What the status bar says of the site: without it, "ROM not found" on every
// button would be all the user learns of a site that was not reached.
const Text& Unreachable() {
  static const Text text = Ansi("无法连接到小米服务器！");
  return text;
}
const Text& Reached() {
  static const Text text = Ansi("已连接到小米服务器！");
  return text;
}

// Each answer on a program of its own, on either toolkit: a test of its own
// each, so that one answer's failure names it and leaves the others alone.
template <typename Program>
void ReadHostileAnswer(const PageCase& c) {
  {
    Program p;
    const std::string host = p.server.Url();
    p.server.Page(RowPath(kNormalRow), NormalPage(host));
    p.server.Route(RowPath(kHostileRow), c.script(p.server));

    const auto start = steady_clock::now();
    p.Pick(kHostileRow);
    EXPECT_LT(steady_clock::now() - start, kHangBound);

    ExpectOutcome(p.Read(), c.outcome, host);
    if (c.siteLost) {
      EXPECT_EQ(p.Status(), Unreachable());
    } else {
      EXPECT_NE(p.Status(), Unreachable()) << "a page that arrived is no lost site";
    }
    const std::size_t requests = p.server.RequestsFor(RowPath(kHostileRow));
    EXPECT_GE(requests, 1u);
    EXPECT_LE(requests, c.maxRequests) << "a redirect loop must end";
    for (const std::string& line : p.server.RequestLines()) EXPECT_THAT(line, ::testing::StartsWith("GET /"));
    EXPECT_THAT(p.Opened(), IsEmpty());
    if constexpr (requires { p.AskedToOpen(); }) {
      EXPECT_THAT(p.AskedToOpen(), IsEmpty());
    }
    EXPECT_THAT(p.BrowserLoads(), IsEmpty());

    // Its timers still tick ...
    const int left = p.toolkit->GetInt(kMain, main_window::kNotice, Property::Left);
    p.LetTimePass(100);
    EXPECT_TRUE(p.Until([&] { return p.toolkit->GetInt(kMain, main_window::kNotice, Property::Left) != left; }, 5000));
    // ... the next pick gives the whole page ...
    p.Pick(kNormalRow);
    ExpectNormalPage(p.Read(), host);
    if (c.siteLost) {
      EXPECT_EQ(p.Status(), Reached());
    }
    // ... and a package goes to the browser and the download manager.
    EXPECT_TRUE(p.ClickPackage(2));
    const Text link = NormalEntry(host, 1).fastbootLink;
    EXPECT_TRUE(p.Until([&] { return !p.Opened().empty(); }, 5000));
    EXPECT_THAT(p.Opened(), ElementsAre(link));
    if constexpr (requires { p.AskedToOpen(); }) {
      EXPECT_THAT(p.AskedToOpen(), ElementsAre(link));
    }
    EXPECT_THAT(p.manager.Handed(), ElementsAre(link));
  }
  std::filesystem::remove(LocalListPagePath());
}

enum class On { Memory, Qt };
void PrintTo(On on, std::ostream* os) { *os << (on == On::Qt ? "Qt" : "memory"); }
class HostileListPage : public ::testing::TestWithParam<std::tuple<On, PageCase>> {};

TEST_P(HostileListPage, ReaderComesBackOpensNothingAndTheWindowGoesOn) {
  const auto& [toolkit, page] = GetParam();
  if (toolkit == On::Memory)
    ReadHostileAnswer<ProgramOnMemory>(page);
  else
    ReadHostileAnswer<ProgramOnQt>(page);
}

std::string AnswerName(const ::testing::TestParamInfo<std::tuple<On, PageCase>>& info) {
  return std::string(std::get<1>(info.param).name) + (std::get<0>(info.param) == On::Qt ? "OnQt" : "");
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileListPage,
                         ::testing::Combine(::testing::Values(On::Memory, On::Qt),
                                            ::testing::ValuesIn(HostilePageCases())),
                         AnswerName);

// A page that never ends: a byte every 200 ms keeps every stall limit quiet,
// so only the bound on the whole read brings the window back.
TYPED_TEST(HostileListPageOnBoth, WithoutEndTheReadStopsAtItsWholeLimitAndTheWindowGoesOn) {
  TypeParam p(2000);
  const std::string host = p.server.Url();
  p.server.Page(RowPath(kNormalRow), NormalPage(host));
  p.server.Route(RowPath(kHostileRow), [](HostileConnection& c) {
    if (!c.Send(kPlainHead + "\r\n" + PageHead())) return;
    while (c.Pause(std::chrono::milliseconds(200)) && c.Send("x")) {
    }
  });

  const auto start = steady_clock::now();
  p.Pick(kHostileRow);
  EXPECT_LT(steady_clock::now() - start, kHangBound);
  ExpectOutcome(p.Read(), Outcome::ReadFailed, host);
  EXPECT_EQ(p.Status(), Unreachable());

  p.Pick(kNormalRow);
  ExpectNormalPage(p.Read(), host);
  EXPECT_EQ(p.Status(), Reached());
}

// ---- Package links that are not web links ----

TYPED_TEST(HostileListPageOnBoth, OnlyWebLinksReachTheBrowserOrTheDownloadManager) {
  TypeParam p;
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
  // Each window tells why a link cannot be opened or handed over: on screen
  // the word waits for the user, who takes it in.
  if constexpr (TypeParam::kQuestionsWait)
    for (std::size_t i = 0; i < 2 * kButtons.size(); ++i) Testing(p.toolkit).SetNextMessageAnswer(MessageAnswer::Ok);
  for (int button : kButtons) p.ClickPackage(button);
  p.LetTimePass(50);  // queued opens, if any, have arrived by now

  // A web link with a line break in it may pass the program: the toolkit
  // refuses to open it, and the download manager sends the break
  // percent-encoded.
  EXPECT_THAT(p.Opened(), IsEmpty());
  if constexpr (requires { p.AskedToOpen(); }) {
    EXPECT_THAT(p.AskedToOpen(), Each(Truly(StartsWithWebScheme)));
  }
  EXPECT_THAT(p.manager.Handed(), Each(Truly(StartsWithWebScheme)));
  EXPECT_THAT(p.BrowserLoads(), IsEmpty());
  EXPECT_EQ(p.server.RequestCount(), 1u) << "nothing but the list page was fetched";
}

// ---- The page fetcher's own bounds, with short limits ----

struct FetchCase {
  const char* name;
  std::function<HostileScript(const HostileServer&)> script;
  FetchLimits limits;
  ::testing::Matcher<const std::string&> body;
  std::size_t maxRequests = 1;
  std::chrono::seconds bound{10};  // only a fetch that does not give up takes this long
};
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

FetchLimits Short() {
  FetchLimits limits;
  limits.connectTimeoutMs = 1000;
  limits.stallTimeoutMs = 300;
  return limits;
}

FetchLimits With(FetchLimits limits, void (*change)(FetchLimits&)) {
  change(limits);
  return limits;
}

std::vector<FetchCase> FetchCases() {
  const auto head = [](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  return {
      {"NeverAnswers", [](const HostileServer&) { return HostileScript([](HostileConnection& c) { c.Hold(); }); },
       Short(), ""},
      {"HeadersThenSilence",
       [head](const HostileServer&) {
         return HostileScript([head](HostileConnection& c) {
           if (c.Send(head(100))) c.Hold();
         });
       },
       Short(), ""},
      {"StallsMidBody",
       [head](const HostileServer&) {
         return HostileScript([head](HostileConnection& c) {
           if (c.Send(head(100) + "0123456789")) c.Hold();
         });
       },
       Short(), "0123456789"},
      // A transfer that keeps moving is never cut off, however slow: there is
      // no limit on a whole transfer.
      {"TrickleOutlastsTheStallTimeout",
       [head](const HostileServer&) {
         return HostileScript([head](HostileConnection& c) {
           if (!c.Send(head(10))) return;
           for (char byte : std::string("0123456789"))
             if (!c.Pause(std::chrono::milliseconds(100)) || !c.Send(std::string(1, byte))) return;
         });
       },
       Short(), "0123456789"},
      {"HeaderBlockOverItsLimit",
       [](const HostileServer&) {
         return HostileScript([](HostileConnection& c) {
           c.Send("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(128 * 1024, 'a') + "\r\nContent-Length: 4\r\n\r\nbody");
         });
       },
       With(Short(), [](FetchLimits& l) { l.maxHeaderBytes = 64 * 1024; }), ""},
      {"StreamedBodyOverItsLimit",
       [](const HostileServer&) {
         return HostileScript([](HostileConnection& c) {
           if (c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) SendFiller(c, 2u << 20);
         });
       },
       With(Short(), [](FetchLimits& l) { l.maxBodyBytes = 1u << 20; }), ""},
      {"MovedFollowUpsStop", [](const HostileServer& s) { return RedirectToItself(s, "301 Moved Permanently"); },
       With(Short(),
            [](FetchLimits& l) {
              l.maxMovedFollowUps = 2;
              l.maxAutomaticRedirects = 3;
            }),
       "", (3 + 1) * (2 + 1)},
      // With a bound on the whole call, a trickle ends there, with what came.
      {"TrickleIsCutAtTheWholeFetchLimit",
       [head](const HostileServer&) {
         return HostileScript([head](HostileConnection& c) {
           if (!c.Send(head(1u << 20) + "0123456789")) return;
           for (int i = 0; i < 200 && c.Pause(std::chrono::milliseconds(50)) && c.Send("x"); ++i) {
           }
         });
       },
       With(Short(), [](FetchLimits& l) { l.wholeFetchTimeoutMs = 1000; }), ::testing::StartsWith("0123456789"), 1,
       std::chrono::seconds(5)},
      // The bound covers the follow-ups of "301" answers as well: slow ones
      // do not each get a fresh allowance.
      {"SlowMovedFollowUpsShareTheWholeFetchLimit",
       [](const HostileServer& s) {
         return HostileScript([moved = RedirectToItself(s, "301 Moved Permanently")](HostileConnection& c) {
           if (c.Pause(std::chrono::milliseconds(500))) moved(c);
         });
       },
       With(Short(),
            [](FetchLimits& l) {
              l.stallTimeoutMs = 5000;
              l.wholeFetchTimeoutMs = 1000;
              l.maxMovedFollowUps = 2;
              l.maxAutomaticRedirects = 3;
            }),
       "", 4, std::chrono::seconds(5)},
  };
}

class FetcherBounds : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetcherBounds, GiveUpInTimeWithWhatArrived) {
  const FetchCase& c = GetParam();
  HostileServer server;
  server.Route("/x", c.script(server));
  const auto start = steady_clock::now();
  const Bytes body = FetchPage(server.Url("/x"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr,
                               nullptr, c.limits);
  EXPECT_LT(steady_clock::now() - start, c.bound);
  EXPECT_THAT(body, c.body);
  EXPECT_LE(server.RequestCount(), c.maxRequests);
}

INSTANTIATE_TEST_SUITE_P(Answers, FetcherBounds, ::testing::ValuesIn(FetchCases()),
                         [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

// ---- The update file the browser control fetches ----

TEST(HostileUpdateFileOnQt, ANameFromTheServerCannotLeaveTheDownloadFolder) {
  ProgramOnQt p;
  HostileServer& s = p.server;
  s.Page("/config", ConfigPage(ConfigEntry("2.0|Folder|kestrune|Notes: 1. 2. 3.|否"), s.Url("/listing")));
  s.Route("/listing", [files = FileList(s.Url("/d")), folders = FolderListing()](HostileConnection& c) {
    c.Send(HttpAnswer("200 OK", c.RequestLine().rfind("POST ", 0) == 0 ? files : folders));
  });
  s.Page("/list", NormalPage(s.Url()));
  const std::filesystem::path outside = std::filesystem::temp_directory_path() / "kestrune-escape.sh";
  s.Route("/d/", Answer("payload",
                        "Content-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment; filename=\"../../../../../" +
                            outside.relative_path().string() + "\x01\"\r\n"));
  Testing(p.toolkit).SetNextMessageAnswer(MessageAnswer::Yes);  // take the new version
  Testing(p.toolkit).SetNextMessageAnswer(MessageAnswer::Yes);  // save the file it offers
  Testing(p.toolkit).FireEvent(kMain, main_window::kStartTimer, Event::Tick);

  ASSERT_TRUE(PumpUntil(
      [&] { return Testing(p.toolkit).Browser(kMain, main_window::kUpdateBrowser).status == BrowserStatus::Saved; },
      20000));
  const std::filesystem::path saved = Testing(p.toolkit).Browser(kMain, main_window::kUpdateBrowser).savedPath;
  EXPECT_EQ(saved.parent_path(), std::filesystem::path(p.manager.Config().downloadFolder)) << saved;
  for (unsigned char ch : saved.filename().string()) EXPECT_GE(ch, 0x20);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(Testing(p.toolkit).Messages().size(), 2u);
}

// ---- The whole program ----

// What the main window shows, read by a worker through the toolkit.
std::vector<Text> ButtonCaptions(Toolkit& tk) {
  std::vector<Text> captions;
  for (int button : kButtons) captions.push_back(tk.GetText(kMain, ButtonName(button), Property::Caption));
  return captions;
}

TEST(HostileProgramOnQt, RunProgramSurvivesHostilePagesAndEndsWithTheWorkersCode) {
  HostileServer server;
  const std::string host = server.Url();
  server.Route(RowPath(kHostileRow), RedirectToItself(server, "301 Moved Permanently"));
  server.Page(RowPath(kNormalRow), NormalPage(host));
  server.Route("/config", RedirectToItself(server, "302 Found"));
  OpenedAddresses opened;

  Endpoints endpoints;
  endpoints.catalogueBaseUrl = host;
  endpoints.configPageUrl = server.Url("/config");
  endpoints.netDiskLinkPrefix = server.Url("/d");
  endpoints.promoPageUrl = server.Url("/promo");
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
    while (!Testing(toolkit).IsOpen(kMain) && !Testing(toolkit).Ending())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    toolkit->RunOnWindowThread([&] { PickModel(*toolkit, kHostileRow); });
    hostileCaptions = ButtonCaptions(*toolkit);
    toolkit->RunOnWindowThread([&] { PickModel(*toolkit, kNormalRow); });
    normalCaptions = ButtonCaptions(*toolkit);
    toolkit->RunOnWindowThread([&] { ClickPackage(*toolkit, 3); });
    driven = true;
    toolkit->ExitProgram(4);
  });
  const int code = RunProgram(toolkit, endpoints);
  user.join();

  EXPECT_TRUE(driven);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(Testing(toolkit).CleanupRuns(), 1);
  EXPECT_THAT(hostileCaptions, Each(Ansi("连接失败，请重选机型重试")));
  EXPECT_EQ(normalCaptions.at(0), Ansi("线刷包大小：1.2GB"));
  EXPECT_EQ(normalCaptions.at(1), Ansi("卡刷包大小：620MB"));
  EXPECT_TRUE(PumpUntil([&] { return !opened.Get().empty(); }, 5000));
  EXPECT_THAT(opened.Get(), ElementsAre(NormalEntry(host, 1).recoveryLink));
  server.Stop();
  EXPECT_TRUE(PumpUntil([&] { return Testing(toolkit).RunningThreads() == 0; }, 15000));
}

}  // namespace
}  // namespace kestrune::test
