// SPDX-License-Identifier: MIT
#pragma once

// What the Qt toolkit's tests share: a test window with one control of every
// kind, a dialog, and the fixture that gives each test a fresh toolkit.

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "qt_test_support.h"
#include "support/loopback_server.h"
#include "text/codepage.h"

namespace kestrune {
namespace qt_toolkit_test_support {

using test::OnWorker;
using test::PumpUntil;
using test::VisibleMessageBox;

// Window names used by DefineWindow in the fixture and by every lookup through Testing(tk).
constexpr const char kWindow[] = "TestWindow";
constexpr const char kDialog[] = "Dialog";

// The test window's control names, and the dialog's.
constexpr const char kLabel[] = "标签";
constexpr const char kTransparentLabel[] = "透明";
constexpr const char kButton[] = "按钮";
constexpr const char kEditBox[] = "编辑框";
constexpr const char kComboBox[] = "组合框";
constexpr const char kTimer[] = "时钟";
constexpr const char kStatusBar[] = "状态条";
constexpr const char kBrowser[] = "浏览框";
constexpr const char kOutside[] = "外面";
constexpr const char kCloseButton[] = "关闭";
// Same name as kTimer; the two stay apart because Timer() searches only inside the window it is
// given.
constexpr const char kDialogTimer[] = "时钟";

// A window with one control of every kind; its client area is 300 x 200.
inline WindowDef TestWindow() {
  WindowDef w;
  w.name = kWindow;
  w.caption = Ansi("测试窗口");
  w.left = 20;
  w.top = 30;
  // Width and height add the toolkit's frame sizes so the client area comes out at 300 x 200, as
  // the controls below assume; for example, the status bar at top 180 with height 20 ends on the
  // bottom edge.
  w.width = 300 + QtToolkit::kFrameWidth;
  w.height = 200 + QtToolkit::kFrameHeight;
  w.controls.push_back(MakeControl(kLabel, ControlKind::Label, 10, 10, 100, 20, Ansi("标签文字")));
  w.controls.push_back(
      MakeControl(kTransparentLabel, ControlKind::TransparentLabel, 120, 10, 100, 20, Ansi("透明文字")));
  w.controls.push_back(MakeControl(kButton, ControlKind::Button, 10, 40, 80, 24, Ansi("按钮文字")));
  w.controls.push_back(MakeControl(kEditBox, ControlKind::EditBox, 10, 70, 60, 40));
  ControlDef combo = MakeControl(kComboBox, ControlKind::ComboBox, 100, 40, 150, 20);
  combo.items = {Ansi("甲"), Ansi("乙"), Ansi("丙")};
  // Index 0 selects the first of the three items.
  combo.selected = 0;
  w.controls.push_back(combo);
  w.controls.push_back(MakeControl(kTimer, ControlKind::Timer, 0, 0, 0, 0));
  ControlDef bar = MakeControl(kStatusBar, ControlKind::StatusBar, 0, 180, 300, 20);
  bar.panels = {{70, Ansi("一")}, {200, Ansi("二")}};
  w.controls.push_back(bar);
  // Placed at 500, 500, wholly beyond the 300 x 200 client area.
  w.controls.push_back(MakeControl(kBrowser, ControlKind::WebBrowser, 500, 500, 100, 100));
  // At 400, 400 this button also lies outside the client area, giving tests a control that cannot
  // be seen.
  w.controls.push_back(MakeControl(kOutside, ControlKind::Button, 400, 400, 80, 24, Ansi("看不见")));
  return w;
}

// A small second window with a button and its own timer, for tests that need a window besides the
// test window.
inline WindowDef DialogWindow() {
  WindowDef w;
  w.name = kDialog;
  w.caption = Ansi("对话框");
  w.width = 200;
  w.height = 100;
  w.controls.push_back(MakeControl(kCloseButton, ControlKind::Button, 10, 10, 80, 24, Ansi("关闭")));
  w.controls.push_back(MakeControl(kDialogTimer, ControlKind::Timer, 0, 0, 0, 0));
  return w;
}

// SetUp gives each test a new toolkit with both windows defined but not loaded; each test loads
// what it needs.
class QtToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tk = QtToolkit::Create();
    ASSERT_TRUE(tk);
    // URLs are recorded instead of opened; the mutex is needed because OpenUrl can be called from
    // a worker, as the threads tests do.
    Testing(tk).SetUrlOpener([this](const std::string& address) {
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(address);
    });
    tk->DefineWindow(TestWindow());
    tk->DefineWindow(DialogWindow());
    // Counts cleanup runs so tests can check that the cleanup ran exactly once, or not at all.
    tk->SetCleanup([this] { ++cleanups; });
  }

  void TearDown() override {
    // Ends the program if the test did not, then waits for every toolkit thread so none outlives
    // the toolkit.
    tk->ExitProgram(0);
    EXPECT_TRUE(PumpUntil([&] { return Testing(tk).RunningThreads() == 0; }));
    // Delivers pending deleteLater deletions, which a plain processEvents outside an event loop
    // does not run, so this test's windows are gone before the next test starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  template <typename W>
  W* Widget(const char* control) {
    // qobject_cast yields nullptr when the widget is not of type W, so a wrong type shows up as a
    // null pointer rather than a bad cast.
    return qobject_cast<W*>(Testing(tk).ControlWidget(kWindow, control));
  }

  QTimer* Timer(const char* window, const char* control) {
    QWidget* w = Testing(tk).WindowWidget(window);
    // Timers are found by object name among the window's children; the result is nullptr if the
    // window has no widget.
    return w != nullptr ? w->findChild<QTimer*>(QString::fromUtf8(control)) : nullptr;
  }

  // Returns a copy under the lock so tests can poll while a worker is still appending.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
  }

  std::shared_ptr<QtToolkit> tk;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::atomic<int> cleanups{0};
};

}  // namespace qt_toolkit_test_support
}  // namespace kestrune
