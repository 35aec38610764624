// SPDX-License-Identifier: MIT
#include "download/download_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/names.h"
#include "download/download_list_names.h"
#include "download/download_window_names.h"
#include "download/engine/aria2_test_support.h"
#include "download/fake_tracker.h"
#include "support/loopback_server.h"
#include "support/memory_toolkit.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

// The window under test; RecordingToolkit also filters its label writes by this name.
constexpr const char* kWindow = names::kDownloadWindow;

// Records what the plain in-memory toolkit would swallow: every address
// handed to OpenUrl (refused ones too) and every property write, and lets a
// test act while a message box is open.
class RecordingToolkit : public test::MemoryToolkit {
 public:
  // Every address passed to OpenUrl, in order, including ones the base toolkit then fails; tests
  // use it to prove rejected links never reach the opener.
  std::vector<Text> openCalls;
  // Only window, control and property are kept, not the value, because LabelWrites needs just a
  // count.
  std::vector<std::tuple<std::string, std::string, Property>> writes;
  // Runs when a message box is about to show, letting a test inspect or change state at that exact
  // moment.
  std::function<void()> whileMessageOpen;

  // Recorded before delegating, so a failing open still counts as an attempt.
  void OpenUrl(const Text& address, Routine failed) override {
    openCalls.push_back(address);
    MemoryToolkit::OpenUrl(address, std::move(failed));
  }
  void SetProperty(std::string_view window, std::string_view control, Property property, const Value& value) override {
    writes.emplace_back(std::string(window), std::string(control), property);
    MemoryToolkit::SetProperty(window, control, property, value);
  }
  // The hook runs before the base box is shown and answered, so what it sees is the state at the
  // moment the message appears.
  MessageAnswer ShowMessage(const Text& text, MessageStyle style, const Text& title) override {
    if (whileMessageOpen) whileMessageOpen();
    return MemoryToolkit::ShowMessage(text, style, title);
  }

  // Counts writes of any property to the download window's size label. One write per opening
  // proves the timer fires once; zero proves it never fired.
  int LabelWrites() const {
    int n = 0;
    for (const auto& [window, control, property] : writes)
      if (window == kWindow && control == download_window::kSizeLabel) ++n;
    return n;
  }
};

// Each test starts with a known link, file name and caption in the shared state and a manager that
// cannot be reached or started.
class DownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = CreateSharedState();
    state_->SelectedLink = "http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz";
    state_->SelectedFileName = "cancro_images_V7.0.5.0.tgz";
    state_->SelectedCaption = Ansi("线刷包 V7.0.5.0 (1.2G)");
    manager_.rpcPort = test::DeadPort();
    manager_.startIfMissing = false;
    manager_.downloadFolder = folder_.path();
    manager_.secretFile = secrets_ / "aria2.conf";
  }

  // The engine of the download side, with its list in the test's own
  // folder, unless the test set one.
  void Install() {
    // A tracker is created only when none is preset. Loops that change manager_ reset
    // downloads_.tracker so the next Install builds one over the new config.
    if (!downloads_.tracker) {
      TrackerOptions options;
      options.manager = manager_;
      options.stateFile = secrets_ / "downloads.json";
      downloads_.tracker = DownloadTracker::Create(std::move(options));
    }
    InstallDownloadWindow(AppContext{toolkit_, state_, Endpoints{}}, downloads_);
  }

  // Opens the window modally; `script` acts while it is open.
  void Open(const std::function<void()>& script) {
    Install();
    // LoadWindow with true runs modally and invokes modalScript while the window is open. The
    // script is cleared afterwards so later loads are not scripted by a dangling capture.
    toolkit_->modalScript = [&](std::string_view) { script(); };
    toolkit_->LoadWindow(kWindow, true);
    toolkit_->modalScript = nullptr;
  }

  Text Caption(const char* control) { return toolkit_->GetText(kWindow, control, Property::Caption); }
  bool IsOpen() { return toolkit_->IsOpen(kWindow); }

  // The selected texts are read, never written, by the window.
  void ExpectSelectionUnchanged() {
    // Compares with literals rather than the fixture's variables, so any write by the window is
    // caught.
    EXPECT_EQ(state_->SelectedLink, "http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz");
    EXPECT_EQ(state_->SelectedFileName, "cancro_images_V7.0.5.0.tgz");
    EXPECT_EQ(state_->SelectedCaption, Ansi("线刷包 V7.0.5.0 (1.2G)"));
  }

  std::shared_ptr<RecordingToolkit> toolkit_ = std::make_shared<RecordingToolkit>();
  std::shared_ptr<SharedState> state_;
  test::TempFolder folder_, secrets_;
  DownloadManagerConfig manager_;
  Downloads downloads_;
};

// The label timer is 1000 ms: at 999 the waiting text remains, and at 1000 it becomes the caption.
// The timer period is then 0, so a further 10000 ms adds no write.
TEST_F(DownloadWindowTest, ShowsTheButtonsCaptionAfterOneSecondOnce) {
  Open([&] {
    EXPECT_EQ(Caption(download_window::kBrowserButton), Ansi("从浏览器下载"));
    EXPECT_EQ(Caption(download_window::kCopyButton), Ansi("复制下载地址"));
    EXPECT_EQ(Caption(download_window::kManagerButton), Ansi("启动迅雷下载"));
    EXPECT_EQ(Caption(download_window::kSizeLabel), Ansi("正在获取文件大小，请稍等..."));
    toolkit_->AdvanceTime(999);
    EXPECT_EQ(Caption(download_window::kSizeLabel), Ansi("正在获取文件大小，请稍等..."));
    toolkit_->AdvanceTime(1);
    // Compared with the caption as stored, not a reformatted size.
    EXPECT_EQ(Caption(download_window::kSizeLabel), state_->SelectedCaption);
    EXPECT_EQ(toolkit_->GetInt(kWindow, download_window::kSizeTimer, Property::TimerPeriod), 0);
    toolkit_->AdvanceTime(10000);
  });
  EXPECT_EQ(toolkit_->LabelWrites(), 1);
}

// The second opening shows the waiting text again with the timer period back at 1000, so state
// from the first opening, where the timer had already fired and stopped, is not carried over.
TEST_F(DownloadWindowTest, EachOpeningStartsFromTheDesignText) {
  Open([&] { toolkit_->AdvanceTime(1000); });
  toolkit_->modalScript = [&](std::string_view) {
    EXPECT_EQ(Caption(download_window::kSizeLabel), Ansi("正在获取文件大小，请稍等..."));
    EXPECT_EQ(toolkit_->GetInt(kWindow, download_window::kSizeTimer, Property::TimerPeriod), 1000);
  };
  toolkit_->LoadWindow(kWindow, true);
}

// With opens failing, each browser click copies the link and shows a notice but leaves the window
// open. The copy button then adds its own message and closes it.
TEST_F(DownloadWindowTest, WithoutABrowserTheLinkGoesToTheClipboardAndTheUserIsTold) {
  toolkit_->FailOpenUrl(true);
  Open([&] {
    toolkit_->Click(kWindow, download_window::kBrowserButton);
    EXPECT_TRUE(IsOpen());
    toolkit_->Click(kWindow, download_window::kBrowserButton);
    toolkit_->Click(kWindow, download_window::kCopyButton);
  });
  // OpenedUrls lists only successful opens, so it stays empty while openCalls would hold both
  // attempts.
  EXPECT_TRUE(toolkit_->OpenedUrls().empty());
  EXPECT_EQ(toolkit_->Clipboard(), state_->SelectedLink);
  const auto messages = toolkit_->Messages();
  ASSERT_EQ(messages.size(), 3u);  // one a click, then the copy button's own
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(messages[i].text, Ansi("无法打开浏览器！\r\n\r\n下载地址已复制到剪贴板，请粘贴到浏览器的地址栏中下载。"));
    EXPECT_EQ(messages[i].style, MessageStyle::InformationOk);
    EXPECT_EQ(messages[i].title, Ansi("提示"));
  }
  ExpectSelectionUnchanged();
}

class ClosingButtonTest : public DownloadWindowTest, public ::testing::WithParamInterface<const char*> {};

// A closing button clicked at 500 ms shuts the window before the 1000 ms tick. Advancing 5000 ms
// more must not write the label of a window that is no longer open.
TEST_P(ClosingButtonTest, ClickedWithinTheFirstSecondClosesTheWindowBeforeTheTick) {
  Open([&] {
    toolkit_->AdvanceTime(500);
    toolkit_->Click(kWindow, GetParam());
    EXPECT_FALSE(IsOpen());
    toolkit_->AdvanceTime(5000);
  });
  EXPECT_EQ(toolkit_->LabelWrites(), 0);
  ExpectSelectionUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Buttons, ClosingButtonTest,
                         ::testing::Values(download_window::kCopyButton, download_window::kManagerButton),
                         [](const auto& info) { return info.index == 0 ? "Copy" : "DownloadManager"; });

TEST_F(DownloadWindowTest, TheBrowserButtonOpensTheLinkEachTimeAndKeepsTheWindow) {
  Open([&] {
    toolkit_->Click(kWindow, download_window::kBrowserButton);
    toolkit_->Click(kWindow, download_window::kBrowserButton);
    EXPECT_TRUE(IsOpen());
  });
  // Two clicks, two opens of the same link, no clipboard use and no message.
  EXPECT_EQ(toolkit_->OpenedUrls(), std::vector<Text>(2, state_->SelectedLink));
  EXPECT_TRUE(toolkit_->Messages().empty());
  EXPECT_EQ(toolkit_->Clipboard(), "");
  ExpectSelectionUnchanged();
}

// Any other link is not opened, and the click says why instead of doing
// nothing at all; the window stays for the copy button.
TEST_F(DownloadWindowTest, TheBrowserButtonOpensOnlyWebLinks) {
  // Local files (any case of the scheme), script and about links, bare paths, other network
  // schemes, an empty string, a leading space and an embedded newline are all rejected.
  for (const char* link :
       {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)", "about:blank", "/usr/bin/xterm",
        "smb://host/share/rom.tgz", "", " http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz",
        "http://bigota.example.com/V7.0.5.0/\ncancro_images_V7.0.5.0.tgz"}) {
    SCOPED_TRACE(link);
    state_->SelectedLink = link;
    const std::size_t before = toolkit_->Messages().size();
    Open([&] {
      toolkit_->Click(kWindow, download_window::kBrowserButton);
      EXPECT_TRUE(IsOpen());
      // The browser button leaves the window open, so the script destroys it to end the modal
      // loop.
      toolkit_->DestroyWindow(kWindow);
    });
    toolkit_->modalScript = nullptr;
    // Rejected before the toolkit is asked, so even a failing open is never attempted.
    EXPECT_TRUE(toolkit_->openCalls.empty());
    ASSERT_EQ(toolkit_->Messages().size(), before + 1);
    EXPECT_NE(toolkit_->Messages().back().text.find(Ansi("http 或 https 地址")), Text::npos);
    EXPECT_EQ(toolkit_->Messages().back().style, MessageStyle::InformationOk);
  }
  // An upper-case HTTPS scheme is accepted, showing the check ignores case; it is opened exactly
  // once.
  state_->SelectedLink = "HTTPS://bigota.example.com/rom.tgz";
  Open([&] { toolkit_->Click(kWindow, download_window::kBrowserButton); });
  EXPECT_EQ(toolkit_->openCalls, std::vector<Text>{state_->SelectedLink});
}

TEST_F(DownloadWindowTest, TheCopyButtonCopiesJustTheLinkReportsItAndCloses) {
  Open([&] {
    // Asserts the order copy, then message, then close: the clipboard already holds the link and
    // the window is still open when the box appears.
    toolkit_->whileMessageOpen = [&] {
      EXPECT_EQ(toolkit_->Clipboard(), state_->SelectedLink) << "copied before the message";
      EXPECT_TRUE(IsOpen());
    };
    toolkit_->Click(kWindow, download_window::kCopyButton);
    EXPECT_FALSE(IsOpen());
  });
  EXPECT_EQ(toolkit_->Clipboard(), state_->SelectedLink);
  ASSERT_EQ(toolkit_->Messages().size(), 1u);
  EXPECT_EQ(toolkit_->Messages()[0].text, Ansi("文件下载地址已复制！"));
  EXPECT_EQ(toolkit_->Messages()[0].title, Ansi("复制地址提示"));
  EXPECT_EQ(toolkit_->Messages()[0].style, MessageStyle::InformationOk);
  EXPECT_TRUE(toolkit_->openCalls.empty());
  ExpectSelectionUnchanged();
}

// Each cause is checked by substring after the common prefix, so the wording around it may vary.
TEST_F(DownloadWindowTest, WithNoDownloadManagerOneClickWarnsOnceAndCloses) {
  // The warning names the cause: aria2 missing (and the package that brings
  // it), or there but not starting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/aria2c", "你的电脑未安装 aria2。请先安装 aria2 软件包（例如：sudo apt install aria2）"},
      {"/bin/false", "aria2 已安装，但无法启动或没有应答"},
  };
  for (const auto& [executable, cause] : cases) {
    SCOPED_TRACE(executable);
    const std::size_t before = toolkit_->Messages().size();
    // Auto-start is now allowed with a binary that is missing or exits at once. The tracker is
    // reset so Install builds one over this changed config.
    manager_.startIfMissing = true;
    manager_.executable = executable;
    downloads_.tracker.reset();
    Open([&] {
      toolkit_->Click(kWindow, download_window::kManagerButton);
      EXPECT_FALSE(IsOpen());
    });
    toolkit_->modalScript = nullptr;
    ASSERT_EQ(toolkit_->Messages().size(), before + 1);
    const test::ShownMessage shown = toolkit_->Messages().back();
    // rfind(x, 0) == 0 is a prefix test: the warning must begin with the fixed headline.
    EXPECT_EQ(shown.text.rfind(Ansi("无法启动下载工具 aria2！\r\n\r\n"), 0), 0u);
    EXPECT_NE(shown.text.find(Ansi(cause)), Text::npos);
    EXPECT_EQ(shown.title, Ansi("提示"));
    EXPECT_EQ(shown.style, MessageStyle::InformationOk);
    // No file, not even a partial one, appears in the download folder when the manager never
    // started.
    EXPECT_TRUE(test::FileNames(folder_.path()).empty());
    ExpectSelectionUnchanged();
  }
}

// A manager that starts answering on the configured port while the single warning is showing still
// receives the package once the warning is dismissed.
TEST_F(DownloadWindowTest, AManagerStartedWhileTheWarningIsOpenGetsTheDownload) {
  test::LoopbackServer server;
  // A zip's local header first: what the list's check expects of a ".zip".
  const std::string package = std::string("PK\x03\x04", 4) + std::string(64 * 1024, '\x5a');
  server.Page("/rom/miui_V7.zip", package, "application/zip");
  server.Start();
  state_->SelectedLink = server.Url("/rom/miui_V7.zip");
  state_->SelectedFileName = Ansi("卡刷包.zip");

  std::unique_ptr<test::Aria2Process> started;
  toolkit_->whileMessageOpen = [&] {
    // Started on manager_.rpcPort, the fixture's dead port, so the window's own config now reaches
    // it.
    started = std::make_unique<test::Aria2Process>(folder_.path(), manager_.rpcPort);
  };
  Open([&] { toolkit_->Click(kWindow, download_window::kManagerButton); });

  ASSERT_TRUE(started && started->answering());
  EXPECT_EQ(toolkit_->Messages().size(), 1u);
  // The saved name is the selected file name, not the last path segment of the link.
  EXPECT_TRUE(test::WaitForDownload(folder_ / "卡刷包.zip", package));
}

TEST_F(DownloadWindowTest, ClosedByTheUserItDoesNothing) {
  Open([] {});
  EXPECT_FALSE(IsOpen());
  EXPECT_TRUE(toolkit_->Messages().empty());
  EXPECT_TRUE(toolkit_->openCalls.empty());
  EXPECT_EQ(toolkit_->Clipboard(), "");
  ExpectSelectionUnchanged();
}

// With the download list: what is handed over is followed, and what is
// already followed is shown instead of handed over twice.
class FollowedHandOffTest : public DownloadWindowTest {
 protected:
  // Every test here has a server serving the zip and a running aria2 whose port replaces the dead
  // one.
  void SetUp() override {
    DownloadWindowTest::SetUp();
    server_.Page("/rom/miui_V7.zip", kPackage, "application/zip");
    server_.Start();
    state_->SelectedLink = server_.Url("/rom/miui_V7.zip");
    state_->SelectedFileName = Ansi("卡刷包.zip");
    manager_.rpcPort = aria2_.port();
  }

  // The list that shows the rows, over `tracker`.
  void WithList(std::shared_ptr<DownloadTracker> tracker) {
    downloads_.tracker = std::move(tracker);
    // The list is installed over the same tracker the window hands off to, so rows and selection
    // reflect the hand-off.
    downloads_.list = InstallDownloadList(AppContext{toolkit_, state_, Endpoints{}}, downloads_.tracker);
  }

  // The row the list shows selected; empty when it is not open.
  std::string SelectedRow() {
    if (!toolkit_->IsOpen(names::kDownloadList)) return {};
    // The list's selection is an index into the tracker's snapshot order. A negative or
    // out-of-range index yields an empty id, just like a closed list.
    const int index = toolkit_->GetInt(names::kDownloadList, download_list::kTaskList, Property::CurrentSelection);
    const std::vector<TrackedTask> rows = downloads_.tracker->Snapshot();
    return index >= 0 && static_cast<std::size_t>(index) < rows.size() ? rows[static_cast<std::size_t>(index)].id
                                                                       : std::string();
  }

  // 启动迅雷下载 for `link`: the window closes, having shown one message
  // more, which is returned.
  std::optional<test::ShownMessage> HandOverShowingOneMessage(const Text& link) {
    state_->SelectedLink = link;
    const std::size_t before = toolkit_->Messages().size();
    Open([&] {
      toolkit_->Click(kWindow, download_window::kManagerButton);
      EXPECT_FALSE(IsOpen());
    });
    toolkit_->modalScript = nullptr;
    const std::vector<test::ShownMessage> messages = toolkit_->Messages();
    EXPECT_EQ(messages.size(), before + 1);
    // Returns nullopt on a wrong count, so callers' ASSERT_TRUE stops before reading a message
    // that is not there.
    if (messages.size() != before + 1) return std::nullopt;
    return messages.back();
  }

  // Told apart by id: a task that ends between two of the lists' reads is in
  // both.
  std::set<std::string> TasksInManager() {
    std::set<std::string> gids;
    // Lists every task aria2 knows by gid; the set absorbs the duplicate a task ending mid-read
    // would produce.
    for (const auto& task : test::AllTasks(aria2_.port())) gids.insert(task["gid"].get<std::string>());
    return gids;
  }

  // A zip's local header first: what the list's check expects of a ".zip".
  const std::string kPackage = std::string("PK\x03\x04", 4) + std::string(64 * 1024, '\x5a');
  test::LoopbackServer server_;
  // Constructed after the base fixture's folders, so folder_ is valid when the process starts.
  test::Aria2Process aria2_{folder_.path()};
};

// A real hand-off yields one followed row with link, saved name and folder, and exactly one aria2
// task with its gid. The row is selected in the list after the window closes, and the file
// arrives.
TEST_F(FollowedHandOffTest, AHandedOverPackageIsFollowedAndItsRowShownOnceTheWindowCloses) {
  ASSERT_TRUE(aria2_.answering());
  TrackerOptions options;
  options.manager = manager_;
  options.stateFile = secrets_ / "downloads.json";
  WithList(DownloadTracker::Create(std::move(options)));
  Open([&] { toolkit_->Click(kWindow, download_window::kManagerButton); });
  EXPECT_FALSE(IsOpen());
  const std::vector<TrackedTask> followed = downloads_.tracker->Snapshot();
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].link, state_->SelectedLink);
  EXPECT_EQ(followed[0].fileName, "卡刷包.zip");
  EXPECT_EQ(followed[0].folder, folder_.path());
  EXPECT_EQ(TasksInManager(), std::set<std::string>{followed[0].gid});
  EXPECT_EQ(SelectedRow(), followed[0].id);
  EXPECT_TRUE(test::WaitForDownload(folder_ / "卡刷包.zip", kPackage));
}

TEST_F(FollowedHandOffTest, APackageAlreadyInTheListIsShownInsteadOfHandedOverTwice) {
  // asked means a yes/no question is expected, answer is what it is given, and handedOver means a
  // second hand-off is expected.
  struct Case {
    TaskState state;
    CheckState check;
    bool asked;
    MessageAnswer answer;
    bool handedOver;
  };
  // Only a complete and passed package is asked about; active, paused, failed or unchecked ones
  // just show their existing row. Only a yes to the question hands the package over again.
  const std::vector<Case> cases = {
      {TaskState::Active, CheckState::Pending, false, MessageAnswer::Yes, false},
      {TaskState::Paused, CheckState::Pending, false, MessageAnswer::Yes, false},
      {TaskState::Error, CheckState::Pending, false, MessageAnswer::Yes, false},
      {TaskState::Complete, CheckState::Failed, false, MessageAnswer::Yes, false},
      {TaskState::Complete, CheckState::Passed, true, MessageAnswer::No, false},
      {TaskState::Complete, CheckState::Passed, true, MessageAnswer::Yes, true},
  };
  auto tracker = std::make_shared<test::FakeTracker>();
  WithList(tracker);
  for (const Case& c : cases) {
    // Encodes state and answer as one number, e.g. state 3 with answer 1 traces as 31, to tell
    // cases apart.
    SCOPED_TRACE(static_cast<int>(c.state) * 10 + static_cast<int>(c.answer));
    TrackedTask known;
    known.id = known.gid = "0123456789abcdef";
    known.link = state_->SelectedLink;
    known.fileName = "卡刷包.zip";
    known.state = c.state;
    known.check = c.check;
    tracker->Set({known});
    tracker->actions.clear();
    // Closing the list makes SelectedRow reflect only what this case's click opened.
    toolkit_->DestroyWindow(names::kDownloadList);
    const std::size_t messagesBefore = toolkit_->Messages().size();
    // Queued only when a question is expected; an unused answer would otherwise reach a later
    // case.
    if (c.asked) toolkit_->QueueAnswer(c.answer);
    Open([&] { toolkit_->Click(kWindow, download_window::kManagerButton); });
    toolkit_->modalScript = nullptr;

    EXPECT_FALSE(IsOpen());
    EXPECT_EQ(toolkit_->Messages().size() - messagesBefore, c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(toolkit_->Messages().back().style, MessageStyle::QuestionYesNo);
    }
    // The fake tracker records the first hand-off attempt every time, and a second "again" entry
    // only when the user agreed.
    const std::vector<std::string> asked =
        c.handedOver
            ? std::vector<std::string>{"hand off " + Ansi("卡刷包.zip"), "hand off again " + Ansi("卡刷包.zip")}
            : std::vector<std::string>{"hand off " + Ansi("卡刷包.zip")};
    EXPECT_EQ(tracker->actions, asked);
    EXPECT_EQ(tracker->Snapshot().size(), c.handedOver ? 2u : 1u);
    // The row shown once the window has closed: the new one, or the known one.
    EXPECT_EQ(SelectedRow() == known.id, !c.handedOver);
    EXPECT_FALSE(SelectedRow().empty());
  }
}

// A link the page wrote that is not http or https: aria2 is never given it,
// and the window does not close as if it had been.
TEST_F(FollowedHandOffTest, ALinkTheDownloadManagerIsNotGivenIsReportedNotPassedOverInSilence) {
  // Links that are not plain http or https are reported by message and never tracked; the
  // fixture's aria2 is running, so the refusal cannot be blamed on a missing manager.
  ASSERT_TRUE(aria2_.answering());
  for (const char* link : {" http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz",
                           "javascript:get('http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz')",
                           "file:///home/http/a/b/cancro_images_V7.0.5.0.tgz"}) {
    SCOPED_TRACE(link);
    const std::optional<test::ShownMessage> shown = HandOverShowingOneMessage(link);
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->text.find(Ansi("不是 http 或 https")), Text::npos) << AnsiToUtf8(shown->text);
    EXPECT_EQ(shown->style, MessageStyle::InformationOk);
    EXPECT_TRUE(downloads_.tracker->Snapshot().empty());
  }
}

// A web link aria2 itself will not take: what it said, not a manager that
// would not start, and no row or partial file left behind it.
TEST_F(FollowedHandOffTest, ALinkAria2RefusesIsReportedAsRefused) {
  ASSERT_TRUE(aria2_.answering());
  // Web-scheme links with malformed hosts reach aria2, which refuses them. The message must begin
  // with its refusal, and no row, file or aria2 task may remain.
  for (const char* link : {"http://[::1/V7.0.5.0/cancro_images_V7.0.5.0.tgz", "http://@/cancro_images_V7.0.5.0.tgz"}) {
    SCOPED_TRACE(link);
    const std::optional<test::ShownMessage> shown = HandOverShowingOneMessage(link);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text.rfind(Ansi("aria2 没有接受这个下载（No URI to download.）"), 0), 0u)
        << AnsiToUtf8(shown->text);
    EXPECT_EQ(shown->style, MessageStyle::InformationOk);
    EXPECT_TRUE(downloads_.tracker->Snapshot().empty());
    EXPECT_TRUE(test::FileNames(folder_.path()).empty());
    EXPECT_TRUE(TasksInManager().empty());
  }
}

// Too little room for what the page says the package needs (a fastboot
// package's unpacking too): asked first, and only a yes hands it over.
TEST_F(FollowedHandOffTest, TooLittleRoomIsAskedAboutBeforeTheHandOff) {
  auto tracker = std::make_shared<test::FakeTracker>();
  // One GiB free, well below what the package needs.
  tracker->freeBytes = std::int64_t{1} << 30;
  WithList(tracker);
  state_->SelectedCaption = Ansi("线刷包大小：1.2G&nbsp;&nbsp;");
  state_->SelectedFileName = Ansi("cancro_images_6.1.7_4.4.tgz");
  state_->SelectedListPage = "http://www.miui.com/download-1.html";
  // Three times the package size: 1.2 × 1073741824 rounds to 1288490189, and times 3 gives
  // 3865470567 bytes, the 3.6G the message quotes for the package plus its unpacking.
  const std::int64_t needed = 3 * std::llround(1.2 * (1 << 30));
  for (const MessageAnswer answer : {MessageAnswer::No, MessageAnswer::Yes}) {
    SCOPED_TRACE(answer == MessageAnswer::Yes ? "yes" : "no");
    tracker->actions.clear();
    tracker->roomsNeeded.clear();
    const std::size_t messagesBefore = toolkit_->Messages().size();
    toolkit_->QueueAnswer(answer);
    Open([&] { toolkit_->Click(kWindow, download_window::kManagerButton); });
    toolkit_->modalScript = nullptr;
    EXPECT_FALSE(IsOpen());
    ASSERT_EQ(toolkit_->Messages().size() - messagesBefore, 1u);
    EXPECT_EQ(toolkit_->Messages().back().style, MessageStyle::QuestionYesNo);
    EXPECT_EQ(AnsiToUtf8(toolkit_->Messages().back().text),
              "磁盘空间不足：需要约 3.6G（安装包 1.2G，解压另需约 2.4G），可用 1.0G。仍然下载？");
    const bool yes = answer == MessageAnswer::Yes;
    const std::vector<std::int64_t> rooms =
        yes ? std::vector<std::int64_t>{needed, 0} : std::vector<std::int64_t>{needed};
    EXPECT_EQ(tracker->roomsNeeded, rooms);
    EXPECT_EQ(tracker->Snapshot().size(), yes ? 1u : 0u);
  }
  // Room enough: nothing asked.
  tracker->freeBytes = needed;
  tracker->Set({});
  const std::size_t messagesBefore = toolkit_->Messages().size();
  Open([&] { toolkit_->Click(kWindow, download_window::kManagerButton); });
  toolkit_->modalScript = nullptr;
  EXPECT_EQ(toolkit_->Messages().size(), messagesBefore);
  EXPECT_EQ(tracker->Snapshot().size(), 1u);
  // Each hand-off names the list page, read again should the link expire.
  for (const Text& page : tracker->listPages) EXPECT_EQ(page, state_->SelectedListPage);
}

}  // namespace
}  // namespace kestrune
