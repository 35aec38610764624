// SPDX-License-Identifier: MIT
// The Qt toolkit's requests to the desktop: raising a window, opening a folder
// in the file manager, and a notification where no bus answers.
#include <cstdlib>
#include <future>
#include <thread>

#include "app/qt/qt_toolkit_testing.h"
#include "qt_toolkit_test_support.h"

namespace kestrune {
namespace {

using namespace qt_toolkit_test_support;

TEST_F(QtToolkitTest, RaiseWindowRestoresAndActivatesAnOpenWindowOnly) {
  EXPECT_FALSE(tk->RaiseWindow(kWindow));
  tk->LoadWindow(kWindow, false);
  QWidget* window = Testing(tk).WindowWidget(kWindow);
  window->showMinimized();
  ASSERT_TRUE(PumpUntil([&] { return window->isMinimized(); }));
  EXPECT_TRUE(tk->RaiseWindow(kWindow));
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(QTest::qWaitForWindowActive(window));

  bool fromWorker = false, closedFromWorker = true;
  ASSERT_TRUE(OnWorker([&] {
    fromWorker = tk->RaiseWindow(kWindow);
    closedFromWorker = tk->RaiseWindow(kDialog);
  }));
  EXPECT_TRUE(fromWorker);
  EXPECT_FALSE(closedFromWorker);

  tk->DestroyWindow(kWindow);
  ASSERT_TRUE(PumpUntil([&] { return !Testing(tk).IsOpen(kWindow); }));
  EXPECT_FALSE(tk->RaiseWindow(kWindow));
}

TEST_F(QtToolkitTest, OpenFolderHandsTheOpenActionAFileAddress) {
  tk->OpenFolder("/tmp/下载/a b");
  tk->OpenFolder("");  // no folder: nothing to open
  ASSERT_TRUE(PumpUntil([&] { return !Opened().empty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(Opened(), std::vector<std::string>{"file:///tmp/%E4%B8%8B%E8%BD%BD/a%20b"});
}

// The desktop's launcher: it succeeds, is missing, or fails as xdg-open does
// when no file manager is set up.
TEST_F(QtToolkitTest, OpenFolderTellsWhenTheLauncherFails) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrune-open-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path launcher = dir / "launcher.sh", record = dir / "opened";
  std::ofstream(launcher) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);

  struct Case {
    std::string program;
    bool fails;
  };
  const Case cases[] = {{launcher.string(), false}, {"/nonexistent/xdg-open", true}, {"false", true}};
  Testing(tk).SetUrlOpener(nullptr);
  // The program's workers live on while a launcher starts; the launcher's
  // child must leave them, and the threads started after it, as they were.
  std::promise<void> release;
  std::thread lingering([done = release.get_future()] { done.wait(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Testing(tk).SetUrlLauncher(c.program);
    std::atomic<bool> failed{false};
    bool failedOnWindowThread = false;
    // From a worker, as the download list's handlers may call it.
    ASSERT_TRUE(OnWorker([&] {
      tk->OpenFolder(dir.string(), [&] {
        failedOnWindowThread = tk->IsWindowThread();
        failed = true;
      });
    }));
    if (c.fails) {
      EXPECT_TRUE(PumpUntil([&] { return failed.load(); }));
      EXPECT_TRUE(failedOnWindowThread);
    } else {
      ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; }));
      std::ifstream in(record);
      std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(opened, "file://" + dir.string());
      // The launcher has ended well: no failure follows.
      EXPECT_TRUE(PumpUntil([&] { return Testing(tk).RunningLaunchers() == 0; }));
      EXPECT_FALSE(failed);
    }
  }
  release.set_value();
  lingering.join();
  std::filesystem::remove_all(dir);
}

// A launcher that stays with the browser it started, which the user later
// closes or which is killed: the address was opened, so nothing is reported
// (the download window would copy its link over the user's clipboard).
TEST_F(QtToolkitTest, ALauncherThatFailsLongAfterItsStartHasOpenedTheAddress) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestrune-late-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path launcher = dir / "launcher.sh";
  std::ofstream(launcher) << "#!/bin/sh\nsleep 1\nexit 3\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  Testing(tk).SetUrlOpener(nullptr);
  Testing(tk).SetUrlLauncher(launcher.string());
  Testing(tk).SetLaunchVerdictWithin(std::chrono::milliseconds(200));
  std::atomic<bool> failed{false};
  tk->OpenUrl("http://bigota.example.com/V7.0.5.0/cancro_images_V7.0.5.0.tgz", [&] { failed = true; });
  ASSERT_TRUE(PumpUntil([&] { return Testing(tk).RunningLaunchers() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return Testing(tk).RunningLaunchers() == 0; }));
  EXPECT_FALSE(failed);
  std::filesystem::remove_all(dir);
}

TEST_F(QtToolkitTest, NotifyWithoutABusReturnsAndDoesNothing) {
  // As the display tests run: libdbus refuses the address at once.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);  // NOLINT(concurrency-mt-unsafe): read only by the call below
  tk->Notify(Ansi("下载完成"), Ansi("miui_V7.zip"));
  ASSERT_TRUE(OnWorker([&] { tk->Notify(Ansi("下载完成"), Ansi("from a worker")); }));
  // Both were carried to the window thread, and came back.
  bool served = false;
  ASSERT_TRUE(OnWorker([&] { served = tk->RunOnWindowThread([] {}); }));
  EXPECT_TRUE(served);
  QCoreApplication::processEvents();

  tk->ExitProgram(0);
  tk->Notify(Ansi("结束后"), Text());
  ASSERT_TRUE(OnWorker([&] { tk->Notify(Ansi("结束后"), Text()); }));
}

}  // namespace
}  // namespace kestrune
