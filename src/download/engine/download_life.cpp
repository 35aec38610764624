// SPDX-License-Identifier: MIT
#include "download/engine/download_life.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "download/engine/download_manager.h"
#include "download/engine/download_retry.h"
#include "download/engine/package_check.h"

namespace kestrune::download_life {

namespace {

namespace files = download_files;
namespace retry = download_retry;

TrackedTask* Find(std::vector<TrackedTask>& tasks, const std::string& id) {
  for (TrackedTask& task : tasks)
    if (task.id == id) return &task;
  return nullptr;
}

// The row `task` was taken from, when it is still in the list under the same
// gid: an answer about an older life of the row is not about this one.
TrackedTask* Same(std::vector<TrackedTask>& tasks, const TrackedTask& task) {
  TrackedTask* row = Find(tasks, task.id);
  return row && row->gid == task.gid ? row : nullptr;
}

Request Ask(Request::Kind kind, const std::string& gid) { return {kind, gid, {}}; }

bool TakeName(std::vector<TrackedTask>& tasks, TrackedTask& task, const Disk& disk) {
  const std::optional<std::string> name =
      disk.finish(task.folder, task.partName, task.fileName, task.replacing, Taken(tasks, task.folder, task.id));
  if (!name) return false;
  task.fileName = *name;
  task.partName.clear();
  task.ownsPart = false;
  task.replacing = false;
  return true;
}

// A complete download takes its own name once its check allows (passed, or
// no token to check), and the user is told.
void Conclude(std::vector<TrackedTask>& tasks, TrackedTask& task, const Disk& disk, Effects& effects) {
  if (task.AwaitsName()) TakeName(tasks, task, disk);
  effects.dirty = true;
  effects.tell.push_back(task);
}

// A download aria2 no longer knows (killed before it saved its session, or
// its session lost): judged by the row's own partial file.
void Forgotten(TrackedTask& task, const Disk& disk, Effects& effects) {
  switch (disk.judgePart(task.folder, task.partName)) {
    case files::PartOnDisk::Resumable:
      if (task.ownsPart) {
        effects.aria2.push_back({Request::Kind::HandOver, task.gid, task});
        return;
      }
      break;
    case files::PartOnDisk::Whole: {
      const std::optional<std::int64_t> size = disk.fileSize(task.Path());
      task.state = TaskState::Complete;
      if (size) task.totalBytes = task.doneBytes = *size;
      task.speed = 0;
      effects.dirty = true;
      return;
    }
    case files::PartOnDisk::Gone: break;
  }
  // A row of an earlier version writes under its own name: complete when the
  // file is there without a control file.
  if (task.partName.empty() && disk.exists(task.FinalPath()) && !disk.exists(task.FinalPath() + ".aria2"))
    task.state = TaskState::Complete;
  else
    task.state = TaskState::Missing;
  task.speed = 0;
  effects.dirty = true;
}

// A download tried again by itself that got somewhere (more bytes than it
// had before the try and at aria2's first report on it, or complete): the
// network is back. Until the server's first answer tells aria2 the size, it
// reports a resumed download with nothing done; the bytes on disk it then
// takes up again are not progress.
bool Recovered(Memory& memory, const TrackedTask& task, std::int64_t knownBefore) {
  if (task.tries == 0) return false;
  if (task.state == TaskState::Complete) return true;
  if (task.state != TaskState::Active || task.doneBytes < 0) return false;
  const auto [from, first] = memory.triedFrom.try_emplace(task.id, std::max(knownBefore, task.doneBytes));
  return !first && task.doneBytes > from->second;
}

}  // namespace

Disk RealDisk() {
  Disk disk;
  disk.judgePart = files::JudgePart;
  disk.fileSize = [](const std::string& path) -> std::optional<std::int64_t> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
  };
  disk.exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  disk.contentMatchesName = files::ContentMatchesName;
  disk.finish = files::Finish;
  return disk;
}

std::set<std::string> Taken(const std::vector<TrackedTask>& tasks, const std::string& folder,
                            const std::string& except) {
  std::set<std::string> names;
  for (const TrackedTask& task : tasks) {
    if (task.id == except || task.folder != folder) continue;
    names.insert(task.fileName);
    if (!task.partName.empty()) names.insert(task.partName);
  }
  return names;
}

// --- polls ------------------------------------------------------------------

std::vector<Polled> DueForPoll(const std::vector<TrackedTask>& tasks) {
  std::vector<Polled> due;
  for (const TrackedTask& task : tasks)
    if (task.Unfinished() && !task.diskFull) due.push_back({task.id, task.gid, std::nullopt});
  return due;
}

void Apply(TrackedTask& task, const Aria2TaskStatus& status) {
  switch (status.status) {
    case Aria2Status::Active: task.state = TaskState::Active; break;
    case Aria2Status::Waiting: task.state = TaskState::Waiting; break;
    case Aria2Status::Paused: task.state = TaskState::Paused; break;
    case Aria2Status::Complete: task.state = TaskState::Complete; break;
    case Aria2Status::Error: task.state = TaskState::Error; break;
    case Aria2Status::Removed: task.state = TaskState::Missing; break;
    case Aria2Status::Unknown: break;
  }
  // Until the server's first answer, aria2 reports a resumed download as
  // nothing done of an unknown size; the row keeps the share on disk it
  // last knew, so a download waiting to be tried again is not shown at 0%.
  const bool notAnsweredYet = status.status != Aria2Status::Complete && status.totalLength.value_or(-1) == 0 &&
                              status.completedLength.value_or(-1) == 0 && task.totalBytes > 0;
  if (!notAnsweredYet) {
    task.totalBytes = status.totalLength.value_or(-1);
    task.doneBytes = status.completedLength.value_or(-1);
  }
  task.speed = task.state == TaskState::Active ? status.downloadSpeed.value_or(-1) : 0;
  task.managerSilent = false;
  if (task.state == TaskState::Error) {
    task.errorCode = status.errorCode;
    task.errorMessage = status.errorMessage;
  }
}

void Failed(TrackedTask& task, std::int64_t nowMs) {
  const retry::Failure failure = retry::Classify(task.errorCode, task.errorMessage);
  if (failure == retry::Failure::Lasting) return;
  if (failure == retry::Failure::Expired) {
    // Nowhere to look for a new address: failed.
    if (task.listPage.empty()) return;
    task.linkExpired = true;
    task.retryAtMs = nowMs;
    task.state = TaskState::Retrying;
    return;
  }
  if (task.failingSinceMs == 0) task.failingSinceMs = nowMs;
  if (nowMs - task.failingSinceMs >= retry::kGiveUpAfterMs) return;
  if (failure == retry::Failure::Throttled)
    task.connections = retry::FewerConnections(task.connections > 0 ? task.connections : kSplitConnections);
  ++task.tries;
  task.retryAtMs = nowMs + retry::WaitBeforeTryMs(task.tries);
  task.state = TaskState::Retrying;
}

Effects Poll(std::vector<TrackedTask>& tasks, Memory& memory, const std::vector<Polled>& polled, std::int64_t nowMs,
             const Disk& disk) {
  Effects effects;
  bool recovered = false;
  for (const Polled& answer : polled) {
    TrackedTask* task = Find(tasks, answer.id);
    if (!task || task->gid != answer.gid || !task->Unfinished()) continue;
    const TaskState before = task->state;
    const std::int64_t knownBefore = task->doneBytes;
    if (answer.status)
      Apply(*task, *answer.status);
    else
      Forgotten(*task, disk, effects);
    if (task->state == TaskState::Error && task->errorCode == kHttpStatus &&
        retry::HttpStatusIn(task->errorMessage) == 0) {
      // Not shown as failed while the server is asked.
      task->state = TaskState::Retrying;
      task->retryAtMs = nowMs + retry::WaitBeforeTryMs(1);
      effects.askServer.push_back(*task);
      continue;
    }
    if (task->state == TaskState::Error) Failed(*task, nowMs);
    // A full disk waits for the user to make room, with what was fetched
    // kept; aria2 keeps the failed download until it is resumed.
    if (task->state == TaskState::Error && task->errorCode == kDiskFull) {
      task->state = TaskState::Paused;
      task->diskFull = true;
    }
    if (Recovered(memory, *task, knownBefore)) {
      memory.triedFrom.erase(task->id);
      recovered = true;
      task->tries = 0;
      task->failingSinceMs = 0;
      effects.dirty = true;
    }
    if (task->state != before) effects.dirty = true;
    if (task->state == TaskState::Error && before != TaskState::Error) effects.tell.push_back(*task);
  }
  // One try got through: the others need not wait out their time.
  if (recovered)
    for (TrackedTask& task : tasks)
      if (task.state == TaskState::Retrying && task.retryAtMs > nowMs) {
        task.retryAtMs = nowMs;
        effects.dirty = true;
      }
  return effects;
}

Effects ServerAnswered(std::vector<TrackedTask>& tasks, const TrackedTask& asked, int status, std::int64_t nowMs) {
  Effects effects;
  TrackedTask* row = Same(tasks, asked);
  if (!row || row->state != TaskState::Retrying || row->retryAtMs != asked.retryAtMs) return effects;
  row->state = TaskState::Error;
  row->retryAtMs = 0;
  if (status > 0) row->errorMessage += " status=" + std::to_string(status);
  Failed(*row, nowMs);
  effects.dirty = true;
  if (row->state == TaskState::Error) effects.tell.push_back(*row);
  return effects;
}

void Silent(std::vector<TrackedTask>& tasks) {
  for (TrackedTask& task : tasks)
    if (task.Unfinished()) {
      task.managerSilent = true;
      task.speed = 0;
    }
}

// --- checks -------------------------------------------------------------------

Effects StartDueChecks(std::vector<TrackedTask>& tasks, const Disk& disk) {
  Effects effects;
  for (TrackedTask& task : tasks) {
    if (task.state != TaskState::Complete || task.check != CheckState::Pending) continue;
    // What is not the package (a web page the server gave instead, a file
    // cut short) fails before any token is looked at. A few bytes read.
    const std::optional<std::int64_t> size = disk.fileSize(task.Path());
    if (!disk.contentMatchesName(task.Path(), task.fileName) ||
        (task.totalBytes > 0 && size && *size != task.totalBytes)) {
      task.check = CheckState::Failed;
      task.notPackage = true;
      Conclude(tasks, task, disk, effects);
      continue;
    }
    const std::optional<std::string> token = Md5TokenOf(files::WithoutNumber(task.fileName));
    if (!token) {
      task.check = CheckState::Unchecked;
      Conclude(tasks, task, disk, effects);
      continue;
    }
    task.check = CheckState::Checking;
    task.checkPercent = 0;
    effects.dirty = true;
    effects.checks.push_back({task.id, task.gid, task.Path(), *token});
  }
  return effects;
}

bool NameAgain(std::vector<TrackedTask>& tasks, const Disk& disk) {
  bool named = false;
  for (TrackedTask& task : tasks)
    if (task.AwaitsName() && TakeName(tasks, task, disk)) named = true;
  return named;
}

Effects Checked(std::vector<TrackedTask>& tasks, const Check& check, const std::optional<std::string>& digest,
                const Disk& disk) {
  Effects effects;
  TrackedTask* task = Find(tasks, check.id);
  if (!task || task->gid != check.gid || task->check != CheckState::Checking) return effects;
  // A file that cannot be read back is as good as damaged.
  task->check =
      digest && digest->compare(0, check.token.size(), check.token) == 0 ? CheckState::Passed : CheckState::Failed;
  task->checkPercent = 100;
  Conclude(tasks, *task, disk, effects);
  return effects;
}

// --- the user's actions and the tracker's own tries ---------------------------

Step Asks(Action action, const TrackedTask& task) {
  Step step;
  switch (action) {
    case Action::Pause:
      step.applies = CanPause(task);
      step.ask = Ask(Request::Kind::Pause, task.gid);
      break;
    case Action::Resume:
      step.applies = CanResume(task);
      // aria2 cannot go on with a download that failed: it is handed over
      // again once aria2 has let go of it, and resumes from the control file.
      step.ask = Ask(task.diskFull ? Request::Kind::Remove : Request::Kind::Unpause, task.gid);
      break;
    case Action::Cancel:
      step.applies = CanCancel(task);
      step.ask = Ask(Request::Kind::Remove, task.gid);
      break;
    case Action::Remove:
      step.applies = true;
      step.ask = Ask(Request::Kind::Remove, task.gid);
      break;
    case Action::Retry:
    case Action::Try:
      // The wait may have been cut short by the user meanwhile, or the row
      // cancelled.
      step.applies = CanRetry(task) && (action == Action::Retry || task.state == TaskState::Retrying);
      step.newAddress = task.linkExpired;
      if (!task.gid.empty()) step.ask = Ask(Request::Kind::Remove, task.gid);
      break;
  }
  if (!step.applies) step = {};
  return step;
}

Effects Answered(std::vector<TrackedTask>& tasks, Action action, const TrackedTask& task, const Reply& reply,
                 bool deletePartial, const Disk& disk) {
  Effects effects;
  switch (action) {
    case Action::Pause:
      if (!reply.took) break;
      effects.aria2.push_back(Ask(Request::Kind::SaveSession, {}));
      if (TrackedTask* row = Same(tasks, task)) {
        row->state = TaskState::Paused;
        row->speed = 0;
        effects.dirty = true;
      }
      break;
    case Action::Resume:
      if (task.diskFull) {
        effects.restart = Restarting::Automatic;
        break;
      }
      if (!reply.took) break;
      effects.aria2.push_back(Ask(Request::Kind::SaveSession, {}));
      if (TrackedTask* row = Same(tasks, task)) {
        row->state = TaskState::Waiting;
        effects.dirty = true;
      }
      break;
    case Action::Cancel:
    case Action::Remove: {
      const bool cancel = action == Action::Cancel;
      // Finished before the remove reached it: nothing to cancel, and the
      // next poll finds it complete.
      if (cancel && reply.ended == "complete") break;
      // Only a partial file the row made itself, and only once aria2 has let
      // go of it; a file aria2 reports is never taken for the row's own.
      // A partial file with nothing in it is no one's loss.
      const bool empty = disk.judgePart(task.folder, task.partName) == files::PartOnDisk::Resumable &&
                         disk.fileSize(task.Path()) == std::int64_t{0} && !disk.exists(task.Path() + ".aria2");
      effects.deletePart = task.ownsPart && !reply.ended.empty() && (cancel || deletePartial || empty);
      if (!cancel) break;
      if (TrackedTask* row = Same(tasks, task)) {
        row->state = TaskState::Cancelled;
        row->speed = 0;
        row->ownsPart = false;
        row->replacing = false;
        effects.dirty = true;
      }
      break;
    }
    case Action::Retry: effects.restart = Restarting::Users; break;
    case Action::Try: effects.restart = Restarting::Automatic; break;
  }
  return effects;
}

Effects AddressRead(std::vector<TrackedTask>& tasks, const TrackedTask& task,
                    const std::optional<std::vector<Text>>& offered, std::int64_t nowMs) {
  Effects effects;
  TrackedTask* row = Same(tasks, task);
  if (!row || !row->linkExpired) return effects;
  effects.dirty = true;
  if (!offered) {
    // The page could not be read: that may pass, like any failure of the
    // network.
    if (row->failingSinceMs == 0) row->failingSinceMs = nowMs;
    if (nowMs - row->failingSinceMs < retry::kGiveUpAfterMs) {
      ++row->tries;
      row->retryAtMs = nowMs + retry::WaitBeforeTryMs(row->tries);
      return effects;
    }
  } else {
    std::vector<Text> links = *offered;
    const bool listed = std::erase(links, row->link) > 0;
    if (!links.empty()) {
      row->link = links.front();
      row->linkExpired = false;
      effects.restart = Restarting::Users;
      return effects;
    }
    row->linkGone = !listed;
  }
  row->state = TaskState::Error;
  row->linkExpired = false;
  effects.tell.push_back(*row);
  return effects;
}

void Restart(TrackedTask& task, const std::string& gid, bool automatic) {
  task.gid = gid;
  task.state = TaskState::Waiting;
  task.check = CheckState::Pending;
  task.checkPercent = 0;
  task.errorCode = 0;
  task.errorMessage.clear();
  task.retryAtMs = 0;
  task.diskFull = false;
  task.notPackage = false;
  task.linkExpired = false;
  task.linkGone = false;
  task.speed = 0;
  task.managerSilent = false;
  // A try of the tracker's own keeps the count of tries and the figures (the
  // bytes on disk stay); the user's starts afresh.
  if (automatic) return;
  task.totalBytes = task.doneBytes = 0;
  task.tries = 0;
  task.failingSinceMs = 0;
  task.connections = 0;
}

void Restarted(TrackedTask& task, Memory& memory, const std::string& gid, bool automatic,
               const std::optional<std::string>& newPart) {
  const bool whole = task.state == TaskState::Complete && task.partName.empty();
  if (newPart) {
    task.partName = *newPart;
    task.ownsPart = true;
  }
  task.replacing = task.replacing || whole;
  Restart(task, gid, automatic);
  memory.triedFrom.erase(task.id);
}

Effects HandOverFailed(std::vector<TrackedTask>& tasks, const std::string& id, const std::string& gid,
                       const std::string& cause) {
  Effects effects;
  TrackedTask* row = Find(tasks, id);
  if (!row || row->gid != gid) return effects;
  row->state = TaskState::Error;
  row->errorMessage = cause;
  effects.dirty = true;
  return effects;
}

}  // namespace kestrune::download_life
