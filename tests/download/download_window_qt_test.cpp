// SPDX-License-Identifier: MIT
// The download window on real widgets (Qt's offscreen platform), opened by a
// real click on a package button of the main window.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/qt_test_support.h"
#include "download/download_list.h"
#include "download/download_list_names.h"
#include "download/download_window_names.h"
#include "download/downloads_support.h"
#include "download/engine/aria2_test_support.h"
#include "download/fake_tracker.h"
#include "download/package_buttons.h"
#include "support/loopback_server.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

// Short aliases for the two window names that every toolkit lookup below passes.
constexpr const char* kMain = names::kMainWindow;
constexpr const char* kDownload = names::kDownloadWindow;

// Converts a codepage Text to the UTF-8 QString a widget displays, so label expectations compare
// against what Qt renders rather than against the stored bytes.
QString Shown(const Text& text) { return QString::fromUtf8(AnsiToUtf8(text)); }

// Each test gets a fresh Qt toolkit, its own shared state, two temporary folders and a manager
// config that points at a dead port with auto-start off. No aria2 is reached unless a test
// redirects rpcPort to a process it started itself.
class DownloadWindowWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tk_ = QtToolkit::Create();
    ASSERT_TRUE(tk_);
    // Browser opens are recorded instead of launched. The mutex lets this callback and Opened()
    // share opened_ without assuming which thread the opener runs on.
    Testing(tk_).SetUrlOpener([this](const std::string& address) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(address);
    });
    // A dead RPC port plus startIfMissing=false makes every hand-off fail fast unless a test
    // overrides rpcPort.
    manager_.rpcPort = test::DeadPort();
    manager_.startIfMissing = false;
    manager_.downloadFolder = folder_.path();
    manager_.secretFile = secrets_ / "aria2.conf";
    // The main window must be defined before ShowPackage loads it.
    tk_->DefineWindow(MainWindowDefinition());
  }

  void TearDown() override {
    // Exits the program, then pumps until the toolkit reports no running threads. It then flushes
    // deferred deletes so widgets from one test are gone before the next test creates a toolkit.
    tk_->ExitProgram(0);
    EXPECT_TRUE(test::PumpUntil([&] { return Testing(tk_).RunningThreads() == 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // Installs the buttons, shows the main window and gives 按钮2 a package.
  void ShowPackage(const Text& link, const Text& caption, const Downloads& downloads = {}) {
    // Without a caller tracker, an engine-only set over this fixture's manager config and secrets
    // folder is installed; the choice rests only on downloads.tracker being non-null.
    InstallPackageButtons(AppContext{tk_, state_, Endpoints{}},
                          downloads.tracker ? downloads : test::EngineOnly(manager_, secrets_.path()));
    tk_->LoadWindow(kMain, false);
    // The link is stored for package slot 2 before the caption is set, so the click handler finds
    // it already in the shared state.
    state_->PackageLink(2) = link;
    tk_->SetProperty(kMain, main_window::PackageButton(2), Property::Caption, caption);
  }

  // Clicks 按钮2; `script` runs inside the modal window once it is shown.
  void ClickPackage(const std::function<void()>& script) {
    // The click blocks in the modal window's nested event loop. This zero-delay timer fires inside
    // that loop, waits for the download window, and runs the script there.
    bool ran = false;
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(test::PumpUntil([&] { return Testing(tk_).IsOpen(kDownload); }));
      script();
      ran = true;
    });
    // Returns only after the modal window has closed, which is why ran and the closed state are
    // checked right after it.
    test::Click(qobject_cast<QPushButton*>(Testing(tk_).ControlWidget(kMain, main_window::PackageButton(2))));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(Testing(tk_).IsOpen(kDownload));
  }

  // qobject_cast yields null if the control is not a QPushButton, hence the ASSERT_NE before the
  // first text check.
  QPushButton* Button(const char* name) {
    return qobject_cast<QPushButton*>(Testing(tk_).ControlWidget(kDownload, name));
  }
  QLabel* Label() { return qobject_cast<QLabel*>(Testing(tk_).ControlWidget(kDownload, download_window::kSizeLabel)); }

  // Returns a copy taken under the lock, so callers never touch opened_ while the opener might
  // append to it.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

  std::shared_ptr<QtToolkit> tk_;
  std::shared_ptr<SharedState> state_ = CreateSharedState();
  test::TempFolder folder_, secrets_;
  DownloadManagerConfig manager_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Two browser clicks keep the window open and open the link twice. The label switches to the
// caption after its timer. The copy button fills the clipboard, shows one message and closes the
// window.
TEST_F(DownloadWindowWidgetsTest, BrowserTwiceTheCaptionAfterASecondThenCopyAndClose) {
  const Text link = "http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz";
  const Text caption = Ansi("线刷包 (1.2G)");
  ShowPackage(link, caption);

  ClickPackage([&] {
    EXPECT_EQ(Testing(tk_).WindowWidget(kDownload)->windowTitle(), QString::fromUtf8("选择下载方式"));
    // Here the first window of the program: its icon comes right after its
    // first frame.
    EXPECT_TRUE(test::PumpUntil([&] { return !Testing(tk_).WindowWidget(kDownload)->windowIcon().isNull(); }));
    ASSERT_NE(Button(download_window::kBrowserButton), nullptr);
    EXPECT_EQ(Button(download_window::kBrowserButton)->text(), QString::fromUtf8("从浏览器下载"));
    EXPECT_EQ(Button(download_window::kCopyButton)->text(), QString::fromUtf8("复制下载地址"));
    EXPECT_EQ(Button(download_window::kManagerButton)->text(), QString::fromUtf8("启动迅雷下载"));
    EXPECT_EQ(Label()->text(), QString::fromUtf8("正在获取文件大小，请稍等..."));

    test::Click(Button(download_window::kBrowserButton));
    test::Click(Button(download_window::kBrowserButton));
    EXPECT_TRUE(Testing(tk_).IsOpen(kDownload));
    // Pumped rather than checked at once, because the caption replaces the waiting text only when
    // the window's timer fires.
    EXPECT_TRUE(test::PumpUntil([&] { return Label()->text() == Shown(caption); }));

    // Queued before the click, because the copy button raises a message box that must be answered
    // for the click to return.
    Testing(tk_).SetNextMessageAnswer(MessageAnswer::Ok);
    test::Click(Button(download_window::kCopyButton));
  });

  // One recorded open per browser click, both with the unchanged link.
  EXPECT_EQ(Opened(), std::vector<std::string>(2, link));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(link.c_str()));
  ASSERT_EQ(Testing(tk_).Messages().size(), 1u);
  EXPECT_EQ(Testing(tk_).Messages()[0].text, Ansi("文件下载地址已复制！"));
  EXPECT_EQ(Testing(tk_).Messages()[0].title, Ansi("复制地址提示"));
}

TEST_F(DownloadWindowWidgetsTest, TheDownloadManagerButtonSavesThePackage) {
  test::LoopbackServer server;
  // gzip's magic first: what the list's check expects of a ".tgz".
  const std::string package = "\x1f\x8b" + std::string(128 * 1024, '\x7f');
  server.Page("/V7.0.5.0/cancro_images_V7.0.5.0.tgz", package, "application/octet-stream");
  server.Start();
  // A real aria2 process writing into the fixture's download folder. Its port replaces the dead
  // one before the buttons are installed.
  test::Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  manager_.rpcPort = manager.port();
  // The caption "c" is irrelevant here; only the link matters for the hand-off.
  ShowPackage(server.Url("/V7.0.5.0/cancro_images_V7.0.5.0.tgz"), "c");

  ClickPackage([&] { test::Click(Button(download_window::kManagerButton)); });

  // No message at all means the hand-off succeeded without a warning or a question.
  EXPECT_TRUE(Testing(tk_).Messages().empty());
  EXPECT_TRUE(test::WaitForDownload(folder_ / "cancro_images_V7.0.5.0.tgz", package));
}

// An older completed, checked row is preset, so after the hand-off the list has exactly two rows
// and the new one must be found among them.
TEST_F(DownloadWindowWidgetsTest, AHandOverOpensTheDownloadListWithItsRowSelected) {
  test::LoopbackServer server;
  server.Page("/V7.0.5.0/cancro_images_V7.0.5.0.tgz", std::string(1024, 'x'), "application/octet-stream");
  server.Start();
  test::Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  manager_.rpcPort = manager.port();
  auto tracker = std::make_shared<test::FakeTracker>();
  TrackedTask older;
  older.id = older.gid = "older";
  older.fileName = "miui_V6.zip";
  older.state = TaskState::Complete;
  older.check = CheckState::Passed;
  tracker->Set({older});
  Downloads downloads;
  downloads.tracker = tracker;
  // The list is installed over the same fake tracker the buttons hand off to, so the new task
  // appears in its rows.
  downloads.list = InstallDownloadList(AppContext{tk_, state_, Endpoints{}}, tracker);
  ShowPackage(server.Url("/V7.0.5.0/cancro_images_V7.0.5.0.tgz"), "c", downloads);

  ClickPackage([&] { test::Click(Button(download_window::kManagerButton)); });

  ASSERT_TRUE(Testing(tk_).IsOpen(names::kDownloadList));
  QWidget* list = Testing(tk_).WindowWidget(names::kDownloadList);
  EXPECT_EQ(list->windowTitle(), QString::fromUtf8("下载列表"));
  auto* rows = qobject_cast<QTreeWidget*>(Testing(tk_).ControlWidget(names::kDownloadList, download_list::kTaskList));
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->topLevelItemCount(), 2);
  // The new download on top, selected, and the buttons offering what it allows.
  EXPECT_EQ(rows->topLevelItem(0)->text(0), QString::fromUtf8("cancro_images_V7.0.5.0.tgz"));
  ASSERT_EQ(rows->selectedItems().size(), 1);
  // Selection must be the top row, the one just handed over, not the preset older one.
  EXPECT_EQ(rows->selectedItems()[0], rows->topLevelItem(0));
  auto button = [&](const char* name) {
    return qobject_cast<QPushButton*>(Testing(tk_).ControlWidget(names::kDownloadList, name));
  };
  EXPECT_TRUE(button(download_list::kCancelButton)->isEnabled());
  EXPECT_TRUE(button(download_list::kFolderButton)->isEnabled());
  // Any row may be removed; an unfinished one asks first about its partial file.
  EXPECT_TRUE(button(download_list::kForgetButton)->isEnabled());

  // Ctrl+J in the main window brings the open list back to the front.
  QTest::keyClick(Testing(tk_).WindowWidget(kMain), Qt::Key_J, Qt::ControlModifier);
  // Same widget pointer after Ctrl+J: the existing list window is raised, not recreated.
  EXPECT_TRUE(Testing(tk_).IsOpen(names::kDownloadList));
  EXPECT_EQ(Testing(tk_).WindowWidget(names::kDownloadList), list);
}

// With the fixture's dead port and auto-start off, one manager click yields exactly one warning,
// titled with the plain notice title, and the window closes.
TEST_F(DownloadWindowWidgetsTest, WithNoDownloadManagerTheWarningComesOnceAndTheWindowCloses) {
  ShowPackage("http://h.example.com/a/rom.tgz", "c");
  ClickPackage([&] {
    Testing(tk_).SetNextMessageAnswer(MessageAnswer::Ok);
    test::Click(Button(download_window::kManagerButton));
  });
  ASSERT_EQ(Testing(tk_).Messages().size(), 1u);
  EXPECT_EQ(Testing(tk_).Messages()[0].title, Ansi("提示"));
}

TEST_F(DownloadWindowWidgetsTest, IsADialogOfTheMainWindowInItsDesignedPlaceAndEscClosesIt) {
  ShowPackage("http://h.example.com/a/rom.tgz", "c");
  ClickPackage([&] {
    QWidget* dialog = Testing(tk_).WindowWidget(kDownload);
    ASSERT_NE(dialog->windowHandle(), nullptr);
    // The dialog's native window is transient for the main window's, which keeps it above that
    // window.
    EXPECT_EQ(dialog->windowHandle()->transientParent(), Testing(tk_).WindowWidget(kMain)->windowHandle());
    EXPECT_EQ(dialog->windowType(), Qt::Dialog);
    // The designed position is (50,50), checked as the widget's pos() under the offscreen
    // platform.
    EXPECT_EQ(dialog->pos(), QPoint(50, 50));
    // Esc reaches the window through the focused button, which ignores it.
    QTest::keyClick(Button(download_window::kCopyButton), Qt::Key_Escape);
  });
  // Esc closed the window with no message and no open, so it behaved like the user closing it.
  EXPECT_TRUE(Testing(tk_).Messages().empty());
  EXPECT_TRUE(Opened().empty());
}

// The desktop's launcher missing, or failing as xdg-open does when no browser
// is set up.
class NoBrowserTest : public DownloadWindowWidgetsTest, public ::testing::WithParamInterface<const char*> {};

// The URL opener is removed so the toolkit goes through the real launcher path with the given
// command: missing binary or one that exits with failure.
TEST_P(NoBrowserTest, TheLinkIsCopiedAndTheUserIsTold) {
  const Text link = "http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz";
  Testing(tk_).SetUrlOpener(nullptr);
  Testing(tk_).SetUrlLauncher(GetParam());
  // Cleared first so the later clipboard check proves this test's click filled it.
  QGuiApplication::clipboard()->clear();
  ShowPackage(link, "c");
  ClickPackage([&] {
    Testing(tk_).SetNextMessageAnswer(MessageAnswer::Ok);
    test::Click(Button(download_window::kBrowserButton));
    // Awaited by pumping events rather than checked right after the click; the window must still
    // be open afterwards for Esc to close it.
    ASSERT_TRUE(test::PumpUntil([&] { return Testing(tk_).Messages().size() == 1; }));
    EXPECT_TRUE(Testing(tk_).IsOpen(kDownload));
    QTest::keyClick(Testing(tk_).WindowWidget(kDownload), Qt::Key_Escape);
  });
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(link.c_str()));
  ASSERT_EQ(Testing(tk_).Messages().size(), 1u);
  EXPECT_EQ(Testing(tk_).Messages()[0].text,
            Ansi("无法打开浏览器！\r\n\r\n下载地址已复制到剪贴板，请粘贴到浏览器的地址栏中下载。"));
  EXPECT_EQ(Testing(tk_).Messages()[0].title, Ansi("提示"));
}

// Names the two cases by index so failures read "Missing" or "Failing" instead of a path.
INSTANTIATE_TEST_SUITE_P(Launchers, NoBrowserTest, ::testing::Values("/nonexistent/xdg-open", "false"),
                         [](const auto& info) { return info.index == 0 ? "Missing" : "Failing"; });

}  // namespace
}  // namespace kestrune
