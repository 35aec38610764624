// SPDX-License-Identifier: MIT
#include "download/engine/download_task.h"

namespace kestrune {

namespace {

// A partial file of the row's own that a removal could leave behind. A
// complete download keeps its partial name until its check passes, so one
// whose check is yet to end is such a file too.
bool HasPartial(const TrackedTask& t) {
  return t.ownsPart && !t.partName.empty() &&
         (t.Unfinished() || t.state == TaskState::Error || t.state == TaskState::Retrying ||
          t.state == TaskState::Missing ||
          (t.state == TaskState::Complete && (t.check == CheckState::Failed || !Finished(t))));
}

}  // namespace

bool CanPause(const TrackedTask& t) { return t.state == TaskState::Waiting || t.state == TaskState::Active; }

bool CanResume(const TrackedTask& t) { return t.state == TaskState::Paused; }

bool CanCancel(const TrackedTask& t) {
  return t.Unfinished() || t.state == TaskState::Error || t.state == TaskState::Retrying;
}

bool CanRetry(const TrackedTask& t) {
  return t.state == TaskState::Error || t.state == TaskState::Retrying || t.state == TaskState::Missing ||
         t.state == TaskState::Cancelled || (t.state == TaskState::Complete && t.check == CheckState::Failed);
}

bool CanRemove(const TrackedTask&) { return true; }

bool RemoveAsks(const TrackedTask& t) { return HasPartial(t); }

bool Finished(const TrackedTask& t) {
  // A complete file under check still has its partial name, which the check
  // gives up once it ends.
  if (t.state == TaskState::Complete) return t.check != CheckState::Pending && t.check != CheckState::Checking;
  return !t.Unfinished() && t.state != TaskState::Retrying;
}

}  // namespace kestrune
