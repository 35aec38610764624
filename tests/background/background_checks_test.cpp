// SPDX-License-Identifier: MIT
// The remote configuration, the version comparison and what it shows.
#include "background/background_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background_checks_test_support.h"

namespace kestrune {
namespace {

using namespace background_test_support;

struct EntryCase {
  const char* name;
  const char* body;  // UTF-8, the text around the hidden frame
  const char* latest;
  const char* folder;
  const char* key;
  const char* notes;
  const char* promo;
  std::size_t fieldCount;
  std::vector<std::string> noteLines;  // UTF-8
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationEntryTest : public BackgroundChecksTest, public ::testing::WithParamInterface<EntryCase> {};

// RunChain uses the default local version "2.0", so the cases with a different latest version also
// reach the comparison. The test checks only what the entry parsing stored and that the chain then
// went on to the listing.
TEST_P(ConfigurationEntryTest, FillsTheSettingsAndGoesOn) {
  const EntryCase& c = GetParam();
  // ConfigPage wraps the body in a page whose hidden frame points at /listing, so a complete entry
  // lets the chain continue to the folder listing and file list.
  disk.SetConfig(disk.ConfigPage(Ansi(c.body)));
  RunChain();

  // The worker writes these fields, so they are read under backgroundLock. RunChain has already
  // waited for every worker, so the values are final.
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->ConfigFields.size(), c.fieldCount);
  EXPECT_EQ(state->LatestVersion, Ansi(c.latest));
  EXPECT_EQ(state->UpdateFolder, Ansi(c.folder));
  EXPECT_EQ(state->UpdateFileKey, Ansi(c.key));
  EXPECT_EQ(state->UpdateNotes, Ansi(c.notes));
  EXPECT_EQ(state->PromoSwitch, Ansi(c.promo));
  TextArray lines;
  for (const auto& l : c.noteLines) lines.push_back(Ansi(l));
  EXPECT_EQ(state->UpdateNoteLines, lines);
  // Whatever the entry, the listing address comes from the frame, and it is read exactly once by
  // GET for the folders and once by POST for the files.
  EXPECT_EQ(state->ListingUrl, disk.Url("/listing"));
  EXPECT_EQ(disk.Count("GET", "/listing"), 1u);
  EXPECT_EQ(disk.Count("POST", "/listing"), 1u);
}

// Each case is named after its param.name. The notes field is split on single blanks into
// noteLines, e.g. "a b c d" gives four lines. An empty field stays an empty string, fields past
// the fifth are only counted, and only the first of two entries is used.
INSTANTIATE_TEST_SUITE_P(
    Entries, ConfigurationEntryTest,
    ::testing::Values(EntryCase{"Example",
                                "配5【2.0|Folder|key|a b c d|真】",
                                "2.0",
                                "Folder",
                                "key",
                                "a b c d",
                                "真",
                                5,
                                {"a", "b", "c", "d"}},
                      EntryCase{"SixFieldsUseTheFirstFive",
                                "配5【2.0|Folder|key|a b c d|真|extra】",
                                "2.0",
                                "Folder",
                                "key",
                                "a b c d",
                                "真",
                                6,
                                {"a", "b", "c", "d"}},
                      EntryCase{
                          "EmptySecondField", "配5【2.0||key|x y|假】", "2.0", "", "key", "x y", "假", 5, {"x", "y"}},
                      EntryCase{"TwoEntriesFirstCounts",
                                "配5【1.1|First|k1|n1 n2|真】<br>配5【9.9|Second|k2|m1 m2|假】",
                                "1.1",
                                "First",
                                "k1",
                                "n1 n2",
                                "真",
                                5,
                                {"n1", "n2"}},
                      EntryCase{"ChineseFields",
                                "<p>配5【V16.1.2|更新文件夹|kestrune|说明： 修正 新增 改进|否】</p>",
                                "V16.1.2",
                                "更新文件夹",
                                "kestrune",
                                "说明： 修正 新增 改进",
                                "否",
                                5,
                                {"说明：", "修正", "新增", "改进"}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// A page body whose entry cannot be used: it has no entry, fewer than five fields, nothing inside
// the marks, or no closing mark.
struct IncompleteCase {
  const char* name;
  const char* body;
};
void PrintTo(const IncompleteCase& c, std::ostream* os) { *os << c.name; }

class IncompleteConfigurationTest : public BackgroundChecksTest,
                                    public ::testing::WithParamInterface<IncompleteCase> {};

// The local version "1.0" differs from every latest version here, so an accepted entry would have
// shown a question. An empty message list therefore proves the chain stopped before the
// comparison. The status keeps the text set when the check began, the server-check timer stays
// unarmed, and ListingUrl is never set.
TEST_P(IncompleteConfigurationTest, EndsTheChainSilently) {
  disk.SetConfig(disk.ConfigPage(Ansi(GetParam().body)));
  RunChain("1.0");

  // An incomplete page still counts as received, so it is not retried even though the fixture
  // makes retry pauses short.
  EXPECT_EQ(disk.Count("GET", "/config"), 1u) << "a page that arrived is not asked for again";
  EXPECT_EQ(disk.Count("GET", "/listing"), 0u);
  EXPECT_EQ(disk.Count("POST", "/listing"), 0u);
  EXPECT_THAT(toolkit->Messages(), IsEmpty());
  EXPECT_EQ(Panel1(), Ansi("正在检测软件版本...."));
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 0);
  EXPECT_EQ(Address(main_window::kPromoBrowser), "");
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->ListingUrl, "");
}

INSTANTIATE_TEST_SUITE_P(Pages, IncompleteConfigurationTest,
                         ::testing::Values(IncompleteCase{"NoEntry", "nothing configured here"},
                                           IncompleteCase{"FourFields", "配5【2.0|Folder|key|a b c d】"},
                                           IncompleteCase{"EmptyEntry", "配5【】"},
                                           IncompleteCase{"EntryWithoutClosingMark", "配5【2.0|F|k|a b c d|真"}),
                         [](const ::testing::TestParamInfo<IncompleteCase>& info) {
                           return std::string(info.param.name);
                         });

// The page decides how many fields and note words there are; a million of
// each once made two million texts for a check that reads nine. The first 64
// of each are kept.
TEST_F(BackgroundChecksTest, AnEntryPaddedWithSeparatorsKeepsItsFirst64Items) {
  // One MiB of blanks is appended to the notes field and one MiB of bars after the fifth field.
  // Without the cap of 64 items, this page would yield about a million fields and a million note
  // words.
  const std::string blanks(1u << 20, ' ');
  const std::string bars(1u << 20, '|');
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Folder|kestrune|Notes: 1. 2. 3." + blanks + "|否|" + bars)));
  RunChain("1.0");

  auto messages = toolkit->Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The question shows note words 1 to 3, skipping word 0 ("Notes:"). Each is followed by CRLF,
  // then a blank line, the local version, a blank line and the network version.
  EXPECT_EQ(messages[0].text, Ansi("1.\r\n2.\r\n3.\r\n\r\n当前版本：1.0\r\n\r\n网络版本：2.0"));
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  // Sizes first: the fourth field alone is a megabyte of blanks.
  ASSERT_EQ(state->ConfigFields.size(), 64u);
  EXPECT_EQ(state->ConfigFields[2], "kestrune");
  EXPECT_EQ(state->ConfigFields[4], Ansi("否"));
  // Field 63 lies between two adjacent bars, so it is empty. Likewise, the fifth note word is the
  // empty text between the first two added blanks.
  EXPECT_EQ(state->ConfigFields[63], "");
  ASSERT_EQ(state->UpdateNoteLines.size(), 64u);
  EXPECT_EQ(TextArray(state->UpdateNoteLines.begin(), state->UpdateNoteLines.begin() + 5),
            (TextArray{"Notes:", "1.", "2.", "3.", ""}));
}

// --- the whole chain ---

TEST_F(BackgroundChecksTest, EqualVersionsSayUpToDateAndArmTheStatusTimer) {
  // Equal versions ask nothing and leave label 1 at width 152, not the 450 used when a new version
  // is found. The list page of 按钮1 is not fetched, because its handler runs only after a question
  // is answered.
  RunChain("2.0");

  EXPECT_EQ(Int(main_window::kStartTimer, Property::TimerPeriod), 0) << "时钟1 ticks once";
  EXPECT_EQ(toolkit->started.load(), 3) << "one worker per task";
  EXPECT_THAT(toolkit->Messages(), IsEmpty());
  EXPECT_EQ(Panel1(), Ansi("当前是最新版本！"));
  EXPECT_EQ(toolkit->StatusText(kMain, main_window::kStatusBar, 0), Ansi("服务器状态"));
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 1500);
  EXPECT_EQ(Int(main_window::kVersionLabels[1], Property::Width), 152);
  EXPECT_EQ(Address(main_window::kUpdateBrowser), "");
  EXPECT_EQ(Address(main_window::kPromoBrowser), "") << "the promotional switch is off";
  EXPECT_EQ(disk.Count("GET", kListPagePath), 0u);
  EXPECT_GT(toolkit->ProcessEventsCalls(), 0) << "the reader dispatches the worker's events";

  auto posts = disk.Requests("POST", "/listing");
  ASSERT_EQ(posts.size(), 1u);
  // The file-list POST carries form fields Yz0 to Yz4. Yz1 is 222, the id of the listing entry
  // whose title matches the configuration's second field ("Folder"), not the first or last folder.
  EXPECT_EQ(posts[0].body, "Yz0=dq&Yz1=222&Yz2=&Yz3=&Yz4=");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->FolderId, "222");
  // Of the three links, the expected one is kestrune-2.0.zip: neither the first one listed nor the
  // 1.9 archive.
  EXPECT_EQ(state->UpdateLink, disk.LinkPrefix() + "l/kestrune-2.0.zip");
  EXPECT_EQ(state->RemoteText, disk.FileList({"l/readme.txt", "l/kestrune-2.0.zip", "l/kestrune-1.9.zip"}));
}

// A queued Yes answers the yes/no question. The test then expects version label 1 to be shown at
// 450 by 168, the update browser to open the chosen link, and the server-check timer to be armed.
TEST_F(BackgroundChecksTest, NewVersionTakenShowsItAndReadsTheTestButtonsPage) {
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("2.0|Folder|kestrune|Notes: 1. 2. 3.|否")));
  toolkit->QueueAnswer(MessageAnswer::Yes);
  RunChain("1.0");

  auto messages = toolkit->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, Ansi("1.\r\n2.\r\n3.\r\n\r\n当前版本：1.0\r\n\r\n网络版本：2.0"));
  EXPECT_EQ(messages[0].title, Ansi("发现新版本"));
  EXPECT_EQ(messages[0].style, MessageStyle::QuestionYesNo);

  EXPECT_EQ(Int(main_window::kVersionLabels[1], Property::Visible), 1);
  EXPECT_EQ(Int(main_window::kVersionLabels[1], Property::Width), 450);
  EXPECT_EQ(Int(main_window::kVersionLabels[1], Property::Height), 168);
  EXPECT_EQ(Panel1(), Ansi("发现软件有新版本！！"));
  EXPECT_EQ(Address(main_window::kUpdateBrowser), disk.LinkPrefix() + "l/kestrune-2.0.zip");
  EXPECT_EQ(Address(main_window::kPromoBrowser), "");
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 1500);

  // 按钮1's handler read its fixed page, on the window thread.
  EXPECT_GE(toolkit->windowRuns.load(), 1);
  // The list page is fetched once from the catalogue base address. Label 0's caption and
  // PackageLink(2) come from the list_page.html fixture that NetDiskFake serves there.
  EXPECT_EQ(disk.Count("GET", kListPagePath), 1u);
  EXPECT_EQ(toolkit->GetText(kMain, main_window::kVersionLabels[0], Property::Caption),
            Ansi("小米Note双网通开发版6.1.7"));
  EXPECT_EQ(state->ListPageUrl, disk.Url(kListPagePath));
  EXPECT_EQ(state->PackageLink(2), "http://127.0.0.1/rom/fastboot-6.1.7.tgz");
}

// A No answer runs the clean-up once, exits with code 0 and releases the shared state. The
// window-thread handler never runs, so the list page is never requested.
TEST_F(BackgroundChecksTest, NewVersionDeclinedEndsTheProgramAtOnce) {
  toolkit->QueueAnswer(MessageAnswer::No);
  RunChain("1.0");

  EXPECT_EQ(toolkit->Messages().size(), 1u);
  EXPECT_EQ(toolkit->CleanupRuns(), 1);
  EXPECT_EQ(toolkit->ExitCode(), 0);
  EXPECT_TRUE(state->released.load());
  EXPECT_EQ(disk.Count("GET", kListPagePath), 0u) << "nothing runs after the exit";
  EXPECT_EQ(toolkit->windowRuns.load(), 0);
}

// The comparison is case sensitive: "v15.10.26" and "V15.10.26" differ, so the question appears.
TEST_F(BackgroundChecksTest, VersionsDifferingOnlyInCaseCountAsNew) {
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("V15.10.26|Folder|kestrune|Notes: a b c|否")));
  RunChain("v15.10.26");

  auto messages = toolkit->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, Ansi("a\r\nb\r\nc\r\n\r\n当前版本：v15.10.26\r\n\r\n网络版本：V15.10.26"));
  EXPECT_EQ(Panel1(), Ansi("发现软件有新版本！！"));
}

struct NotesCase {
  const char* name;
  const char* notes;
  const char* message;
};
void PrintTo(const NotesCase& c, std::ostream* os) { *os << c.name; }

class ShortNotesTest : public BackgroundChecksTest, public ::testing::WithParamInterface<NotesCase> {};

// Note words past the end of the split show as empty lines. "only two" shows "two" and then two
// empty lines. An empty notes field gives four CRLFs before the version lines.
TEST_P(ShortNotesTest, MissingNoteLinesShowAsEmptyLines) {
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry(std::string("2.0|Folder|kestrune|") + GetParam().notes + "|否")));
  RunChain("1.0");

  auto messages = toolkit->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, Ansi(GetParam().message));
  EXPECT_EQ(Panel1(), Ansi("发现软件有新版本！！"));
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 1500);
}

// With five words, words 0 ("a") and 4 ("e") are not shown.
INSTANTIATE_TEST_SUITE_P(
    Notes, ShortNotesTest,
    ::testing::Values(NotesCase{"TwoWords", "only two", "two\r\n\r\n\r\n\r\n当前版本：1.0\r\n\r\n网络版本：2.0"},
                      NotesCase{"NoWords", "", "\r\n\r\n\r\n\r\n当前版本：1.0\r\n\r\n网络版本：2.0"},
                      NotesCase{"FiveWordsShowTwoToFour", "a b c d e",
                                "b\r\nc\r\nd\r\n\r\n当前版本：1.0\r\n\r\n网络版本：2.0"}),
    [](const ::testing::TestParamInfo<NotesCase>& info) { return std::string(info.param.name); });

// The author's page decides how long the notes and the version are; the
// question shows at most 256 bytes of each, in whole characters.
struct LongTextCase {
  const char* name;
  Text latest;  // code page 936
  Text notes;
  Text message;
};
void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }

// Cases are built when the suite is instantiated. word is one MiB of 'a'. pairs is 'x' followed by
// 200 double-byte characters, 401 bytes in all.
std::vector<LongTextCase> LongTextCases() {
  const Text word(1u << 20, 'a');
  const Text pairs = "x" + [] {
    Text t;
    for (int i = 0; i < 200; ++i) t += Ansi("版");
    return t;
  }();
  // This builds the expected question from the three shown note lines and the latest version,
  // around the fixed local version "1.0".
  auto message = [](const Text& notes, const Text& latest) {
    return notes + Ansi("\r\n\r\n当前版本：1.0\r\n\r\n网络版本：") + latest;
  };
  return {
      {"NoteWordOfAMegabyte", "2.0", "n " + word + " b c", message(word.substr(0, 256) + "\r\nb\r\nc", "2.0")},
      {"EveryNoteWordLong", "2.0", "n " + word + " " + word + " " + word,
       message(word.substr(0, 256) + "\r\n" + word.substr(0, 256) + "\r\n" + word.substr(0, 256), "2.0")},
      {"VersionOfAMegabyte", "2" + word, "n a b c", message("a\r\nb\r\nc", "2" + word.substr(0, 255))},
      // 'x' and 127 characters fill 255 bytes; the 128th would not fit whole.
      {"CutBeforeADoubleByteCharacter", "2.0", "n " + pairs + " b c",
       message(pairs.substr(0, 255) + "\r\nb\r\nc", "2.0")},
  };
}

class LongTextTest : public BackgroundChecksTest, public ::testing::WithParamInterface<LongTextCase> {};

// The page is assembled directly rather than through Entry, because latest and notes are already
// code-page text and may be megabytes long.
TEST_P(LongTextTest, QuestionShowsTheBeginningOfEachText) {
  disk.SetConfig(
      disk.ConfigPage(Ansi("配5【") + GetParam().latest + "|Folder|kestrune|" + GetParam().notes + "|" + Ansi("否】")));
  RunChain("1.0");

  auto messages = toolkit->Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Sizes are compared first and equality is tested with EXPECT_TRUE. This way a failure reports
  // two lengths instead of printing megabyte strings.
  EXPECT_EQ(messages[0].text.size(), GetParam().message.size());
  EXPECT_TRUE(messages[0].text == GetParam().message);
  EXPECT_EQ(Panel1(), Ansi("发现软件有新版本！！"));
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  // LatestVersion keeps the full megabyte version; only the question's copy is cut to 256 bytes
  // ("2" plus 255 'a').
  EXPECT_EQ(state->LatestVersion, GetParam().latest) << "only what is shown is cut";
}

INSTANTIATE_TEST_SUITE_P(Pages, LongTextTest, ::testing::ValuesIn(LongTextCases()),
                         [](const ::testing::TestParamInfo<LongTextCase>& info) {
                           return std::string(info.param.name);
                         });

// Unlike Start, this test installs the main window itself, so LocalVersion is read from 透明标签8 and
// 时钟1 is armed by the created handler. Advancing 2999 ms then 1 ms shows that the first tick comes
// at exactly 3000 ms. After the result, each 1500 ms tick of the server-check timer changes
// Panel1, first to the checking text and then to the connected text.
TEST_F(BackgroundChecksTest, WithTheMainWindowTheResultIsFollowedByTheServerTexts) {
  // The program's own start: LocalVersion from 透明标签8, 时钟1 armed by the
  // created handler, the status timers of the window.
  disk.SetConfig(disk.ConfigPage(NetDiskFake::Entry("v15.10.26|Folder|kestrune|Notes: 1. 2. 3.|否")));
  toolkit->DefineWindow(MainWindowDefinition());
  toolkit->SetCleanup([s = state] { ReleaseSharedState(*s); });
  InstallMainWindow(Context());
  InstallBackgroundChecks(Context(), options);
  toolkit->LoadWindow(kMain, false);
  EXPECT_EQ(state->LocalVersion, "v15.10.26");

  toolkit->AdvanceTime(2999);
  EXPECT_EQ(toolkit->started.load(), 0) << "nothing before three seconds";
  toolkit->AdvanceTime(1);
  ASSERT_TRUE(WaitUntil([&] { return Panel1() == Ansi("当前是最新版本！"); }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return Int(main_window::kServerCheckTimer, Property::TimerPeriod) == 1500; }, 20000));
  toolkit->AdvanceTime(1500);
  EXPECT_EQ(Panel1(), Ansi("正在检测服务器状态！"));
  toolkit->AdvanceTime(1500);
  EXPECT_TRUE(WaitUntil([&] { return Panel1() == Ansi("已连接到小米服务器！"); }, 20000));
  EXPECT_THAT(toolkit->Messages(), IsEmpty());
}

// Here the page is set raw, with no hidden frame, so no listing address is found and no listing
// request is made. With the fifth field set to 真, the chain opens the promotional page instead. No
// question is shown even though "1.0" and "2.0" differ.
TEST_F(BackgroundChecksTest, PageWithoutListingAddressGoesOnToThePromotionalStep) {
  disk.SetConfig(Ansi("<p>配5【2.0|Folder|kestrune|Notes: 1. 2. 3.|真】</p>"));
  RunChain("1.0");

  EXPECT_EQ(disk.Count("GET", "/listing"), 0u);
  EXPECT_EQ(disk.Count("POST", "/listing"), 0u);
  EXPECT_THAT(toolkit->Messages(), IsEmpty());
  EXPECT_EQ(Address(main_window::kPromoBrowser), disk.Url("/promo"));
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->ListingUrl, "");
  EXPECT_EQ(state->FolderId, "");
}

// The test thread uses the matcher while the workers run. Each pass takes LockMatcher, compiles a
// lazy pattern, searches a fixed link and checks that the first match's first group is the text
// between "http" and "tgz". If the chain touched the matcher without holding the lock, a pass
// could see its pattern or matches and would count as wrong. The loop stops once WaitForThreads(0)
// reports that no worker is left.
TEST_F(BackgroundChecksTest, MatcherIsSharedWithTheWindowThreadOneSequenceAtATime) {
  // The package buttons use the same Matcher on the window thread while the
  // chain runs; neither may see the other's pattern or matches.
  const Text link = "http://127.0.0.1/rom/miui_6.1.7.tgz";
  Start("2.0");
  int uses = 0, wrong = 0;
  do {
    auto lock = state->LockMatcher();
    state->Matcher->Create("http(.*?)tgz");
    state->Matcher->Search(link);
    if (state->Matcher->GetSubMatchText(1, 1) != "://127.0.0.1/rom/miui_6.1.7.") ++wrong;
    ++uses;
  } while (!toolkit->WaitForThreads(0));

  EXPECT_EQ(wrong, 0) << "of " << uses;
  EXPECT_EQ(Panel1(), Ansi("当前是最新版本！"));
  std::lock_guard<std::mutex> lock(state->backgroundLock);
  EXPECT_EQ(state->FolderId, "222");
  EXPECT_EQ(state->UpdateLink, disk.LinkPrefix() + "l/kestrune-2.0.zip");
}

// --- picking the folder and the file link ---

}  // namespace
}  // namespace kestrune
