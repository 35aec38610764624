// SPDX-License-Identifier: MIT
#include "download/device_warning.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/names.h"
#include "device/fixed_phones.h"
#include "download/download_window.h"
#include "download/download_window_names.h"
#include "download/downloads_support.h"
#include "download/engine/aria2_test_support.h"
#include "support/loopback_server.h"
#include "support/memory_toolkit.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

constexpr const char* kWindow = names::kDownloadWindow;
// Packages in the two shapes the matcher reads: a recovery package for model MI3W and a fastboot
// package for device cancro.
constexpr char kMi3wRecovery[] = "miui_MI3W_6.1.7_a1b2c3d4e5_4.4.zip";
constexpr char kCancroFastboot[] = "cancro_images_6.1.7_20161207.0000.00_4.4_cn_6a2b0b3d7e.tgz";

using test::ReadyPhone;

// A warning names the package's device and the phone's model and device. Nothing is said for an
// empty list, a phone that fits, two phones one of which fits, a name of neither shape, or a phone
// waiting for authorization.
TEST(OtherDeviceWarningTest, NamesThePackagesDeviceAndThePhone) {
  const Phone mi4 = ReadyPhone("cancro", "MI 4LTE", "6.1.7");
  const Phone note = ReadyPhone("virgo", "MI NOTE LTE", "6.1.14");
  EXPECT_EQ(OtherDeviceWarning(kMi3wRecovery, {mi4}),
            Ansi("该安装包适用于 MI3W，而已连接的手机是 MI 4LTE（cancro）。继续前请确认机型。"));
  EXPECT_EQ(OtherDeviceWarning(kCancroFastboot, {note}),
            Ansi("该安装包适用于 cancro，而已连接的手机是 MI NOTE LTE（virgo）。继续前请确认机型。"));
  // No phone, the phone it is for, one of two phones, or unsure: nothing said.
  EXPECT_EQ(OtherDeviceWarning(kCancroFastboot, {}), "");
  EXPECT_EQ(OtherDeviceWarning(kCancroFastboot, {mi4}), "");
  EXPECT_EQ(OtherDeviceWarning(kCancroFastboot, {note, mi4}), "");
  EXPECT_EQ(OtherDeviceWarning("update.zip", {note}), "");
  Phone waiting;
  waiting.serial = "ffff0000";
  waiting.state = PhoneState::Unauthorized;
  EXPECT_EQ(OtherDeviceWarning(kCancroFastboot, {waiting}), "");
}

// A phone, an adb server or a list page decides how long the names are; the
// message box shows at most 128 bytes of each, in whole characters.
TEST(OtherDeviceWarningTest, NamesOfMegabytesShowTheirBeginning) {
  // The same 128-byte limit applies to the name taken from the package, here a megabyte of 'a'
  // before "_images_".
  const Text mega(1u << 20, 'a');
  const Text head = mega.substr(0, 128);
  const struct {
    const char* name;
    Text fileName;
    Phone phone;
    Text warning;
  } cases[] = {
      {"PhoneModel", kMi3wRecovery, ReadyPhone("cancro", mega.c_str(), "6.1.7"),
       Ansi("该安装包适用于 MI3W，而已连接的手机是 ") + head + Ansi("（cancro）。继续前请确认机型。")},
      {"PhoneDevice", kCancroFastboot, ReadyPhone(mega.c_str(), "MI NOTE LTE", "6.1.7"),
       Ansi("该安装包适用于 cancro，而已连接的手机是 MI NOTE LTE（") + head + Ansi("）。继续前请确认机型。")},
      {"PackageDevice", mega + "_images_6.1.7_4.4_cn.tgz", ReadyPhone("cancro", "MI 4LTE", "6.1.7"),
       Ansi("该安装包适用于 ") + head + Ansi("，而已连接的手机是 MI 4LTE（cancro）。继续前请确认机型。")},
  };
  for (const auto& c : cases) {
    const Text warning = OtherDeviceWarning(c.fileName, {c.phone});
    EXPECT_EQ(warning.size(), c.warning.size()) << c.name;
    EXPECT_TRUE(warning == c.warning) << c.name;
  }
}

class DownloadWindowWarningTest : public ::testing::Test {
 protected:
  // The selected link and file name are the MI3W recovery package. The engine is pointed at a port
  // where nothing listens, with startIfMissing off.
  void SetUp() override {
    state_->SelectedLink = std::string("http://bigota.example.com/6.1.7/") + kMi3wRecovery;
    state_->SelectedFileName = kMi3wRecovery;
    manager_.rpcPort = test::DeadPort();
    manager_.startIfMissing = false;
  }

  // Opens the window as a package button does and copies the link.
  void OpenAndCopy() {
    // ctx takes toolkit_ as it stands at this call, so a test that replaces toolkit_ must do it
    // before calling.
    AppContext ctx{toolkit_, state_, Endpoints{}, phones_};
    InstallDownloadWindow(ctx, test::EngineOnly(manager_, state_folder_.path()));
    // Called while the window is open. It records how many messages came before any choice, then
    // clicks Copy.
    toolkit_->modalScript = [&](std::string_view) {
      // Told before any choice, with the window still to choose from.
      messagesBeforeChoice_ = toolkit_->Messages().size();
      toolkit_->Click(kWindow, download_window::kCopyButton);
    };
    toolkit_->LoadWindow(kWindow, true);
  }

  std::shared_ptr<test::MemoryToolkit> toolkit_ = std::make_shared<test::MemoryToolkit>();
  std::shared_ptr<SharedState> state_ = CreateSharedState();
  std::shared_ptr<test::FixedPhones> phones_ = std::make_shared<test::FixedPhones>();
  DownloadManagerConfig manager_;
  std::size_t messagesBeforeChoice_ = 0;
  test::TempFolder state_folder_;
};

// One message before the click shows the warning came as the window opened, with only an OK
// button. The copy then goes on, giving the second message and filling the clipboard.
TEST_F(DownloadWindowWarningTest, PackageForAnotherDeviceIsWarnedAboutWhenTheWindowOpens) {
  phones_->Set({ReadyPhone("cancro", "MI 4LTE", "6.1.7")});
  OpenAndCopy();
  const auto messages = toolkit_->Messages();
  ASSERT_EQ(messagesBeforeChoice_, 1u);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, Ansi("该安装包适用于 MI3W，而已连接的手机是 MI 4LTE（cancro）。继续前请确认机型。"));
  EXPECT_EQ(messages[0].style, MessageStyle::InformationOk);
  // Nothing is blocked: the copy goes on as ever.
  EXPECT_EQ(messages[1].text, Ansi("文件下载地址已复制！"));
  EXPECT_EQ(toolkit_->Clipboard(), state_->SelectedLink);
}

// Two rounds: no phone at all, then a pisces phone with a pisces fastboot package. Each round gets
// a fresh toolkit so its messages are counted alone, and only the copy message appears.
TEST_F(DownloadWindowWarningTest, NoPhoneOrTheRightPhoneChangesNothing) {
  for (const bool connected : {false, true}) {
    toolkit_ = std::make_shared<test::MemoryToolkit>();
    phones_->Set(connected ? std::vector<Phone>{ReadyPhone("pisces", "MI 3", "6.1.7")} : std::vector<Phone>{});
    state_->SelectedFileName = connected ? "pisces_images_6.1.7_4.4_cn.tgz" : kMi3wRecovery;
    OpenAndCopy();
    ASSERT_EQ(toolkit_->Messages().size(), 1u) << connected;
    EXPECT_EQ(toolkit_->Messages()[0].text, Ansi("文件下载地址已复制！"));
  }
}

}  // namespace
}  // namespace kestrune
