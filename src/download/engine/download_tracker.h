// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/download_manager.h"
#include "download/engine/download_task.h"
#include "text/text.h"

// The download engine's one object: it takes packages from the download
// window (HandOff), hands them to aria2 under names it chooses itself,
// follows them to the end (progress learnt from aria2, the package checked
// once complete), and keeps the list in a state file so that it survives a
// restart of the program or of aria2.
//
// Files: a download writes only to a partial file that Kestrune itself
// created new for its row (never a file that was there before, never one of
// another row), and takes the package's own name only once complete and, with
// an MD5 token in its name, checked. Every path acted on is the row's own
// record, never a path aria2 reports. An aria2 that Kestrune started runs
// nothing the list does not show.
//
// Threads: HandOff blocks its caller (call it off the window thread); every
// other call but Shutdown returns at once, the talking and the checking happen
// on the tracker's own two threads, started at the first need of them and
// joined by Shutdown. The window shows Snapshot() and asks for actions by row
// id.

namespace kestrune {

struct TrackerOptions {
  // How aria2 is reached, or started again when it went away while
  // downloads were unfinished.
  DownloadManagerConfig manager;
  // Empty: StatePaths::In().downloadList. Written atomically when
  // a row's lasting fields change; one that cannot be read (truncated, not
  // JSON, another shape or a later version) is renamed to
  // downloads.json.damaged-<ms> and the list starts empty.
  std::string stateFile;
  // Polling while the list is looked at (Snapshot called within the last
  // few seconds), and while it is not but something is unfinished. Nothing
  // unfinished: no polling at all.
  int watchedPollMs = 1000;
  int idlePollMs = 5000;
  // aria2 silent for this long: the rows it runs say so instead of showing
  // old figures.
  int silentAfterMs = 10000;
  // The clock that a failed download's waits before its next try are
  // measured by, ms; empty: the wall clock. Kept in the state file, so that a
  // wait goes on across a restart.
  std::function<std::int64_t()> clock;
  // A download came to its end: complete and checked (Passed, Failed,
  // Unchecked), or failed (Error). Once an outcome, on a tracker thread.
  std::function<void(const TrackedTask&)> finished;
};

// What became of a hand-off.
struct HandOffResult {
  enum class Outcome {
    Added,          // a new row (rowId), or a row started again
    AlreadyListed,  // the package has a row already (rowId, state, check): nothing done
    NotAWebLink,    // only http and https links are handed over: nothing done
    NotInstalled,   // aria2 is not installed
    WouldNotStart,  // aria2 would not start or answer; `cause` says what was seen
    Refused,        // aria2 answered but would not take the download; `cause` is its word
    NotSaved,       // the list could not be saved, so nothing was handed over; `cause`
    NoRoom,         // the folder has less free space than asked for (roomFree): nothing done
    ShutDown,       // the program is ending
  };
  Outcome outcome = Outcome::ShutDown;
  std::string rowId;
  TaskState state = TaskState::Waiting;
  CheckState check = CheckState::Pending;
  std::string cause;          // UTF-8, for the user
  std::int64_t roomFree = 0;  // NoRoom: the bytes free in the download folder
};

class DownloadTracker {
 public:
  // Does nothing yet that costs: no file is read and no thread started
  // until Start() or the first HandOff.
  static std::shared_ptr<DownloadTracker> Create(TrackerOptions options);
  virtual ~DownloadTracker() = default;

  // Reads the state file and follows the unfinished downloads in it, on the
  // tracker's thread; returns at once. Called once the first frame is drawn.
  virtual void Start() = 0;

  // Hands the package at `link` to aria2, saved as `pageFileName` (the name
  // the page gave, code page 936) made plain and safe. A package already in
  // the list is not handed over again unless `again` (a complete one is then
  // downloaded again and replaces the old file once checked; a cancelled or
  // failed one starts again). With `roomNeeded`, nothing is handed over when
  // the download folder has fewer bytes free (NoRoom). Blocks until aria2 has
  // it or could not be had.
  // `listPage`: the ROM list page the link is on, read again for a new
  // address when the server stops taking this one.
  virtual HandOffResult HandOff(const Text& link, const Text& pageFileName, bool again = false,
                                std::int64_t roomNeeded = 0, const Text& listPage = {}) = 0;

  // A download handed to aria2 by other means, under `gid`: shown at once
  // (Waiting). The row's id (that of the row already following `gid`, when
  // one does); empty once shut down.
  virtual std::string Track(const std::string& gid, const Text& link, const std::string& fileName,
                            const std::string& folder) = 0;

  // Newest first. Marks the list as looked at: polling goes fast.
  virtual std::vector<TrackedTask> Snapshot() = 0;
  virtual std::optional<TrackedTask> FindByLink(const Text& link) const = 0;
  // Something the user must know about the list as a whole (a save that
  // failed, a list another instance holds), code page 936; empty: nothing.
  virtual Text Notice() const = 0;
  // The aria2 the downloads run in is one Kestrune started (it goes on after
  // the program ends), not the user's own.
  virtual bool OwnManager() const = 0;

  // Queued; they return at once and show in a later Snapshot.
  virtual void Pause(const std::string& id) = 0;
  virtual void Resume(const std::string& id) = 0;
  // Pauses every download that runs or waits, and blocks until aria2 has
  // them paused (at most a few seconds): call it off the window thread,
  // before the program ends.
  virtual void PauseAll() = 0;
  // Removes the download from aria2 and its session, with the partial file
  // and its .aria2 control file when Kestrune created them for this row; a
  // complete file, and any file that was there before, is never touched.
  virtual void Cancel(const std::string& id) = 0;
  // A failed, missing, cancelled or damaged download again, under the row's
  // own names, from the bytes already on disk where they can be used; one
  // waiting for its next try, now. A download that fails for a reason that may
  // pass (the network, a busy server) is tried again by itself, after growing
  // waits, for a day.
  virtual void Retry(const std::string& id) = 0;
  // The row goes; a download still with aria2 is removed from it and its
  // session first, and its partial file deleted when `deletePartial` (kept
  // under its partial name otherwise). A complete file stays.
  virtual void Forget(const std::string& id, bool deletePartial = false) = 0;

  // No more callbacks start; a call to aria2, a page read or a check under
  // way ends at once, and the tracker's two threads are joined (a callback
  // under way finishes first). Also done when the last reference to the
  // tracker goes.
  virtual void Shutdown() = 0;
};

}  // namespace kestrune
