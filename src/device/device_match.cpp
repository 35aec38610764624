// SPDX-License-Identifier: MIT
#include "device/device_match.h"

#include <array>
#include <string>
#include <string_view>

#include "text/codepage.h"

namespace kestrune {
namespace {

// ASCII only, not the locale: bytes of code-page-936 characters are never letters or digits here.
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The form names are compared in: lower case, no separators, no suffix that
// leaves the hardware the same, Redmi as the packages spell it.
std::string Comparable(std::string_view name) {
  // Example: "Redmi Note 3_global" becomes "redminote3global", then "hmnote3global", then
  // "hmnote3".
  std::string s;
  for (char c : name)
    if (c != ' ' && c != '_' && c != '-') s += Lower(c);
  if (StartsWith(s, "redmi")) s.replace(0, 5, "hm");
  static constexpr std::array<std::string_view, 3> kSuffixes = {"global", "eea", "lte"};
  // Repeats until no suffix is left, so stacked ones such as "globallte" all go. A suffix that is
  // the whole name stays, so "lte" is kept as it is.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view suffix : kSuffixes)
      if (s.size() > suffix.size() && EndsWith(s, suffix)) {
        s.resize(s.size() - suffix.size());
        stripped = true;
      }
  }
  return s;
}

// Only lower-case letters are looked for, since the names come from Comparable, which lowers them.
// "2014813" has none.
bool HasLetter(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

enum class Shape { None, Fastboot, Recovery };

Shape ShapeOf(const Text& fileName, Text* device) {
  constexpr std::string_view kImages = "_images_";
  const auto images = fileName.find(kImages);
  // The first "_images_" is used, and it must not start the name, so the device is never empty. It
  // is taken as written, before Comparable.
  if (images != std::string::npos && images > 0) {
    *device = fileName.substr(0, images);
    return Shape::Fastboot;
  }
  constexpr std::string_view kMiui = "miui_";
  // The prefix is matched case-insensitively, so "MIUI_" counts too.
  if (fileName.size() > kMiui.size() && Comparable(fileName.substr(0, kMiui.size() - 1)) == "miui" &&
      fileName[kMiui.size() - 1] == '_') {
    const auto end = fileName.find('_', kMiui.size());
    // The model ends at the next '_'. With none, or with an empty model as in "miui__", the name
    // has no shape.
    if (end == std::string::npos || end == kMiui.size()) return Shape::None;
    *device = fileName.substr(kMiui.size(), end - kMiui.size());
    return Shape::Recovery;
  }
  return Shape::None;
}

PackageFit Compare(const std::string& package, const std::string& phone) {
  // An empty name on either side cannot decide anything.
  if (package.empty() || phone.empty()) return PackageFit::Unsure;
  if (package == phone) return PackageFit::Fits;
  // One name beginning the other, either way round, is Unsure: "mi3" and "mi3w".
  if (StartsWith(package, phone) || StartsWith(phone, package)) return PackageFit::Unsure;
  return PackageFit::OtherDevice;
}

}  // namespace

Text PackageDeviceName(const Text& fileName) {
  Text device;
  ShapeOf(fileName, &device);
  return device;
}

PackageFit FitOfPackage(const Text& fileName, const Phone& phone) {
  // A phone that is not Ready has no properties read yet to compare with.
  if (phone.state != PhoneState::Ready) return PackageFit::Unsure;
  Text named;
  const Shape shape = ShapeOf(fileName, &named);
  const std::string package = Comparable(named);
  // A fastboot package is compared with the product device only, never the model.
  if (shape == Shape::Fastboot) return Compare(package, Comparable(phone.device));
  if (shape != Shape::Recovery) return PackageFit::Unsure;
  // A recovery package names a model, which some phones give as a number
  // (2014813): only two names of letters and digits are told apart.
  const std::string model = Comparable(phone.model);
  // A recovery name equal to the device is accepted before the model is looked at.
  if (Compare(package, Comparable(phone.device)) == PackageFit::Fits) return PackageFit::Fits;
  // A side without letters, such as a numeric model, is not compared and stays Unsure.
  if (!HasLetter(model) || !HasLetter(package)) return PackageFit::Unsure;
  return Compare(package, model);
}

Text ShownName(const Text& name) {
  constexpr std::size_t kShownBytes = 128;
  return LeftWhole(name, kShownBytes);
}

Text PhoneName(const Phone& phone) {
  const Text model = ShownName(phone.model), device = ShownName(phone.device);
  // The full-width parentheses go through Ansi, so the whole name is code-page-936 text.
  if (!model.empty() && !device.empty()) return model + Ansi("（") + device + Ansi("）");
  if (!model.empty()) return model;
  if (!device.empty()) return device;
  return ShownName(phone.serial);
}

const Phone* ShownPhone(const std::vector<Phone>& phones) {
  for (const Phone& phone : phones)
    if (phone.state == PhoneState::Ready) return &phone;
  // With no Ready phone, the first one in the list is taken, whatever its state.
  return phones.empty() ? nullptr : &phones.front();
}

Text PhoneStatusText(const std::vector<Phone>& phones) {
  const Phone* shown = ShownPhone(phones);
  if (shown == nullptr) return {};
  // Since ShownPhone prefers a Ready phone, this text appears only when no phone in the list is
  // Ready.
  Text text = shown->state == PhoneState::Unauthorized
                  ? Ansi("请在手机上允许 USB 调试")
                  : Ansi("已连接手机：") + PhoneName(*shown) + ShownName(shown->romVersion);
  // The count covers every phone in the list, whatever its state.
  if (phones.size() > 1) text += Ansi("（共 ") + std::to_string(phones.size()) + Ansi(" 部）");
  return text;
}

bool CaptionNamesVersion(const Text& caption, const Text& romVersion) {
  std::string_view shown = caption, version = romVersion;
  while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
  if (!version.empty() && Lower(version.front()) == 'v') version.remove_prefix(1);
  if (!shown.empty() && Lower(shown.front()) == 'v') shown.remove_prefix(1);
  // Example: for "V7.5.3.0.MXDCNDE稳定版" against "7.5.3.0.MXDCNDE", the caption loses its 'V', the
  // prefix matches, and the next byte, above 0x7F, ends the version.
  if (version.empty() || shown.size() < version.size()) return false;
  for (std::size_t i = 0; i < version.size(); ++i)
    if (Lower(shown[i]) != Lower(version[i])) return false;
  if (shown.size() == version.size()) return true;
  const char next = shown[version.size()];
  return !IsAsciiAlnum(next) && next != '.';
}

}  // namespace kestrune
