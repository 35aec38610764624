// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "text/text.h"

// One row of the download list: a download Kestrune handed to aria2, with
// what it learnt of it and what it owns on disk; and the rules of what may
// be done with a row, each written once, for the engine and the windows
// alike.

namespace kestrune {

enum class TaskState {
  Waiting,  // handed over, not started yet
  Active,
  Paused,
  Complete,
  Error,      // errorCode / errorMessage say why
  Retrying,   // failed for a reason that may pass: tried again by itself at retryAtMs
  Cancelled,  // cancelled by the user; its partial files are gone
  Missing,    // aria2 no longer knows it and nothing of it is on disk
};

enum class CheckState {
  Pending,    // not complete yet
  Unchecked,  // complete; the file name carries no MD5 token
  Checking,   // checkPercent read so far
  Passed,
  Failed,  // the file is kept, under its partial name
};

struct TrackedTask {
  std::string id;        // stable for the life of the row, across retries
  std::string gid;       // aria2's id of the download, chosen by Kestrune
  Text link;             // as handed over (code page 936)
  std::string fileName;  // UTF-8: the name the finished file has or will have
  // UTF-8: the name aria2 writes to while the download is unfinished (or
  // failed its check); empty once the file has its own name. A download never
  // writes under the package's own name, so a file under that name is whole.
  std::string partName;
  std::string folder;  // UTF-8, absolute
  // The name the list page gave, when Kestrune had to change it to a plain,
  // safe name of its own; empty when it took it as it was.
  std::string pageName;
  // The file at folder/partName was created by Kestrune for this row (made
  // new, never one that was there before): the only file a cancel, a retry
  // or a removal may delete or write over.
  bool ownsPart = false;
  // The file that this row's download replaces once complete and checked (a
  // download again of a package already complete): kept whole until then.
  bool replacing = false;
  // 0 while aria2 does not know yet; -1: what aria2 said was out of range,
  // so nothing is known (shown as "—").
  std::int64_t totalBytes = 0;
  std::int64_t doneBytes = 0;
  std::int64_t speed = 0;  // bytes a second
  TaskState state = TaskState::Waiting;
  int errorCode = 0;         // aria2's error code
  std::string errorMessage;  // aria2's own message, UTF-8
  CheckState check = CheckState::Pending;
  int checkPercent = 0;
  std::int64_t addedAtMs = 0;  // wall clock, ms since the epoch
  // Tries made by themselves since the download last got anywhere; when the
  // next goes and when the failures began (the tracker's clock, ms). Kept
  // across restarts.
  int tries = 0;
  std::int64_t retryAtMs = 0;
  std::int64_t failingSinceMs = 0;
  // Connections for each try; 0: the usual. Fewer once the server asked for
  // less.
  int connections = 0;
  // In a snapshot of a row that is Retrying: how long until its next try.
  std::int64_t retryInMs = 0;
  // Paused by Kestrune when the disk filled up, with the bytes fetched kept:
  // resumed, it is handed to aria2 again from them.
  bool diskFull = false;
  // The check failed because the file is not the archive its name says (a
  // web page, most likely), whatever its token.
  bool notPackage = false;
  // The ROM list page the package was handed over from (code page 936):
  // read again for a new address when the server stops taking the old one.
  Text listPage;
  // The server refused an address that had worked (403, 410): the list page
  // is read again before the next try.
  bool linkExpired = false;
  // The list page no longer offers the file: failed for good.
  bool linkGone = false;
  // aria2 has not answered for a while: the figures above are old.
  bool managerSilent = false;

  // Where the row's file is now: the partial file while aria2 writes it.
  std::string Path() const { return folder + "/" + (partName.empty() ? fileName : partName); }
  // Where the finished file is (or will be).
  std::string FinalPath() const { return folder + "/" + fileName; }
  // Still in aria2's hands: waiting, active or paused.
  bool Unfinished() const {
    return state == TaskState::Waiting || state == TaskState::Active || state == TaskState::Paused;
  }
  // Complete and allowed its own name, which it could not take yet (the
  // folder read-only, say): still under its partial name.
  bool AwaitsName() const {
    return state == TaskState::Complete && (check == CheckState::Passed || check == CheckState::Unchecked) &&
           !partName.empty();
  }
};

// What the user may do with a row.
bool CanPause(const TrackedTask& task);
bool CanResume(const TrackedTask& task);
// Unfinished, failed or waiting to be tried again.
bool CanCancel(const TrackedTask& task);
// Failed, lost, cancelled, complete with a failed check, or waiting to be
// tried again (then: now).
bool CanRetry(const TrackedTask& task);
// Every row may be removed; one whose partial file is still on disk asks
// first whether that file goes too (RemoveAsks).
bool CanRemove(const TrackedTask& task);
bool RemoveAsks(const TrackedTask& task);
// Nothing more will happen to it by itself: complete with its check ended
// (or none to make), failed, lost or cancelled.
bool Finished(const TrackedTask& task);

}  // namespace kestrune
