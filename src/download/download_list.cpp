// SPDX-License-Identifier: MIT
#include "download/download_list.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/build_config.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "download/download_list_names.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

constexpr const char* kWindow = names::kDownloadList;
using namespace download_list;

Text Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

Text SizeText(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < 1024 * 1024) return Format("%.0f KB", bytes / 1024.0);
  if (bytes < 1024LL * 1024 * 1024) return Format("%.1f MB", bytes / (1024.0 * 1024));
  return Format("%.2f GB", bytes / (1024.0 * 1024 * 1024));
}

Text TimeLeftText(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + Ansi("秒");
  if (seconds < 3600) return std::to_string(seconds / 60) + Ansi("分") + std::to_string(seconds % 60) + Ansi("秒");
  if (seconds >= 100 * 3600) return Ansi("超过100小时");
  return std::to_string(seconds / 3600) + Ansi("小时") + std::to_string(seconds % 3600 / 60) + Ansi("分");
}

int Percent(const TrackedTask& t) {
  if (t.state == TaskState::Complete) return 100;
  if (t.totalBytes <= 0) return 0;
  const std::int64_t p = t.doneBytes * 100 / t.totalBytes;
  return static_cast<int>(p < 0 ? 0 : p > 100 ? 100 : p);
}

bool Retriable(const TrackedTask& t) {
  return t.state == TaskState::Error || t.state == TaskState::Missing ||
         (t.state == TaskState::Complete && t.check == CheckState::Failed);
}

Text StateText(const TrackedTask& t) {
  switch (t.state) {
    case TaskState::Waiting: return Ansi("等待中");
    case TaskState::Active: return Ansi("下载中");
    case TaskState::Paused: return Ansi("已暂停");
    case TaskState::Complete: return Ansi("已完成");
    case TaskState::Error: return Ansi("出错：") + DownloadErrorText(t.errorCode);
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
    Text timeLeft;
    if (moving && t.totalBytes > t.doneBytes)
      timeLeft = TimeLeftText((t.totalBytes - t.doneBytes + t.speed - 1) / t.speed);
    row.cells = {
        name,
        t.totalBytes > 0 ? SizeText(t.totalBytes) : Text(),
        gone ? Text() : std::to_string(percent) + "%",
        moving ? SizeText(t.speed) + "/s" : Text(),
        timeLeft,
        StateText(t),
        CheckText(t),
    };
    row.progress = gone ? -1 : percent;
    // aria2's own words for a failure; otherwise where the file is.
    row.tooltip =
        t.state == TaskState::Error && !t.errorMessage.empty() ? Utf8ToAnsi(t.errorMessage) : Utf8ToAnsi(t.Path());
    row.accessibleName = name + Ansi("，") + row.cells[5];
    if (row.progress >= 0 && t.state != TaskState::Complete) row.accessibleName += Ansi("，") + row.cells[2];
    if (!row.cells[6].empty()) row.accessibleName += Ansi("，") + row.cells[6];
    rows.push_back(std::move(row));
  }
  return rows;
}

WindowDef DownloadListDefinition() {
  WindowDef w;
  w.name = kWindow;
  w.caption = Ansi("下载列表");
  w.width = 776;
  w.height = 330;
  w.centred = true;
  w.fixedFrame = true;
  w.minimizeButton = true;
  w.iconResource = build::kAppId;

  ControlDef list = MakeControl(kTaskList, ControlKind::ListView, 8, 8, 754, 248);
  list.columns = {
      {Ansi("文件名"), 226, false},  {Ansi("大小"), 70, false},  {Ansi("进度"), 100, true}, {Ansi("速度"), 76, false},
      {Ansi("剩余时间"), 72, false}, {Ansi("状态"), 128, false}, {Ansi("校验"), 76, false},
  };
  list.accessibleName = Ansi("下载任务");
  w.controls.push_back(list);

  struct Action {
    const char* name;
    const char* caption;
    int width;
  };
  static constexpr Action kActions[] = {
      {kPauseButton, "暂停", 72},      {kCancelButton, "取消", 72},
      {kRetryButton, "重试", 72},      {kFolderButton, "打开所在文件夹", 120},
      {kForgetButton, "移除记录", 88},
  };
  int left = 8;
  for (const Action& a : kActions) {
    ControlDef button = MakeControl(a.name, ControlKind::Button, left, 264, a.width, 28, Ansi(a.caption));
    button.accessibleName = Ansi(a.caption);
    w.controls.push_back(button);
    left += a.width + 8;
  }
  w.controls.push_back(MakeControl(kRefreshTimer, ControlKind::Timer, 0, 0, 0, 0));
  return w;
}

DownloadListWindow::DownloadListWindow(std::weak_ptr<Toolkit> toolkit, std::shared_ptr<DownloadTracker> tracker)
    : toolkit_(std::move(toolkit)), tracker_(std::move(tracker)) {}

const TrackedTask* DownloadListWindow::Selected() {
  auto tk = toolkit_.lock();
  if (!tk) return nullptr;
  const int index = tk->GetInt(kWindow, kTaskList, Property::CurrentSelection);
  if (index < 0 || static_cast<std::size_t>(index) >= shown_.size()) return nullptr;
  return &shown_[static_cast<std::size_t>(index)];
}

void DownloadListWindow::Show(const std::string& selectId) {
  auto tk = toolkit_.lock();
  if (!tk) return;
  // Loading it refreshes it; one already open is refreshed here, so that a
  // download just handed over is in it.
  if (tk->RaiseWindow(kWindow))
    Refresh();
  else
    tk->LoadWindow(kWindow, false);
  if (selectId.empty()) return;
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    if (shown_[i].id != selectId) continue;
    tk->SetProperty(kWindow, kTaskList, Property::CurrentSelection, static_cast<int>(i));
    UpdateButtons();
    return;
  }
}

void DownloadListWindow::Refresh() {
  auto tk = toolkit_.lock();
  if (!tk) return;
  shown_ = tracker_->Snapshot();
  tk->SetListRows(kWindow, kTaskList, DownloadListRows(shown_));
  UpdateButtons();
}

// The buttons offer what the selected row allows. A download still running
// cannot lose its row: it is cancelled first.
void DownloadListWindow::UpdateButtons() {
  auto tk = toolkit_.lock();
  if (!tk) return;
  const TrackedTask* t = Selected();
  const bool paused = t != nullptr && t->state == TaskState::Paused;
  const bool unfinished = t != nullptr && t->Unfinished();
  tk->SetProperty(kWindow, kPauseButton, Property::Caption, Ansi(paused ? "继续" : "暂停"));
  tk->SetProperty(kWindow, kPauseButton, Property::Disabled, unfinished ? 0 : 1);
  tk->SetProperty(kWindow, kCancelButton, Property::Disabled, unfinished ? 0 : 1);
  tk->SetProperty(kWindow, kRetryButton, Property::Disabled, t != nullptr && Retriable(*t) ? 0 : 1);
  tk->SetProperty(kWindow, kFolderButton, Property::Disabled, t != nullptr ? 0 : 1);
  tk->SetProperty(kWindow, kForgetButton, Property::Disabled, t != nullptr && !unfinished ? 0 : 1);
}

void DownloadListWindow::PauseOrResume() {
  const TrackedTask* t = Selected();
  if (t == nullptr || !t->Unfinished()) return;
  if (t->state == TaskState::Paused)
    tracker_->Resume(t->id);
  else
    tracker_->Pause(t->id);
}

void DownloadListWindow::Cancel() {
  auto tk = toolkit_.lock();
  const TrackedTask* t = Selected();
  if (!tk || t == nullptr || !t->Unfinished()) return;
  const std::string id = t->id;
  const Text question = Ansi("确定要取消下载“") + Utf8ToAnsi(t->fileName) + Ansi("”吗？\r\n\r\n已下载的部分将被删除。");
  if (tk->ShowMessage(question, MessageStyle::QuestionYesNo, Ansi("取消下载")) != MessageAnswer::Yes) return;
  tracker_->Cancel(id);
}

void DownloadListWindow::Retry() {
  const TrackedTask* t = Selected();
  if (t != nullptr && Retriable(*t)) tracker_->Retry(t->id);
}

void DownloadListWindow::OpenFolder() {
  auto tk = toolkit_.lock();
  const TrackedTask* t = Selected();
  if (!tk || t == nullptr) return;
  const std::weak_ptr<Toolkit> weak = toolkit_;
  tk->OpenFolder(t->folder, [weak, folder = t->folder] {
    if (auto toolkit = weak.lock())
      toolkit->ShowMessage(Ansi("无法打开文件夹：\r\n\r\n") + Utf8ToAnsi(folder), MessageStyle::InformationOk,
                           Ansi("提示"));
  });
}

void DownloadListWindow::Forget() {
  const TrackedTask* t = Selected();
  if (t == nullptr || t->Unfinished()) return;
  tracker_->Forget(t->id, false);
  Refresh();
}

std::shared_ptr<DownloadListWindow> InstallDownloadList(const AppContext& ctx,
                                                        const std::shared_ptr<DownloadTracker>& tracker) {
  // Handlers hold the toolkit weakly: the toolkit holds the handlers.
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  Toolkit& tk = *ctx.toolkit;
  tk.DefineWindow(DownloadListDefinition());
  auto window = std::make_shared<DownloadListWindow>(weak, tracker);

  tk.SetHandler(names::kMainWindow, main_window::kDownloadListItem, Event::Clicked, [window] { window->Show(); });
  tk.SetHandler(kWindow, "", Event::Created, [weak, window] {
    auto toolkit = weak.lock();
    if (!toolkit) return;
    window->Refresh();
    toolkit->SetProperty(kWindow, kRefreshTimer, Property::TimerPeriod, 1000);
  });
  tk.SetHandler(kWindow, kRefreshTimer, Event::Tick, [window] { window->Refresh(); });
  tk.SetHandler(kWindow, kTaskList, Event::Selected, [window] { window->UpdateButtons(); });
  tk.SetHandler(kWindow, kPauseButton, Event::Clicked, [window] { window->PauseOrResume(); });
  tk.SetHandler(kWindow, kCancelButton, Event::Clicked, [window] { window->Cancel(); });
  tk.SetHandler(kWindow, kRetryButton, Event::Clicked, [window] { window->Retry(); });
  tk.SetHandler(kWindow, kFolderButton, Event::Clicked, [window] { window->OpenFolder(); });
  tk.SetHandler(kWindow, kForgetButton, Event::Clicked, [window] { window->Forget(); });
  return window;
}

}  // namespace kestrune

namespace kestrune {

Downloads InstallDownloads(const AppContext& ctx, const DownloadManagerConfig& manager) {
  TrackerOptions options;
  options.manager = manager;
  if (!ctx.endpoints.stateFolder.empty()) options.stateFile = ctx.endpoints.stateFolder + "/downloads.json";
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  options.finished = [weak](const TrackedTask& task) {
    if (auto tk = weak.lock()) NotifyDownloadEnded(*tk, task);
  };
  Downloads downloads;
  downloads.tracker = DownloadTracker::Create(std::move(options));
  if (downloads.tracker) downloads.list = InstallDownloadList(ctx, downloads.tracker);
  return downloads;
}

void NotifyDownloadEnded(Toolkit& tk, const TrackedTask& task) {
  const Text name = Utf8ToAnsi(task.fileName);
  if (task.state == TaskState::Complete) {
    Text outcome;
    switch (task.check) {
      case CheckState::Passed: outcome = Ansi("校验通过"); break;
      case CheckState::Failed: outcome = Ansi("校验失败：文件可能已损坏，可在下载列表中重试"); break;
      default: outcome = Ansi("未校验：文件名中没有校验码"); break;
    }
    tk.Notify(Ansi("下载完成"), name + "\n" + outcome);
    return;
  }
  const Text reason = task.state == TaskState::Missing ? Ansi("文件已丢失") : DownloadErrorText(task.errorCode);
  tk.Notify(Ansi("下载失败"), name + "\n" + reason);
}

}  // namespace kestrune
