// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/toolkit.h"
#include "app/window_def.h"
#include "download/engine/download_tracker.h"
#include "text/text.h"

// DownloadList (下载列表): the downloads handed to the download manager, one
// row each, newest first, with their progress, state and check, and the
// actions on them. Not modal, one at a time: asked for again, it comes to the
// front. It shows what the tracker knows; it never talks to the manager
// itself, so the window thread never waits for it. Window thread only.

namespace kestrune {

WindowDef DownloadListDefinition();

class DownloadListWindow {
 public:
  DownloadListWindow(std::weak_ptr<Toolkit> toolkit, std::shared_ptr<DownloadTracker> tracker);

  // Opens the list, or brings it to the front when open, with the tracker's
  // rows of now; then selects the row of task `selectId` when there is one.
  void Show(const std::string& selectId = {});

  // The handlers' work.
  void Refresh();
  void UpdateButtons();
  void PauseOrResume();
  void Cancel();
  void Retry();
  void OpenFolder();
  void Forget();

 private:
  const TrackedTask* Selected();

  std::weak_ptr<Toolkit> toolkit_;
  std::shared_ptr<DownloadTracker> tracker_;
  std::vector<TrackedTask> shown_;  // the tasks behind the rows, in their order
};

// Registers the list's definition and handlers, and the main window's menu
// item that opens it (Ctrl+J).
std::shared_ptr<DownloadListWindow> InstallDownloadList(const AppContext& ctx,
                                                        const std::shared_ptr<DownloadTracker>& tracker);

// The download side as the windows see it: the engine that takes the
// hand-offs and follows the downloads, and the window that shows them.
struct Downloads {
  std::shared_ptr<DownloadTracker> tracker;
  std::shared_ptr<DownloadListWindow> list;
};

// The tracker, following the downloads of `manager` and keeping its list in
// the context's state folder, with a desktop notification for each download
// that ends; and its window. The clean-up must call tracker->Shutdown().
Downloads InstallDownloads(const AppContext& ctx, const DownloadManagerConfig& manager);

// The rows the list shows for these tasks, in their order.
std::vector<ListRow> DownloadListRows(const std::vector<TrackedTask>& tasks);

// A short text for one of the download manager's error codes, with a general
// one for the codes it has none for.
Text DownloadErrorText(int errorCode);

// Tells the desktop that a download came to its end: finished (with its
// check) or failed. Any thread; never waits.
void NotifyDownloadEnded(Toolkit& tk, const TrackedTask& task);

}  // namespace kestrune
