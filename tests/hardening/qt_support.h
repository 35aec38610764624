// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_window_names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/qt_test_support.h"
#include "download/download_window_names.h"
#include "hardening_support.h"

// The program on real widgets, offscreen: the test's thread is the window
// thread and serves events while it waits, never sleeping a guessed time.

namespace kestrune::test {

// The addresses the toolkit handed to the system's browser.
class OpenedAddresses {
 public:
  std::function<void(const std::string&)> Opener() {
    return [this](const std::string& address) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(address);
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// A click as the user makes it: a disabled button takes none. A download
// window it opens is used at once (browser, then download manager) from
// inside its modal loop.
inline void ClickPackage(QtToolkit& toolkit, int button) {
  QTimer::singleShot(0, [&toolkit] {
    if (!Testing(toolkit).IsOpen(kDownload)) return;
    for (const char* name : {download_window::kBrowserButton, download_window::kManagerButton})
      if (auto* b = qobject_cast<QAbstractButton*>(Testing(toolkit).ControlWidget(kDownload, name))) Click(b);
  });
  if (auto* b = qobject_cast<QAbstractButton*>(Testing(toolkit).ControlWidget(kMain, ButtonName(button)))) Click(b);
  // The click may have opened nothing: the queued use above then finds no window.
  QTest::qWait(0);
}

// A pick in the model list: the choice written, then its event, as the
// list raises it for a user's pick.
inline void PickModel(QtToolkit& toolkit, int row) {
  toolkit.SetProperty(kMain, main_window::kModelList, Property::CurrentSelection, row);
  Testing(toolkit).FireEvent(kMain, main_window::kModelList, Event::Selected);
}

// MainWindow with every part on the Qt toolkit, reading from a hostile
// server. The end is taken on the window thread; workers still in a transfer
// end once the server stops, and are waited for. Driven and read as
// ProgramOnMemory is, so that one test runs on both.
class ProgramOnQt {
 public:
  explicit ProgramOnQt(long listPageReadLimitMs = Endpoints{}.listPageReadLimitMs) {
    Testing(toolkit).SetUrlOpener(opened.Opener());
    Testing(toolkit).SetDownloadFolder(manager.Config().downloadFolder);
    Endpoints endpoints = LoopbackEndpoints(server);
    endpoints.listPageReadLimitMs = listPageReadLimitMs;
    ctx = WireProgram(toolkit, endpoints, ShortBackground(), manager.Config());
  }
  ~ProgramOnQt() {
    toolkit->ExitProgram(0);
    server.Stop();
    EXPECT_TRUE(PumpUntil([this] { return Testing(toolkit).RunningThreads() == 0; }, 15000));
  }

  // Timers fire in real time, whatever the test is doing.
  static constexpr bool kTestOwnsTheClock = false;
  // A question stays on screen until it is answered, or the end closes it.
  static constexpr bool kQuestionsWait = true;

  void Pick(int row) { PickModel(*toolkit, row); }
  Shown Read() { return Shown::Read(*toolkit, *ctx.state); }
  // The look and the click come in one turn of the window thread: no event
  // is served between them. True when the button took the click.
  bool ClickPackage(int button) {
    const bool took = toolkit->GetInt(kMain, ButtonName(button), Property::Disabled) == 0;
    test::ClickPackage(*toolkit, button);
    return took;
  }
  // The test buttons lie outside the client area, where no mouse reaches:
  // clicked as the program's own code clicks them.
  void ClickTestButton(const char* name) {
    if (auto* b = qobject_cast<QAbstractButton*>(Testing(toolkit).ControlWidget(kMain, name))) b->click();
  }
  // As the user closes it; the program ends with 0.
  void CloseMainWindow() {
    toolkit->RunOnWindowThread([this] { Testing(toolkit).WindowWidget(kMain)->close(); });
  }
  // One more chain, as the tick of 时钟1 starts it; its question answered
  // with yes unless `answered` is false.
  void StartChain(bool answered = true) {
    if (answered) Testing(toolkit).SetNextMessageAnswer(MessageAnswer::Yes);
    Testing(toolkit).FireEvent(kMain, main_window::kStartTimer, Event::Tick);
  }
  void LetTimePass(int ms) { QTest::qWait(ms); }
  bool Until(const std::function<bool()>& done, int timeoutMs) { return PumpUntil(done, timeoutMs); }
  int RunUntilTheEnd() { return toolkit->RunMessageLoop(); }
  bool WorkersDone() const { return Testing(toolkit).RunningThreads() == 0; }
  // The addresses that reached the desktop's browser.
  std::vector<std::string> Opened() const { return opened.Get(); }
  // The address of every browser control that was pointed anywhere.
  std::vector<Text> BrowserLoads() const {
    std::vector<Text> loads;
    for (const char* browser : {main_window::kUpdateBrowser, main_window::kPromoBrowser}) {
      const BrowserState state = Testing(toolkit).Browser(kMain, browser);
      if (state.status != BrowserStatus::Idle) loads.push_back(state.address);
    }
    return loads;
  }
  Text Status() const { return Testing(toolkit).StatusText(kMain, main_window::kStatusBar, 1); }
  auto Messages() const { return Testing(toolkit).Messages(); }
  int CleanupRuns() const { return Testing(toolkit).CleanupRuns(); }
  int ExitCode() const { return Testing(toolkit).ExitCode(); }
  bool Ending() const { return Testing(toolkit).Ending(); }

  FakeDownloadManager manager;
  HostileServer server;
  OpenedAddresses opened;
  std::shared_ptr<QtToolkit> toolkit = QtToolkit::Create();
  AppContext ctx;
};

}  // namespace kestrune::test
