// SPDX-License-Identifier: MIT
#include "device/device_match.h"

#include <gtest/gtest.h>

#include <string>

#include "text/codepage.h"

namespace kestrune {
namespace {

// Every phone built here has the same serial; only the names and the ROM version vary.
Phone ReadyPhone(const char* device, const char* model, const char* version = "6.1.7") {
  Phone phone;
  phone.serial = "0123abcd";
  phone.device = device;
  phone.model = model;
  phone.romVersion = version;
  return phone;
}

// name becomes each test's suffix through the generator lambda at the end of
// INSTANTIATE_TEST_SUITE_P.
struct FitCase {
  const char* name;
  const char* fileName;
  const char* device;
  const char* model;
  PackageFit fit;
};

class PackageFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(PackageFitTest, Package) {
  const FitCase& c = GetParam();
  EXPECT_EQ(FitOfPackage(c.fileName, ReadyPhone(c.device, c.model)), c.fit);
}

constexpr PackageFit kFits = PackageFit::Fits, kOther = PackageFit::OtherDevice, kUnsure = PackageFit::Unsure;

// Fastboot names "<device>_images_..." are matched to the phone's device regardless of case, with
// "_global" allowed. Recovery names "miui_<model>_..." are matched to its model without spaces,
// with "LTE" optional and "HM" for "Redmi", or to its device. Where one name only begins the
// other, or the phone has no device, or the model is digits only, or the file has no name, the
// result is Unsure.
INSTANTIATE_TEST_SUITE_P(
    AgainstPhone, PackageFitTest,
    ::testing::Values(
        FitCase{"FastbootSameDevice", "cancro_images_6.1.7_20161207.0000.00_4.4_cn_6a2b.tgz", "cancro", "MI 4LTE",
                kFits},
        FitCase{"FastbootOtherCase", "Cancro_images_6.1.7_4.4_cn.tgz", "cancro", "MI 4LTE", kFits},
        FitCase{"FastbootGlobalEdition", "cancro_global_images_V7.5.3.0_5.0_global.tgz", "cancro", "MI 4LTE", kFits},
        FitCase{"FastbootOtherDevice", "virgo_images_6.1.7_4.4_cn.tgz", "cancro", "MI 4LTE", kOther},
        FitCase{"FastbootNamePrefixOfDevice", "libra_images_6.1.7_5.1_cn.tgz", "libra_lite", "MI 4c", kUnsure},
        FitCase{"FastbootPhoneWithoutDevice", "cancro_images_6.1.7_4.4_cn.tgz", "", "MI 4LTE", kUnsure},
        FitCase{"RecoverySameModel", "miui_MI4LTE_6.1.7_a1b2c3_4.4.zip", "cancro", "MI 4LTE", kFits},
        FitCase{"RecoveryWithoutLte", "miui_MI4_6.1.7_a1b2c3_4.4.zip", "cancro", "MI 4LTE", kFits},
        FitCase{"RecoveryNamesProductDevice", "miui_cancro_6.1.7_a1b2c3_4.4.zip", "cancro", "MI 4LTE", kFits},
        FitCase{"RecoveryOtherModel", "miui_MI3W_6.1.7_a1b2c3_4.4.zip", "cancro", "MI 4LTE", kOther},
        FitCase{"RecoveryRedmiSpelledHm", "miui_HMNote3Pro_6.1.7_e5f6_5.0.zip", "kenzo", "Redmi Note 3 Pro", kFits},
        FitCase{"RecoveryModelOnlyDigits", "miui_HM2A_6.1.7_e5f6_4.4.zip", "lte26007", "2014813", kUnsure},
        FitCase{"RecoveryModelPrefixOfOther", "miui_MI4C_6.1.7_e5f6_5.1.zip", "cancro", "MI 4", kUnsure},
        FitCase{"NeitherShape", "update.zip", "cancro", "MI 4LTE", kUnsure},
        FitCase{"RecoveryWithoutModel", "miui__6.1.7.zip", "cancro", "MI 4LTE", kUnsure}),
    [](const auto& info) { return std::string(info.param.name); });

// A phone that is not ready, or whose names were never read, gives Unsure even against another
// device's package. So no OtherDevice verdict rests on empty names.
TEST(PackageFitTest, PhoneNotReadyOrUnreadIsUnsure) {
  Phone waiting = ReadyPhone("", "");
  waiting.state = PhoneState::Unauthorized;
  EXPECT_EQ(FitOfPackage("virgo_images_6.1.7_4.4_cn.tgz", waiting), kUnsure);
  EXPECT_EQ(FitOfPackage("miui_MI3W_6.1.7_a1b2c3_4.4.zip", ReadyPhone("", "")), kUnsure);
}

// Returns the name as the file writes it, not in the phone's spelling, and "" when neither shape
// matches.
TEST(PackageDeviceNameTest, AsTheNameWritesIt) {
  EXPECT_EQ(PackageDeviceName("cancro_images_6.1.7_4.4_cn.tgz"), "cancro");
  EXPECT_EQ(PackageDeviceName("miui_MI3W_6.1.7_a1b2c3_4.4.zip"), "MI3W");
  EXPECT_EQ(PackageDeviceName("update.zip"), "");
}

// An empty list shows nothing. A read phone shows model, then device in brackets, then ROM
// version. An unread one falls back to its serial, and an unauthorized one gets its own prompt.
// With more than one phone, a count is appended.
TEST(PhoneStatusTextTest, NamesTheShownPhone) {
  const Phone mi4 = ReadyPhone("cancro", "MI 4LTE");
  Phone waiting;
  waiting.serial = "ffff0000";
  waiting.state = PhoneState::Unauthorized;
  EXPECT_EQ(PhoneStatusText({}), "");
  EXPECT_EQ(PhoneStatusText({mi4}), Ansi("已连接手机：MI 4LTE（cancro）6.1.7"));
  EXPECT_EQ(PhoneStatusText({waiting}), Ansi("请在手机上允许 USB 调试"));
  // The phone that can be named is shown before one that waits.
  EXPECT_EQ(PhoneStatusText({waiting, mi4}), Ansi("已连接手机：MI 4LTE（cancro）6.1.7（共 2 部）"));
  EXPECT_EQ(PhoneStatusText({waiting, waiting}), Ansi("请在手机上允许 USB 调试（共 2 部）"));
  Phone unread;
  unread.serial = "0123abcd";
  EXPECT_EQ(PhoneStatusText({unread}), Ansi("已连接手机：0123abcd"));
}

// The phone and the adb server decide how long its names are; the status bar
// shows at most 128 bytes of each, in whole characters.
TEST(PhoneStatusTextTest, NamesOfMegabytesShowTheirBeginning) {
  // A megabyte of 'a' in each field; each must shrink to its first 128 bytes.
  const Text mega(1u << 20, 'a');
  const Text head = mega.substr(0, 128);
  // 1 + 63 × 2 = 127 bytes. The 64th double-byte character would end at byte 129, past the limit,
  // so it is left out whole rather than split.
  Text wide = "x";  // and 200 double-byte characters: 127 bytes fit whole
  for (int i = 0; i < 200; ++i) wide += Ansi("版");
  Phone unread;
  unread.serial = mega;
  const struct {
    const char* name;
    Phone phone;
    Text status;
  } cases[] = {
      {"Model", ReadyPhone("cancro", mega.c_str()), Ansi("已连接手机：") + head + Ansi("（cancro）6.1.7")},
      {"Device", ReadyPhone(mega.c_str(), "MI 4LTE"), Ansi("已连接手机：MI 4LTE（") + head + Ansi("）6.1.7")},
      {"RomVersion", ReadyPhone("cancro", "MI 4LTE", mega.c_str()), Ansi("已连接手机：MI 4LTE（cancro）") + head},
      {"Serial", unread, Ansi("已连接手机：") + head},
      {"DoubleByteModel", ReadyPhone("", wide.c_str()), Ansi("已连接手机：") + wide.substr(0, 127) + "6.1.7"},
  };
  // Sizes are compared first and equality is checked through EXPECT_TRUE, so a failure prints two
  // numbers rather than megabyte strings.
  for (const auto& c : cases) {
    const Text status = PhoneStatusText({c.phone});
    EXPECT_EQ(status.size(), c.status.size()) << c.name;
    EXPECT_TRUE(status == c.status) << c.name;
  }
}

TEST(CaptionNamesVersionTest, VersionMustEndWhereTheCaptionGoesOn) {
  EXPECT_TRUE(CaptionNamesVersion(Ansi("6.1.7开发版"), "6.1.7"));
  EXPECT_TRUE(CaptionNamesVersion(Ansi(" 6.1.7"), "6.1.7"));
  EXPECT_TRUE(CaptionNamesVersion(Ansi("V7.5.3.0.MXDCNDE稳定版"), "V7.5.3.0.MXDCNDE"));
  EXPECT_TRUE(CaptionNamesVersion(Ansi("v7.5.3.0.mxdcnde稳定版"), "V7.5.3.0.MXDCNDE"));
  EXPECT_TRUE(CaptionNamesVersion(Ansi("V7.5.3.0.MXDCNDE稳定版"), "7.5.3.0.MXDCNDE"));
  EXPECT_FALSE(CaptionNamesVersion(Ansi("6.1.70开发版"), "6.1.7"));
  EXPECT_FALSE(CaptionNamesVersion(Ansi("6.1.7.1开发版"), "6.1.7"));
  EXPECT_FALSE(CaptionNamesVersion(Ansi("6.1.1开发版"), "6.1.7"));
  EXPECT_FALSE(CaptionNamesVersion(Ansi("6.1"), "6.1.7"));
  EXPECT_FALSE(CaptionNamesVersion(Ansi("6.1.7开发版"), ""));
  EXPECT_FALSE(CaptionNamesVersion("", "6.1.7"));
}

}  // namespace
}  // namespace kestrune
