// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "device/phone.h"
#include "text/text.h"

// What the windows say about the connected phones, and whether a package is
// for the phone. Pure routines over code-page-936 texts, any thread.

namespace kestrune {

// The device a package's file name names, as written there: the product
// device a fastboot package begins with ("cancro" of "cancro_images_6.1.7_…")
// or the model a recovery package carries ("MI3W" of "miui_MI3W_6.1.7_…").
// Empty for a name of neither shape.
Text PackageDeviceName(const Text& fileName);

enum class PackageFit {
  Fits,         // the package names this phone
  OtherDevice,  // the package names another device, surely
  Unsure,       // the name or the phone says too little to tell
};

// Compares ignoring case, spaces, "_" and "-", the region suffixes of a
// product device ("_global", "_eea") and "LTE" of a model, with "Redmi"
// spelled "HM" as the packages do. One name the beginning of the other
// (MI3 and MI3W, MI4 and MI4C) is Unsure: such pairs are sometimes one
// phone, sometimes not, and a false warning teaches users to ignore it.
PackageFit FitOfPackage(const Text& fileName, const Phone& phone);

// A name or version for the windows: its first 128 bytes, in whole
// characters. A phone or an adb server may report megabytes, which a message
// box lays out for over a minute on the window thread; a real one is a few
// words.
Text ShownName(const Text& name);

// "MI 4LTE（cancro）": the model and the product device; whichever is known
// alone; the serial when neither is. Each part as ShownName gives it.
Text PhoneName(const Phone& phone);

// The phone the windows speak of: the first Ready one, else the first.
// nullptr when there is none.
const Phone* ShownPhone(const std::vector<Phone>& phones);

// The status bar's text for the connected phones: "已连接手机：" with the
// shown phone's name and ROM version (as ShownName gives it), "（共 N 部）" after it when several are
// connected; "请在手机上允许 USB 调试" when the shown phone waits for that.
// Empty with no phone.
Text PhoneStatusText(const std::vector<Phone>& phones);

// Whether a version label's caption ("6.1.7开发版", "V7.5.3.0.MXDCNDE稳定版")
// begins with the ROM version the phone runs, ignoring case, a leading "V"
// and leading spaces; the version must end there (6.1.7 is not 6.1.70).
// False for an empty version.
bool CaptionNamesVersion(const Text& caption, const Text& romVersion);

}  // namespace kestrune
