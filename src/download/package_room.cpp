// SPDX-License-Identifier: MIT
#include "download/package_room.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/engine/aria2_rpc.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

constexpr std::int64_t kUnpackFactor = 2;

bool IsFastboot(const Text& fileName) {
  return fileName.size() >= 4 && (fileName.compare(fileName.size() - 4, 4, ".tgz") == 0 ||
                                  fileName.compare(fileName.size() - 4, 4, ".TGZ") == 0);
}

// As the list page writes sizes: "1.2G", "575M", "800K".
Text PageSizeText(std::int64_t bytes) {
  char buffer[32];
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  const auto size = static_cast<double>(bytes);
  if (size >= kGiB)
    std::snprintf(buffer, sizeof buffer, "%.1fG", size / kGiB);
  else if (size >= kMiB)
    std::snprintf(buffer, sizeof buffer, "%.0fM", std::ceil(size / kMiB));
  else
    std::snprintf(buffer, sizeof buffer, "%.0fK", std::ceil(size / kKiB));
  return buffer;
}

}  // namespace

std::optional<std::int64_t> PackageBytesFromCaption(const Text& caption) {
  // A digit is never the second byte of a code-page-936 character, so the
  // scan cannot start inside one, and the byte after a digit begins one.
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] < '0' || caption[i] > '9') continue;
    std::size_t end = i;
    while (end < caption.size() && ((caption[end] >= '0' && caption[end] <= '9') || caption[end] == '.')) ++end;
    std::size_t unitAt = end;
    while (unitAt < caption.size() && caption[unitAt] == ' ') ++unitAt;
    const char unit = unitAt < caption.size() ? caption[unitAt] : '\0';
    const int shift = unit == 'G' || unit == 'g'   ? 30
                      : unit == 'M' || unit == 'm' ? 20
                      : unit == 'K' || unit == 'k' ? 10
                                                   : 0;
    if (shift == 0 || end - i > 12) {
      i = end;
      continue;
    }
    const double bytes =
        std::strtod(caption.substr(i, end - i).c_str(), nullptr) * static_cast<double>(std::int64_t{1} << shift);
    // A size beyond any download the engine believes is no size: the room
    // for it and its unpacking must still be a number.
    if (!(bytes > 0) || bytes > static_cast<double>(kMaxPlausibleBytes)) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(bytes));
  }
  return std::nullopt;
}

std::int64_t RoomNeeded(std::int64_t packageBytes, const Text& fileName) {
  return IsFastboot(fileName) ? packageBytes * (1 + kUnpackFactor) : packageBytes;
}

Text NoRoomQuestion(std::int64_t packageBytes, const Text& fileName, std::int64_t freeBytes) {
  Text needed = PageSizeText(RoomNeeded(packageBytes, fileName));
  if (IsFastboot(fileName))
    needed += Ansi("（安装包 ") + PageSizeText(packageBytes) + Ansi("，解压另需约 ") +
              PageSizeText(packageBytes * kUnpackFactor) + Ansi("）");
  return Ansi("磁盘空间不足：需要约 ") + needed + Ansi("，可用 ") + PageSizeText(freeBytes) + Ansi("。仍然下载？");
}

}  // namespace kestrune
