// SPDX-License-Identifier: MIT
// The main window's phone panel and version marker on the in-memory toolkit,
// fed by a fixed list and by the watcher over the test adb server.
#include <gtest/gtest.h>

#include <memory>

#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "device/adb_test_server.h"
#include "device/device_watcher.h"
#include "device/fixed_phones.h"
#include "support/loopback_server.h"
#include "support/memory_toolkit.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

constexpr const char* kMain = names::kMainWindow;
using main_window::kVersionLabels;

class MainWindowPhonesTest : public ::testing::Test {
 protected:
  void Open(std::shared_ptr<const PhoneSource> phones) {
    toolkit_->DefineWindow(MainWindowDefinition());
    InstallMainWindow(AppContext{toolkit_, CreateSharedState(), Endpoints{}, std::move(phones)});
    toolkit_->LoadWindow(kMain, false);
    // The list-page reader's captions.
    toolkit_->SetProperty(kMain, kVersionLabels[0], Property::Caption, Ansi("6.1.14开发版"));
    toolkit_->SetProperty(kMain, kVersionLabels[1], Property::Caption, Ansi("6.1.7开发版"));
  }
  Text Panel() const { return toolkit_->StatusText(kMain, main_window::kStatusBar, main_window::kPhonePanel); }
  Text Shown(int slot) const { return toolkit_->ShownCaption(kMain, kVersionLabels[slot]); }
  Text Caption(int slot) const { return toolkit_->GetText(kMain, kVersionLabels[slot], Property::Caption); }

  std::shared_ptr<test::MemoryToolkit> toolkit_ = std::make_shared<test::MemoryToolkit>();
};

TEST_F(MainWindowPhonesTest, PanelAndMarkerFollowThePhonesEverySecond) {
  auto phones = std::make_shared<test::FixedPhones>();
  phones->Set({test::ReadyPhone("cancro", "MI 4LTE", "6.1.7")});
  Open(phones);
  toolkit_->AdvanceTime(999);
  EXPECT_EQ(Panel(), "");
  toolkit_->AdvanceTime(1);
  EXPECT_EQ(Panel(), Ansi("已连接手机：MI 4LTE（cancro）6.1.7"));
  EXPECT_EQ(Shown(1), Ansi("6.1.7开发版（当前）"));
  EXPECT_EQ(Caption(1), Ansi("6.1.7开发版"));
  EXPECT_EQ(Shown(0), Ansi("6.1.14开发版"));

  // The reader writes the next model's captions: the marker moves with them.
  toolkit_->SetProperty(kMain, kVersionLabels[0], Property::Caption, Ansi("6.1.7开发版"));
  toolkit_->SetProperty(kMain, kVersionLabels[1], Property::Caption, Ansi("6.1.3开发版"));
  toolkit_->AdvanceTime(1000);
  EXPECT_EQ(Shown(0), Ansi("6.1.7开发版（当前）"));
  EXPECT_EQ(Shown(1), Ansi("6.1.3开发版"));

  // A second phone that waits for the user; then only that one.
  Phone waiting;
  waiting.serial = "ffff0000";
  waiting.state = PhoneState::Unauthorized;
  phones->Set({waiting, test::ReadyPhone("cancro", "MI 4LTE", "6.1.7")});
  toolkit_->AdvanceTime(1000);
  EXPECT_EQ(Panel(), Ansi("已连接手机：MI 4LTE（cancro）6.1.7（共 2 部）"));
  phones->Set({waiting});
  toolkit_->AdvanceTime(1000);
  EXPECT_EQ(Panel(), Ansi("请在手机上允许 USB 调试"));
  EXPECT_EQ(Shown(0), Ansi("6.1.7开发版"));
}

// Picking a model again, or one whose list has the same version in the
// same place, shows "reading" and then the same caption between two ticks:
// the marker that reading took off comes back.
TEST_F(MainWindowPhonesTest, MarkerComesBackWhenTheSameCaptionIsWrittenAgain) {
  auto phones = std::make_shared<test::FixedPhones>();
  phones->Set({test::ReadyPhone("cancro", "MI 4LTE", "6.1.7")});
  Open(phones);
  toolkit_->AdvanceTime(1000);
  ASSERT_EQ(Shown(1), Ansi("6.1.7开发版（当前）"));
  toolkit_->SetProperty(kMain, kVersionLabels[1], Property::Caption, Ansi("正在读取…"));
  toolkit_->SetProperty(kMain, kVersionLabels[1], Property::Caption, Ansi("6.1.7开发版"));
  toolkit_->AdvanceTime(1000);
  EXPECT_EQ(Shown(1), Ansi("6.1.7开发版（当前）"));
}

TEST_F(MainWindowPhonesTest, WithoutPhonesTheWindowIsAsBefore) {
  Open(nullptr);
  toolkit_->AdvanceTime(5000);
  EXPECT_EQ(Panel(), "");
  EXPECT_EQ(Shown(1), Ansi("6.1.7开发版"));
}

// The whole road: the watcher over the test adb server feeds the panel, and
// a server that goes away empties it. The window thread only reads the
// watcher's snapshot, so a refused connection never holds it.
TEST_F(MainWindowPhonesTest, PhoneOnTheAdbServerIsNamedUntilTheServerGoes) {
  auto server = std::make_unique<test::AdbTestServer>();
  server->Connect("0123abcd", test::PhoneWith("cancro", "MI 4LTE", "6.1.7"));
  DeviceWatcherOptions options;
  options.server = {"127.0.0.1", server->port()};
  options.startServer = false;
  options.retryMs = 50;
  auto watcher = DeviceWatcher::Start(options);
  Open(watcher);
  ASSERT_TRUE(test::WaitUntil([&] {
    toolkit_->AdvanceTime(1000);
    return Panel() == Ansi("已连接手机：MI 4LTE（cancro）6.1.7");
  }));
  EXPECT_EQ(Shown(1), Ansi("6.1.7开发版（当前）"));
  server.reset();
  ASSERT_TRUE(test::WaitUntil([&] {
    toolkit_->AdvanceTime(1000);
    return Panel().empty();
  }));
  EXPECT_EQ(Shown(1), Ansi("6.1.7开发版"));
  watcher->Stop();
}

}  // namespace
}  // namespace kestrune
