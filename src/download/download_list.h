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
// row each, newest first until the user sorts by a heading, with their
// progress, state and check, and the actions on them: the buttons, the row
// menu and the keys (Delete, Enter, Esc) act on every selected row that the
// task's rules allow. Not modal, one at a time: asked for again, it comes to
// the front. It opens beside the main window, or where the user last left it
// (kept in the state folder). It shows what the tracker knows; it never talks
// to the manager itself, so the window thread never waits for it. Window
// thread only.

namespace kestrune {

WindowDef DownloadListDefinition();

class DownloadListWindow {
 public:
  // `geometryFile`: where the list's place and size are kept; empty: nowhere.
  DownloadListWindow(std::weak_ptr<Toolkit> toolkit, std::shared_ptr<DownloadTracker> tracker,
                     std::string geometryFile = {});

  // Opens the list, or brings it to the front when open, with the tracker's
  // rows of now; then selects the row of task `selectId` when there is one.
  void Show(const std::string& selectId = {});

  // The handlers' work.
  void Created();
  void Refresh();
  void UpdateControls();
  void PauseOrResume();
  void Cancel();
  void Retry();
  void OpenFile();
  void OpenFolder();
  void CopyLinks();
  void Forget();
  void ClearFinished();
  // Delete: finished rows go, unfinished ones are cancelled; each asks first
  // where it must.
  void DeleteKey();
  // Writes the open list's place and size to the geometry file when they
  // changed; a write that fails is tried again next time.
  void KeepGeometry();

 private:
  std::vector<TrackedTask> SelectedTasks();
  const TrackedTask* Current();
  // Cancels these rows, after one question for all of them.
  void CancelTasks(const std::vector<TrackedTask>& tasks);
  // Removes these rows; those with a partial file on disk ask once whether
  // it goes too. False when the user called it off.
  bool ForgetTasks(const std::vector<TrackedTask>& tasks);

  std::weak_ptr<Toolkit> toolkit_;
  std::shared_ptr<DownloadTracker> tracker_;
  std::string geometryFile_;
  std::string keptGeometry_;        // what the file holds, as last read or written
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

// Closing the main window ends the program, whatever else is open. When the
// download manager is Kestrune's own and downloads are still running, the
// user first chooses: they go on in the background (Yes), are paused (No), or
// the program stays (Cancel). With the user's own manager the user is told
// that they go on. The list's geometry is kept first.
void EndProgramWithMainWindow(const AppContext& ctx, const Downloads& downloads);

// The question above, on its own: true when the program may end (after
// pausing the downloads, when the user chose that).
bool MayEndWithDownloads(Toolkit& tk, const std::shared_ptr<DownloadTracker>& tracker);

// The rows the list shows for these tasks, in their order.
std::vector<ListRow> DownloadListRows(const std::vector<TrackedTask>& tasks);

// A short text for one of the download manager's error codes, with a general
// one for the codes it has none for.
Text DownloadErrorText(int errorCode);
// Why a complete file failed its check when it is not the package at all.
Text NotAPackageText();
// Why a row failed, or waits, in full (the list's cells show a short form);
// empty for a row that did not.
Text FailureText(const TrackedTask& task);

// Tells the desktop that a download came to its end: finished (with its
// check) or failed. Any thread; never waits.
void NotifyDownloadEnded(Toolkit& tk, const TrackedTask& task);

}  // namespace kestrune
