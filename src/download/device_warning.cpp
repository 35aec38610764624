// SPDX-License-Identifier: MIT
#include "download/device_warning.h"

#include "device/device_match.h"
#include "text/codepage.h"

namespace kestrune {

Text OtherDeviceWarning(const Text& fileName, const std::vector<Phone>& phones) {
  const Phone* other = nullptr;
  for (const Phone& phone : phones) {
    const PackageFit fit = FitOfPackage(fileName, phone);
    // The package is for one of the phones in hand: the user may mean that one.
    if (fit == PackageFit::Fits) return {};
    if (fit == PackageFit::OtherDevice && other == nullptr) other = &phone;
  }
  if (other == nullptr) return {};
  return Ansi("该安装包适用于 ") + ShownName(PackageDeviceName(fileName)) + Ansi("，而已连接的手机是 ") +
         PhoneName(*other) + Ansi("。继续前请确认机型。");
}

void WarnOfOtherDevice(Toolkit& tk, const Text& fileName, const PhoneSource* phones) {
  static const Text kTitle = Ansi("提示");
  if (phones == nullptr) return;
  const Text warning = OtherDeviceWarning(fileName, phones->Phones());
  if (!warning.empty()) tk.ShowMessage(warning, MessageStyle::InformationOk, kTitle);
}

}  // namespace kestrune
