// SPDX-License-Identifier: MIT
// The download list's rows: what each cell says of a task, what a screen
// reader hears of it, and what its columns sort by.
#include "download/download_list.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "text/codepage.h"

namespace kestrune {
namespace {

Text Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

Text SizeText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024LL * 1024) return Format("%.0f KB", static_cast<double>(bytes) / 1024.0);
  if (bytes < 1024LL * 1024 * 1024) return Format("%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024));
  return Format("%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
}

Text TimeLeftText(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + Ansi("秒");
  if (seconds < 3600) return std::to_string(seconds / 60) + Ansi("分") + std::to_string(seconds % 60) + Ansi("秒");
  if (seconds >= 100LL * 3600) return Ansi("超过100小时");
  return std::to_string(seconds / 3600) + Ansi("小时") + std::to_string(seconds % 3600 / 60) + Ansi("分");
}

int Percent(const TrackedTask& t) {
  if (t.state == TaskState::Complete) return 100;
  if (t.totalBytes <= 0) return 0;
  const std::int64_t p = t.doneBytes * 100 / t.totalBytes;
  return static_cast<int>(p < 0 ? 0 : p > 100 ? 100 : p);
}

Text StateText(const TrackedTask& t) {
  // Old figures are not passed off as news.
  if (t.managerSilent && t.Unfinished()) return Ansi("下载工具无响应");
  switch (t.state) {
    case TaskState::Waiting: return Ansi("等待中");
    case TaskState::Active: return Ansi("下载中");
    case TaskState::Paused: return t.diskFull ? Ansi("磁盘空间不足（已暂停）") : Ansi("已暂停");
    case TaskState::Complete: return Ansi("已完成");
    case TaskState::Error:
      return Ansi("出错：") + (t.linkGone ? Ansi("下载地址已失效") : DownloadErrorText(t.errorCode));
    case TaskState::Retrying:
      return Ansi("等待重试（") + std::to_string((t.retryInMs + 999) / 1000) + Ansi(" 秒后，第 ") +
             std::to_string(t.tries) + Ansi(" 次）");
    case TaskState::Cancelled: return Ansi("已取消");
    case TaskState::Missing: return Ansi("出错：文件已丢失");
  }
  return {};
}

Text CheckText(const TrackedTask& t) {
  if (t.state != TaskState::Complete) return {};
  switch (t.check) {
    case CheckState::Pending: return {};
    case CheckState::Unchecked: return Ansi("未校验");
    case CheckState::Checking: return Ansi("校验中 ") + std::to_string(t.checkPercent) + "%";
    case CheckState::Passed: return Ansi("校验通过");
    case CheckState::Failed: return Ansi("校验失败");
  }
  return {};
}

}  // namespace

Text NotAPackageText() { return Ansi("文件内容不是安装包（可能是网页）"); }

Text FailureText(const TrackedTask& t) {
  switch (t.state) {
    case TaskState::Error:
      return t.linkGone ? Ansi("下载地址已失效，官网已不再提供该文件") : DownloadErrorText(t.errorCode);
    case TaskState::Retrying: return DownloadErrorText(t.errorCode);
    case TaskState::Missing: return Ansi("文件已丢失");
    case TaskState::Paused: return t.diskFull ? Ansi("磁盘空间不足，腾出空间后点“继续”") : Text();
    case TaskState::Complete:
      if (t.check != CheckState::Failed) return {};
      return t.notPackage ? NotAPackageText() : Ansi("文件可能已损坏，可重试");
    default: return {};
  }
}

Text DownloadErrorText(int errorCode) {
  switch (errorCode) {
    case 2: return Ansi("连接超时");
    case 3:
    case 4: return Ansi("文件不存在");
    case 5: return Ansi("下载速度过慢");
    case 6: return Ansi("网络错误");
    case 8: return Ansi("服务器不支持续传");
    case 9: return Ansi("磁盘空间不足");
    case 13: return Ansi("文件已存在");
    case 14:
    case 15:
    case 16:
    case 17: return Ansi("无法写入文件");
    case 18: return Ansi("无法创建文件夹");
    case 19: return Ansi("无法解析服务器地址");
    case 22: return Ansi("服务器应答有误");
    case 23: return Ansi("重定向次数过多");
    case 24: return Ansi("服务器拒绝访问");
    case 29: return Ansi("服务器繁忙");
    default: return Ansi("下载失败");
  }
}

std::vector<ListRow> DownloadListRows(const std::vector<TrackedTask>& tasks) {
  std::vector<ListRow> rows;
  rows.reserve(tasks.size());
  for (const TrackedTask& t : tasks) {
    ListRow row;
    row.key = t.id;
    const Text name = Utf8ToAnsi(t.fileName);
    const int percent = Percent(t);
    // A download cancelled or gone has no progress left to show.
    const bool gone = t.state == TaskState::Cancelled || t.state == TaskState::Missing;
    const bool moving = t.state == TaskState::Active && t.speed > 0;
    // A figure aria2 gave out of range is not shown as if it were one.
    static const Text kUnknown = Ansi("—");
    const bool figuresKnown = t.totalBytes >= 0 && t.doneBytes >= 0;
    // aria2 gives a size the server did not name as 0, the bytes coming in
    // all the same: they are no share of it.
    const bool shareKnown = t.state == TaskState::Complete || (figuresKnown && (t.totalBytes > 0 || t.doneBytes == 0));
    Text timeLeft;
    if (moving && figuresKnown && t.totalBytes > t.doneBytes)
      timeLeft = TimeLeftText((t.totalBytes - t.doneBytes + t.speed - 1) / t.speed);
    row.cells = {
        name,
        t.totalBytes > 0   ? SizeText(t.totalBytes)
        : t.totalBytes < 0 ? kUnknown
                           : Text(),
        gone         ? Text()
        : shareKnown ? std::to_string(percent) + "%"
                     : kUnknown,
        moving                                        ? SizeText(t.speed) + "/s"
        : t.state == TaskState::Active && t.speed < 0 ? kUnknown
                                                      : Text(),
        timeLeft,
        StateText(t),
        CheckText(t),
    };
    row.progress = gone || !shareKnown ? -1 : percent;
    // aria2's own words for a failure; otherwise where the file is.
    row.tooltip = (t.state == TaskState::Error || t.state == TaskState::Retrying) && !t.errorMessage.empty()
                      ? Utf8ToAnsi(t.errorMessage)
                      : Utf8ToAnsi(t.Path());
    // A name from the page that was not safe to use is shown beside the one
    // the file got instead.
    if (!t.pageName.empty()) row.tooltip += Ansi("\n官网上的文件名：") + Utf8ToAnsi(t.pageName);
    // A screen reader hears what is drawn, in the order of the columns that
    // say most: state, percent, check, speed, time left.
    row.accessibleName = name + Ansi("，") + row.cells[5];
    for (std::size_t cell : {2, 6, 3, 4})
      if (!row.cells[cell].empty()) row.accessibleName += Ansi("，") + row.cells[cell];
    // What the cells can only shorten, in full; aria2's own words do not say it.
    if (t.linkGone || t.notPackage || t.diskFull) {
      row.tooltip += Ansi("\n") + FailureText(t);
      row.accessibleName += Ansi("，") + FailureText(t);
    }
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    row.sortValues = {
        0,
        t.totalBytes,
        row.progress,
        moving ? t.speed : 0,
        moving && t.totalBytes > t.doneBytes ? (t.totalBytes - t.doneBytes + t.speed - 1) / t.speed : kNever,
        static_cast<std::int64_t>(t.state),
        t.state == TaskState::Complete ? static_cast<std::int64_t>(t.check) : -1,
    };
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestrune
