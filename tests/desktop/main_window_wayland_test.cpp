// SPDX-License-Identifier: MIT
// The program's windows as a native Wayland client, under a headless
// compositor (with_weston.sh starts it): the main window comes up with its
// icon, a model is picked and read, and a package opens the download window as
// the main window's transient child. Window placement is the compositor's on
// Wayland, so no position is checked here.
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qt_support.h"

namespace kestrune::test {
namespace {

using ::testing::ElementsAre;

TEST(MainWindowOnWayland, APickAndAPackageOpenTheDownloadWindowAsTheMainWindowsChild) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland")) << "needs a Wayland compositor";
  ProgramOnQt p;
  const std::string host = p.server.Url();
  p.server.Page(RowPath(kNormalRow), NormalPage(host));

  QWidget* main = Testing(p.toolkit).WindowWidget(kMain);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  // The icon comes right after the first frame.
  EXPECT_TRUE(PumpUntil([&] { return !main->windowIcon().isNull(); }));
  EXPECT_EQ(main->windowHandle()->transientParent(), nullptr);

  p.Pick(kNormalRow);
  ExpectNormalPage(p.Read(), host);

  bool seen = false;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(PumpUntil([&] { return Testing(p.toolkit).IsOpen(kDownload); }));
    QWidget* download = Testing(p.toolkit).WindowWidget(kDownload);
    ASSERT_NE(download, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(download));
    EXPECT_EQ(download->windowHandle()->transientParent(), main->windowHandle());
    EXPECT_FALSE(download->windowIcon().isNull());
    seen = true;
    Click(qobject_cast<QAbstractButton*>(Testing(p.toolkit).ControlWidget(kDownload, download_window::kManagerButton)));
  });
  Click(qobject_cast<QAbstractButton*>(Testing(p.toolkit).ControlWidget(kMain, ButtonName(2))));

  EXPECT_TRUE(seen);
  EXPECT_TRUE(PumpUntil([&] { return !Testing(p.toolkit).IsOpen(kDownload) && !p.manager.Handed().empty(); }));
  EXPECT_THAT(p.manager.Handed(), ElementsAre(NormalEntry(host, 1).fastbootLink));
}

}  // namespace
}  // namespace kestrune::test
