// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/download_manager.h"
#include "text/text.h"

// The downloads Kestrune handed to aria2, followed to the end: their progress
// learnt from aria2, the package checked once complete, and the list kept in
// a state file so that it survives a restart of the program or of aria2.
//
// Nothing here waits on aria2 in the caller: every call returns at once, the
// talking and the checking happen on the tracker's own threads. The window
// shows Snapshot() and asks for actions by task id.

namespace kestrune {

enum class TaskState {
  Waiting,  // handed over, not started yet
  Active,
  Paused,
  Complete,
  Error,      // errorCode / errorMessage say why
  Cancelled,  // cancelled by the user; its partial files are gone
  Missing,    // aria2 no longer knows it and the file is not on disk
};

enum class CheckState {
  Pending,    // not complete yet
  Unchecked,  // complete; the file name carries no MD5 token
  Checking,   // checkPercent read so far
  Passed,
  Failed,  // the file is kept
};

struct TrackedTask {
  std::string id;               // stable for the life of the row, across retries
  std::string gid;              // aria2's current id of the download
  Text link;                    // as handed over (code page 936)
  std::string fileName;         // UTF-8, as aria2 saves it
  std::string folder;           // UTF-8, absolute
  std::int64_t totalBytes = 0;  // 0 while unknown
  std::int64_t doneBytes = 0;
  std::int64_t speed = 0;  // bytes a second
  TaskState state = TaskState::Waiting;
  int errorCode = 0;         // aria2's error code
  std::string errorMessage;  // aria2's own message, UTF-8
  CheckState check = CheckState::Pending;
  int checkPercent = 0;
  std::int64_t addedAtMs = 0;  // wall clock, ms since the epoch

  std::string Path() const { return folder + "/" + fileName; }
  // Still in aria2's hands: waiting, active or paused.
  bool Unfinished() const {
    return state == TaskState::Waiting || state == TaskState::Active || state == TaskState::Paused;
  }
};

struct TrackerOptions {
  // How aria2 is reached, or started again when it went away while
  // downloads were unfinished.
  DownloadManagerConfig manager;
  // Empty: DefaultStateFolder() + "/downloads.json". Written atomically when
  // a row's lasting fields change; one that cannot be read (truncated, not
  // JSON, another shape or a later version) is renamed to
  // downloads.json.damaged-<ms> and the list starts empty.
  std::string stateFile;
  // Polling while the list is looked at (Snapshot called within the last
  // few seconds), and while it is not but something is unfinished. Nothing
  // unfinished: no polling at all.
  int watchedPollMs = 1000;
  int idlePollMs = 5000;
  // A download came to its end: complete and checked (Passed, Failed,
  // Unchecked), or failed (Error). Once an outcome, on a tracker thread.
  std::function<void(const TrackedTask&)> finished;
};

class DownloadTracker {
 public:
  // Reads the state file (a damaged one is set aside and an empty list used)
  // and starts following the unfinished tasks.
  static std::shared_ptr<DownloadTracker> Create(TrackerOptions options);
  virtual ~DownloadTracker() = default;

  // A download just committed to aria2 under `gid`. Shown at once (Waiting).
  // The row's id (that of the row already following `gid`, when one does);
  // empty once shut down.
  virtual std::string Track(const std::string& gid, const Text& link, const std::string& fileName,
                            const std::string& folder) = 0;
  // Newest first. Marks the list as looked at: polling goes fast.
  virtual std::vector<TrackedTask> Snapshot() = 0;
  virtual std::optional<TrackedTask> FindByLink(const Text& link) const = 0;

  // Queued; they return at once and show in a later Snapshot.
  virtual void Pause(const std::string& id) = 0;
  virtual void Resume(const std::string& id) = 0;
  // Removes the download from aria2 with its partial file and its .aria2
  // control file; a complete file is never touched.
  virtual void Cancel(const std::string& id) = 0;
  // A failed, missing or damaged download again: the same link and file
  // name, over the damaged file.
  virtual void Retry(const std::string& id) = 0;
  // The row only; the download and the file are left alone.
  virtual void Forget(const std::string& id) = 0;

  // No more callbacks start (one under way finishes on its thread), threads
  // wind down; never waits, and the program may end at once. Also done when
  // the last reference to the tracker goes.
  virtual void Shutdown() = 0;
};

}  // namespace kestrune
