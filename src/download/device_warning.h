// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "app/toolkit.h"
#include "device/phone.h"
#include "text/text.h"

// The warning before a package for another device reaches the user's hands:
// flashing one can leave the phone unusable.

namespace kestrune {

// "该安装包适用于 <device>，而已连接的手机是 <phone>。继续前请确认机型。" when
// the package's file name names another device than the connected phones
// (device/device_match.h, FitOfPackage): none of the Ready phones fits it and
// one surely does not, which is the one named. Each name as ShownName gives
// it. Empty otherwise: no phone, a phone that fits, or unsure.
Text OtherDeviceWarning(const Text& fileName, const std::vector<Phone>& phones);

// Shows that warning as an information message, when there is one; the user
// goes on as before. Window thread; `phones` may be null.
void WarnOfOtherDevice(Toolkit& tk, const Text& fileName, const PhoneSource* phones);

}  // namespace kestrune
