// SPDX-License-Identifier: MIT
#include "download/download_list.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/build_config.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "download/download_list_names.h"
#include "platform/private_files.h"
#include "platform/user_folders.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

// Every toolkit call in this file names the list's window by this one name, so a definition,
// handler or property always reaches the same window.
constexpr const char* kWindow = names::kDownloadList;
using namespace download_list;

}  // namespace

WindowDef DownloadListDefinition() {
  WindowDef w;
  w.name = kWindow;
  w.caption = Ansi("下载列表");
  // A first size of 776 by 360, which the user may shrink only down to the 600 by 240 minimum
  // below, since the frame is not fixed.
  w.width = 776;
  w.height = 360;
  w.minWidth = 600;
  w.minHeight = 240;
  w.fixedFrame = false;
  w.minimizeButton = true;
  w.closeOnEscape = true;
  // Beside the main window, never over the package buttons it serves.
  w.beside = names::kMainWindow;
  w.iconResource = build::kAppId;

  // The list fills the top 240 pixels; its rows come from shown_ through DownloadListRows on each
  // Refresh.
  ControlDef list = MakeControl(kTaskList, ControlKind::ListView, 8, 8, 754, 240);
  // The file-name column's flags differ from every other column's, which byValue builds alike;
  // only the progress column passes true for the third flag.
  ListColumn name{Ansi("文件名"), 200, false, true, false};
  auto byValue = [](const char* title, int width, bool progress = false) {
    return ListColumn{Ansi(title), width, progress, false, true};
  };
  // The state column takes "等待重试（45 秒后，第 3 次）" whole.
  list.columns = {name,
                  byValue("大小", 64),
                  byValue("进度", 84, true),
                  byValue("速度", 70),
                  byValue("剩余时间", 64),
                  byValue("状态", 196),
                  byValue("校验", 76)};
  list.accessibleName = Ansi("下载任务");
  list.anchors = {true, true, false, false};
  list.sortable = true;
  list.multiSelect = true;
  w.controls.push_back(list);

  // Where the selected row's file is, in full: a tooltip alone hides it from
  // the keyboard.
  for (auto [control, top] : {std::pair{kPathLabel, 252}, std::pair{kNoticeLabel, 272}}) {
    ControlDef label = MakeControl(control, ControlKind::Label, 8, top, 754, 18);
    label.anchors = {true, false, false, true};
    w.controls.push_back(label);
  }

  struct Action {
    const char* name;
    const char* caption;
    int width;
  };
  // No accessible names of their own: a screen reader reads the caption, so
  // 暂停 turns into 继续 for it as on the screen.
  static constexpr Action kButtons[] = {
      {kPauseButton, "暂停", 72},      {kCancelButton, "取消", 72},
      {kRetryButton, "重试", 72},      {kFolderButton, "打开所在文件夹", 120},
      {kForgetButton, "移除记录", 88}, {kClearButton, "清除已完成", 96},
  };
  // Buttons run left to right with an 8-pixel gap: tops of 294, lefts 8, 88, 168, 248, 376 and
  // 472, so the last ends at 568.
  int left = 8;
  for (const Action& a : kButtons) {
    ControlDef button = MakeControl(a.name, ControlKind::Button, left, 294, a.width, 28, Ansi(a.caption));
    button.anchors.followBottom = true;
    w.controls.push_back(button);
    left += a.width + 8;
  }

  struct Item {
    const char* name;
    const char* caption;
    const char* shortcut;
  };
  // These entries form the list's row menu through menuOf; only 打开文件 has a key, Return, which runs
  // OpenFile like its click.
  static constexpr Item kItems[] = {
      {kPauseItem, "暂停", ""},
      {kCancelItem, "取消", ""},
      {kRetryItem, "重试", ""},
      {kOpenFileItem, "打开文件", "Return"},
      {kFolderItem, "打开所在文件夹", ""},
      {kCopyLinkItem, "复制下载地址", ""},
      {kForgetItem, "移除记录", ""},
  };
  for (const Item& i : kItems) {
    ControlDef item = MakeControl(i.name, ControlKind::MenuItem, 0, 0, 0, 0, Ansi(i.caption));
    item.menuOf = kTaskList;
    item.shortcut = i.shortcut;
    w.controls.push_back(item);
  }
  // Del runs DeleteKey through the click table in InstallDownloadList; keyOnly sets it apart from
  // the row menu's other entries.
  ControlDef del = MakeControl(kDeleteKey, ControlKind::MenuItem, 0, 0, 0, 0, Ansi("删除"));
  del.menuOf = kTaskList;
  del.shortcut = "Del";
  del.keyOnly = true;
  w.controls.push_back(del);

  // The timer's period is set in Created, not here, so it starts ticking only once the window
  // exists.
  w.controls.push_back(MakeControl(kRefreshTimer, ControlKind::Timer, 0, 0, 0, 0));
  return w;
}

namespace {

// Writes the four numbers separated by spaces with a closing newline, e.g. "120 80 776 360\n", the
// form ParseGeometry reads back.
std::string GeometryText(const WindowGeometry& g) {
  return std::to_string(g.left) + " " + std::to_string(g.top) + " " + std::to_string(g.width) + " " +
         std::to_string(g.height) + "\n";
}

// Four numbers, a size that a window can have; anything else is no geometry.
std::optional<WindowGeometry> ParseGeometry(const std::string& text) {
  std::istringstream in(text);
  WindowGeometry g;
  std::string rest;
  // Exactly four integers: "10 20 776 360" parses, while "10 20 776" or "10 20 776 360 x" (a fifth
  // token) gives no geometry.
  if (!(in >> g.left >> g.top >> g.width >> g.height) || (in >> rest)) return std::nullopt;
  // Sizes must be positive and positions and sizes stay within the fixed bounds here; anything
  // outside them counts as a damaged file.
  if (g.width <= 0 || g.height <= 0 || g.width > 32627 || g.height > 32627) return std::nullopt;
  if (g.left < -32627 || g.left > 32627 || g.top < -32627 || g.top > 32627) return std::nullopt;
  return g;
}

// Reads at most the first 256 bytes; a file that cannot be opened reads nothing and so yields an
// empty string, which ParseGeometry rejects.
std::string ReadSmallFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The file is complete under its own name: something to open.
bool Openable(const TrackedTask& t) { return t.state == TaskState::Complete && t.partName.empty(); }

// Whether any task in the list meets the rule; false for an empty list, so an empty selection
// enables none of the actions that use it.
template <typename Rule>
bool Any(const std::vector<TrackedTask>& tasks, Rule rule) {
  return std::any_of(tasks.begin(), tasks.end(), rule);
}

}  // namespace

DownloadListWindow::DownloadListWindow(std::weak_ptr<Toolkit> toolkit, std::shared_ptr<DownloadTracker> tracker,
                                       std::string geometryFile)
    : toolkit_(std::move(toolkit)), tracker_(std::move(tracker)), geometryFile_(std::move(geometryFile)) {}

// Copies, in the order of shown_, of the tasks whose ids the list reports as selected; empty once
// the toolkit is gone.
std::vector<TrackedTask> DownloadListWindow::SelectedTasks() {
  std::vector<TrackedTask> tasks;
  auto tk = toolkit_.lock();
  if (!tk) return tasks;
  // By a set, not row by row: with every row of a long list selected, each
  // refresh would otherwise compare every selected row with every row.
  const std::vector<std::string> keys = tk->SelectedListKeys(kWindow, kTaskList);
  const std::unordered_set<std::string> selected(keys.begin(), keys.end());
  for (const TrackedTask& t : shown_)
    if (selected.count(t.id) != 0) tasks.push_back(t);
  return tasks;
}

const TrackedTask* DownloadListWindow::Current() {
  auto tk = toolkit_.lock();
  if (!tk) return nullptr;
  // The current row's index is read as a position in shown_; a negative or too-large index, as
  // when nothing is current, gives null.
  const int index = tk->GetInt(kWindow, kTaskList, Property::CurrentSelection);
  if (index < 0 || static_cast<std::size_t>(index) >= shown_.size()) return nullptr;
  return &shown_[static_cast<std::size_t>(index)];
}

// Loading a closed window runs its Created handler, which refreshes; the row for selectId is then
// looked up in the freshly taken shown_, and an id not there selects nothing.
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
    UpdateControls();
    return;
  }
}

// Restores the kept place and size before the first refresh, then starts the one-second timer
// whose ticks refresh and keep the geometry.
void DownloadListWindow::Created() {
  auto tk = toolkit_.lock();
  if (!tk) return;
  if (!geometryFile_.empty()) {
    // What was read is kept even when it does not parse, so that KeepGeometry compares new
    // geometry against the file's actual content.
    keptGeometry_ = ReadSmallFile(geometryFile_);
    // A damaged file is ignored: the list opens beside the main window.
    if (const auto g = ParseGeometry(keptGeometry_)) tk->SetWindowGeometry(kWindow, *g);
  }
  Refresh();
  tk->SetProperty(kWindow, kRefreshTimer, Property::TimerPeriod, 1000);
}

// Does nothing when the toolkit is gone, no geometry file was given, or the window reports no
// geometry.
void DownloadListWindow::KeepGeometry() {
  auto tk = toolkit_.lock();
  if (!tk || geometryFile_.empty()) return;
  const auto g = tk->GetWindowGeometry(kWindow);
  if (!g) return;
  const std::string text = GeometryText(*g);
  if (text != keptGeometry_ && !WriteAtomically(geometryFile_, text)) keptGeometry_ = text;
}

void DownloadListWindow::Refresh() {
  auto tk = toolkit_.lock();
  if (!tk) return;
  // shown_ is replaced wholesale from the tracker, so the rows, SelectedTasks and Current all
  // describe this snapshot until the next refresh.
  shown_ = tracker_->Snapshot();
  tk->SetListRows(kWindow, kTaskList, DownloadListRows(shown_));
  tk->SetProperty(kWindow, kNoticeLabel, Property::Caption, tracker_->Notice());
  UpdateControls();
}

// The buttons and the row menu offer what the selected rows allow, each
// row by the task's rules; an action goes to every row that allows it.
void DownloadListWindow::UpdateControls() {
  auto tk = toolkit_.lock();
  if (!tk) return;
  const std::vector<TrackedTask> selected = SelectedTasks();
  // Both flags are taken over the whole selection: with one running and one paused row pause is
  // true, so the caption stays 暂停; it reads 继续 only when nothing can pause and something can
  // resume.
  const bool pause = Any(selected, CanPause);
  const bool resume = Any(selected, CanResume);
  const Text pauseCaption = Ansi(!pause && resume ? "继续" : "暂停");
  const TrackedTask* current = Current();
  auto enable = [&](const char* button, const char* item, bool on) {
    if (button != nullptr) tk->SetProperty(kWindow, button, Property::Disabled, on ? 0 : 1);
    if (item != nullptr) tk->SetProperty(kWindow, item, Property::Disabled, on ? 0 : 1);
  };
  // Set only when different, since this runs on every timer tick and selection change.
  for (const char* control : {kPauseButton, kPauseItem})
    if (tk->GetText(kWindow, control, Property::Caption) != pauseCaption)
      tk->SetProperty(kWindow, control, Property::Caption, pauseCaption);
  enable(kPauseButton, kPauseItem, pause || resume);
  enable(kCancelButton, kCancelItem, Any(selected, CanCancel));
  enable(kRetryButton, kRetryItem, Any(selected, CanRetry));
  // Opening a file looks at the current row alone, not the whole selection, and needs the finished
  // file under its own name.
  enable(nullptr, kOpenFileItem, current != nullptr && Openable(*current));
  enable(kFolderButton, kFolderItem, current != nullptr);
  enable(nullptr, kCopyLinkItem, !selected.empty());
  enable(kForgetButton, kForgetItem, Any(selected, CanRemove));
  // Clearing looks at every shown row, not the selection: one finished row anywhere enables it.
  enable(kClearButton, nullptr, Any(shown_, Finished));

  Text path;
  // One selected row shows its full path, plus its page name and failure reason when present;
  // several show only their count, and none clears the label.
  if (selected.size() == 1) {
    path = Utf8ToAnsi(selected[0].Path());
    // A name from the page that was not safe to use, beside the one the
    // file got instead.
    if (!selected[0].pageName.empty())
      path += Ansi("（官网上的文件名：") + Utf8ToAnsi(selected[0].pageName) + Ansi("）");
    // Why it failed, in full: a cell has room for the short form only.
    if (const Text reason = FailureText(selected[0]); !reason.empty()) path += Ansi("（") + reason + Ansi("）");
  } else if (selected.size() > 1) {
    path = Ansi("已选择 ") + std::to_string(selected.size()) + Ansi(" 个任务");
  }
  if (tk->GetText(kWindow, kPathLabel, Property::Caption) != path)
    tk->SetProperty(kWindow, kPathLabel, Property::Caption, path);
}

// The choice is made once for the whole selection, then each row is handled only when its own rule
// allows that action.
void DownloadListWindow::PauseOrResume() {
  const std::vector<TrackedTask> selected = SelectedTasks();
  // Pausing wins: a mixed selection is made all paused, as the caption says.
  const bool pause = Any(selected, CanPause);
  for (const TrackedTask& t : selected) {
    if (pause && CanPause(t)) tracker_->Pause(t.id);
    if (!pause && CanResume(t)) tracker_->Resume(t.id);
  }
}

// Filters first, so the question counts and names only rows that can be cancelled; nothing is
// asked or done when none can, or unless the user answers Yes.
void DownloadListWindow::CancelTasks(const std::vector<TrackedTask>& tasks) {
  auto tk = toolkit_.lock();
  std::vector<TrackedTask> cancellable;
  for (const TrackedTask& t : tasks)
    if (CanCancel(t)) cancellable.push_back(t);
  if (!tk || cancellable.empty()) return;
  const Text question = cancellable.size() == 1 ? Ansi("确定要取消下载“") + Utf8ToAnsi(cancellable[0].fileName) +
                                                      Ansi("”吗？\r\n\r\n已下载的部分将被删除。")
                                                : Ansi("确定要取消选中的 ") + std::to_string(cancellable.size()) +
                                                      Ansi(" 个下载吗？\r\n\r\n已下载的部分将被删除。");
  if (tk->ShowMessage(question, MessageStyle::QuestionYesNo, Ansi("取消下载")) != MessageAnswer::Yes) return;
  for (const TrackedTask& t : cancellable) tracker_->Cancel(t.id);
}

void DownloadListWindow::Cancel() { CancelTasks(SelectedTasks()); }

void DownloadListWindow::Retry() {
  for (const TrackedTask& t : SelectedTasks())
    if (CanRetry(t)) tracker_->Retry(t.id);
}

void DownloadListWindow::OpenFile() {
  auto tk = toolkit_.lock();
  const TrackedTask* t = Current();
  if (!tk || t == nullptr || !Openable(*t)) return;
  const std::weak_ptr<Toolkit> weak = toolkit_;
  // The failure callback copies the path and holds the toolkit weakly, so it still shows its
  // message, or nothing, however long the open takes.
  tk->OpenFile(t->FinalPath(), [weak, path = t->FinalPath()] {
    if (auto toolkit = weak.lock())
      toolkit->ShowMessage(Ansi("无法打开文件：\r\n\r\n") + Utf8ToAnsi(path), MessageStyle::InformationOk,
                           Ansi("提示"));
  });
}

void DownloadListWindow::OpenFolder() {
  auto tk = toolkit_.lock();
  const TrackedTask* t = Current();
  if (!tk || t == nullptr) return;
  const std::weak_ptr<Toolkit> weak = toolkit_;
  tk->OpenFolder(t->folder, [weak, folder = t->folder] {
    if (auto toolkit = weak.lock())
      toolkit->ShowMessage(Ansi("无法打开文件夹：\r\n\r\n") + Utf8ToAnsi(folder), MessageStyle::InformationOk,
                           Ansi("提示"));
  });
}

void DownloadListWindow::CopyLinks() {
  auto tk = toolkit_.lock();
  const std::vector<TrackedTask> selected = SelectedTasks();
  if (!tk || selected.empty()) return;
  Text links;
  // Links are joined by CRLF with none after the last, e.g. two rows give "a\r\nb".
  for (const TrackedTask& t : selected) links += (links.empty() ? "" : "\r\n") + t.link;
  tk->SetClipboardText(links);
}

// One Yes/No/Cancel question covers every removable row that asks; any other answer than Yes or
// No, such as Cancel, removes nothing and returns false.
bool DownloadListWindow::ForgetTasks(const std::vector<TrackedTask>& tasks) {
  auto tk = toolkit_.lock();
  if (!tk || tasks.empty()) return false;
  std::vector<const TrackedTask*> asking;
  for (const TrackedTask& t : tasks)
    if (CanRemove(t) && RemoveAsks(t)) asking.push_back(&t);
  bool deletePartial = false;
  if (!asking.empty()) {
    const Text question =
        asking.size() == 1
            ? Ansi("“") + Utf8ToAnsi(asking[0]->fileName) +
                  Ansi("”已下载的部分仍在磁盘上。\r\n\r\n是否同时删除这部分文件？")
            : std::to_string(asking.size()) + Ansi(" 个任务已下载的部分仍在磁盘上。\r\n\r\n是否同时删除这些文件？");
    const MessageAnswer answer = tk->ShowMessage(question, MessageStyle::QuestionYesNoCancel, Ansi("移除记录"));
    if (answer != MessageAnswer::Yes && answer != MessageAnswer::No) return false;
    deletePartial = answer == MessageAnswer::Yes;
  }
  // Rows that cannot be removed are skipped silently; the partial file goes only for rows that
  // asked and only after a Yes.
  for (const TrackedTask& t : tasks)
    if (CanRemove(t)) tracker_->Forget(t.id, deletePartial && RemoveAsks(t));
  return true;
}

void DownloadListWindow::Forget() {
  if (ForgetTasks(SelectedTasks())) Refresh();
}

void DownloadListWindow::ClearFinished() {
  std::vector<TrackedTask> finished;
  for (const TrackedTask& t : shown_)
    if (Finished(t)) finished.push_back(t);
  if (ForgetTasks(finished)) Refresh();
}

void DownloadListWindow::DeleteKey() {
  std::vector<TrackedTask> finished, running;
  // Splits the selection: finished rows are forgotten, the rest are offered for cancelling.
  for (const TrackedTask& t : SelectedTasks()) (Finished(t) ? finished : running).push_back(t);
  // Forgetting comes first and alone decides the refresh; a cancel made here shows up on the next
  // timer tick.
  const bool forgot = ForgetTasks(finished);
  CancelTasks(running);
  if (forgot) Refresh();
}

// Each handler holds the window strongly, so the window lives as long as the toolkit keeps its
// handlers.
std::shared_ptr<DownloadListWindow> InstallDownloadList(const AppContext& ctx,
                                                        const std::shared_ptr<DownloadTracker>& tracker) {
  // Handlers hold the toolkit weakly: the toolkit holds the handlers.
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  Toolkit& tk = *ctx.toolkit;
  tk.DefineWindow(DownloadListDefinition());
  auto window =
      std::make_shared<DownloadListWindow>(weak, tracker, StatePaths::In(ctx.endpoints.stateFolder).listGeometry);

  tk.SetHandler(names::kMainWindow, main_window::kDownloadListItem, Event::Clicked, [window] { window->Show(); });
  tk.SetHandler(kWindow, "", Event::Created, [window] { window->Created(); });
  tk.SetCloseHandler(kWindow, [window] {
    window->KeepGeometry();
    return true;
  });
  // Each second also keeps where the user moved it, so that a program that
  // ends some other way still reopens it there.
  tk.SetHandler(kWindow, kRefreshTimer, Event::Tick, [window] {
    window->Refresh();
    window->KeepGeometry();
  });
  tk.SetHandler(kWindow, kTaskList, Event::Selected, [window] { window->UpdateControls(); });
  // Button and menu item share one member function per action, so both behave alike.
  const std::pair<const char*, void (DownloadListWindow::*)()> actions[] = {
      {kPauseButton, &DownloadListWindow::PauseOrResume}, {kPauseItem, &DownloadListWindow::PauseOrResume},
      {kCancelButton, &DownloadListWindow::Cancel},       {kCancelItem, &DownloadListWindow::Cancel},
      {kRetryButton, &DownloadListWindow::Retry},         {kRetryItem, &DownloadListWindow::Retry},
      {kOpenFileItem, &DownloadListWindow::OpenFile},     {kFolderButton, &DownloadListWindow::OpenFolder},
      {kFolderItem, &DownloadListWindow::OpenFolder},     {kCopyLinkItem, &DownloadListWindow::CopyLinks},
      {kForgetButton, &DownloadListWindow::Forget},       {kForgetItem, &DownloadListWindow::Forget},
      {kClearButton, &DownloadListWindow::ClearFinished}, {kDeleteKey, &DownloadListWindow::DeleteKey},
  };
  for (const auto& [control, action] : actions)
    tk.SetHandler(kWindow, control, Event::Clicked, [window, action = action] { ((*window).*action)(); });
  return window;
}

}  // namespace kestrune

namespace kestrune {

// When the tracker cannot be created no list window is installed, and both members of the result
// may be null to callers.
Downloads InstallDownloads(const AppContext& ctx, const DownloadManagerConfig& manager) {
  TrackerOptions options;
  options.manager = manager;
  options.stateFile = StatePaths::In(ctx.endpoints.stateFolder).downloadList;
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  // The end-of-download callback holds the toolkit weakly and does nothing once it is gone.
  options.finished = [weak](const TrackedTask& task) {
    if (auto tk = weak.lock()) NotifyDownloadEnded(*tk, task);
  };
  Downloads downloads;
  downloads.tracker = DownloadTracker::Create(std::move(options));
  if (downloads.tracker) downloads.list = InstallDownloadList(ctx, downloads.tracker);
  return downloads;
}

// Counts as running every task that could still be paused; with none, the program may end without
// a question.
bool MayEndWithDownloads(Toolkit& tk, const std::shared_ptr<DownloadTracker>& shared) {
  DownloadTracker& tracker = *shared;
  std::size_t running = 0;
  for (const TrackedTask& t : tracker.Snapshot())
    if (CanPause(t)) ++running;
  if (running == 0) return true;
  const Text count = std::to_string(running);
  // With the user's own manager there is no choice to offer: the downloads continue there and the
  // program ends.
  if (!tracker.OwnManager()) {
    tk.ShowMessage(Ansi("还有 ") + count + Ansi(" 个下载未完成，它们将在你的 aria2 中继续下载。"),
                   MessageStyle::InformationOk, Ansi("退出"));
    return true;
  }
  const Text question = Ansi("还有 ") + count +
                        Ansi(
                            " 个下载未完成。\r\n\r\n"
                            "是：让它们在后台继续下载，下次启动时可在下载列表中查看\r\n"
                            "否：暂停它们，下次启动时可在下载列表中继续\r\n"
                            "取消：不退出");
  // Yes ends at once, No pauses all first, and Cancel or any other answer keeps the program open.
  switch (tk.ShowMessage(question, MessageStyle::QuestionYesNoCancel, Ansi("退出"))) {
    case MessageAnswer::Yes: return true;
    case MessageAnswer::No: {
      // Paused in aria2 before the program ends, the window painting meanwhile.
      tk.AwaitOffWindowThread([shared] { shared->PauseAll(); });
      return true;
    }
    default: return false;
  }
}

// Once the toolkit is gone the close is allowed; otherwise the downloads question may veto it, and
// the geometry is kept before the program exits.
void EndProgramWithMainWindow(const AppContext& ctx, const Downloads& downloads) {
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  ctx.toolkit->SetCloseHandler(names::kMainWindow, [weak, downloads] {
    auto tk = weak.lock();
    if (!tk) return true;
    if (downloads.tracker && !MayEndWithDownloads(*tk, downloads.tracker)) return false;
    if (downloads.list) downloads.list->KeepGeometry();
    tk->ExitProgram(0);
    return true;
  });
}

void NotifyDownloadEnded(Toolkit& tk, const TrackedTask& task) {
  const Text name = Utf8ToAnsi(task.fileName);
  // A complete download reports its check; every other state reaches the failure text below.
  if (task.state == TaskState::Complete) {
    Text outcome;
    switch (task.check) {
      case CheckState::Passed: outcome = Ansi("校验通过"); break;
      case CheckState::Failed:
        outcome =
            Ansi("校验失败：") + (task.notPackage ? NotAPackageText() : Ansi("文件可能已损坏，可在下载列表中重试"));
        break;
      // Any other check state, such as none being made, is reported as unchecked for lack of a
      // checksum in the name.
      default: outcome = Ansi("未校验：文件名中没有校验码"); break;
    }
    tk.Notify(Ansi("下载完成"), name + "\n" + outcome);
    return;
  }
  const Text reason = FailureText(task);
  tk.Notify(Ansi("下载失败"), name + "\n" + reason);
}

}  // namespace kestrune
