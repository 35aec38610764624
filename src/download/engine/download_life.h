// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download/engine/aria2_rpc.h"
#include "download/engine/download_files.h"
#include "download/engine/download_task.h"
#include "text/text.h"

// The life of the download list's rows as plain functions: what aria2 said
// of a download, what the user asked of it, what its check found, each
// turned into the rows' new state and into what is to be asked of aria2 and
// told to the user. No thread, lock, socket or call to aria2 here: the
// tracker holds the list under its lock, calls these and carries out what
// they return. What the rules must know of the disk comes through a Disk,
// so that they are tested without files.

namespace kestrune::download_life {

// What the rules read of the disk, and the one rename they decide on.
struct Disk {
  std::function<download_files::PartOnDisk(const std::string& folder, const std::string& partName)> judgePart;
  // Nothing when the size cannot be read.
  std::function<std::optional<std::int64_t>(const std::string& path)> fileSize;
  std::function<bool(const std::string& path)> exists;
  std::function<bool(const std::string& path, const std::string& fileName)> contentMatchesName;
  // download_files::Finish.
  std::function<std::optional<std::string>(const std::string& folder, const std::string& partName,
                                           const std::string& fileName, bool replace,
                                           const std::set<std::string>& taken)>
      finish;
};

// The disk itself, through download_files.
Disk RealDisk();

// One request to aria2, made outside the lock in the order given.
struct Request {
  enum class Kind {
    HandOver,     // `task` again under its own gid and partial file: aria2 resumes from the control file
    Pause,        // of `gid`
    Unpause,      // of `gid`
    Remove,       // `gid` out of aria2's memory and session, waiting for it to let go of the files
    SaveSession,  // what aria2 keeps must follow the change just made
  };
  Kind kind = Kind::SaveSession;
  std::string gid;
  TrackedTask task;  // HandOver's
};

// A complete download's file to hash, against the token its name carries.
struct Check {
  std::string id, gid, path, token;
};

// A row goes to aria2 again under a new gid (its partial file claimed and
// the list saved first by the tracker): the user's try starts afresh, the
// tracker's own keeps its count of tries and its figures.
enum class Restarting { No, Users, Automatic };

struct Effects {
  std::vector<Request> aria2;
  // Failed with an HTTP status aria2 did not name: the server is asked for
  // it, and the answer goes to ServerAnswered. Shown as waiting meanwhile.
  std::vector<TrackedTask> askServer;
  std::vector<Check> checks;
  // What the user is told (TrackerOptions::finished), in this order.
  std::vector<TrackedTask> tell;
  // The user's action: the row's partial file goes, now that aria2 let go.
  bool deletePart = false;
  Restarting restart = Restarting::No;
  // The list differs from what was saved.
  bool dirty = false;
};

// What the rules keep between polls: the bytes a download tried again by
// itself had at aria2's first report on the try (or before it, if more), by
// row. More than that, and the try got somewhere.
struct Memory {
  std::map<std::string, std::int64_t> triedFrom;
};

// aria2's error codes for a disk that is full, and for an HTTP status it did
// not expect.
inline constexpr int kDiskFull = 9;
inline constexpr int kHttpStatus = 22;

// --- polls ------------------------------------------------------------------

struct Polled {
  std::string id, gid;
  // What aria2 said of the download; nothing when it no longer knows it.
  std::optional<Aria2TaskStatus> status;
};

// The rows whose status aria2 is asked for: those in its hands, but a
// download paused on a full disk (aria2 holds it as failed).
std::vector<Polled> DueForPoll(const std::vector<TrackedTask>& tasks);

// What aria2 said of the task: its state and figures (a figure out of range
// is unknown, -1); every path stays the row's own record.
void Apply(TrackedTask& task, const Aria2TaskStatus& status);

// A download that stopped with an error waits for its next try, when waiting
// may mend it and it has not been failing for a day; otherwise it stays
// failed.
void Failed(TrackedTask& task, std::int64_t nowMs);

// A poll's answers, for rows that are still as they were when asked.
Effects Poll(std::vector<TrackedTask>& tasks, Memory& memory, const std::vector<Polled>& polled, std::int64_t nowMs,
             const Disk& disk);

// The server's own answer for a row askServer named (0: it gave none), judged
// as if aria2 had named it.
Effects ServerAnswered(std::vector<TrackedTask>& tasks, const TrackedTask& asked, int status, std::int64_t nowMs);

// aria2 has not answered for a while: the figures shown are old, and no
// speed is claimed.
void Silent(std::vector<TrackedTask>& tasks);

// --- checks -------------------------------------------------------------------

// The complete downloads whose check is due: what is not the package fails
// at once, a name without a token is done, the others are hashed.
Effects StartDueChecks(std::vector<TrackedTask>& tasks, const Disk& disk);
// Rows that could not take their own name when they ended (the folder
// read-only then, say) take it if they now can. The user was told when they
// ended: only the rows change. True when one did.
bool NameAgain(std::vector<TrackedTask>& tasks, const Disk& disk);

// The hash of a check's file (nothing: it could not be read back).
Effects Checked(std::vector<TrackedTask>& tasks, const Check& check, const std::optional<std::string>& digest,
                const Disk& disk);

// The names the rows hold in `folder`, but the row `except`.
std::set<std::string> Taken(const std::vector<TrackedTask>& tasks, const std::string& folder,
                            const std::string& except);

// --- the user's actions and the tracker's own tries ---------------------------

// Try: the tracker's own try of a row waiting for it. Remove: of a row
// already out of the list.
enum class Action { Pause, Resume, Cancel, Retry, Try, Remove };

// What an action does first for the row as it is.
struct Step {
  bool applies = false;
  // The list page is read again for a new address first (AddressRead).
  bool newAddress = false;
  // What aria2 is asked; nothing (with `applies`): nothing of aria2's to
  // undo, the row is restarted at once.
  std::optional<Request> ask;
};
Step Asks(Action action, const TrackedTask& task);

// aria2's answer to a Step's request: for a pause or an unpause whether it
// took it; for a removal the status the download ended in (empty: aria2 did
// not let go of it in time).
struct Reply {
  bool took = false;
  std::string ended;
};

// The rest of the action once aria2 answered; `task` is the row as it was
// when asked (a row changed meanwhile is left alone). `deletePartial`: the
// user chose to remove the row's partial file with it.
Effects Answered(std::vector<TrackedTask>& tasks, Action action, const TrackedTask& task, const Reply& reply,
                 bool deletePartial, const Disk& disk);

// The list page of a row whose address expired was read again: `offered`
// the addresses it gives for the same file (nothing: it could not be read).
// `restart` other than No: the try goes ahead with a new address.
Effects AddressRead(std::vector<TrackedTask>& tasks, const TrackedTask& task,
                    const std::optional<std::vector<Text>>& offered, std::int64_t nowMs);

// The row again from the start of its life in aria2, under `gid`.
void Restart(TrackedTask& task, const std::string& gid, bool automatic);
// The same for a row about to be handed over again: `newPart` the partial
// file claimed for it, nothing when its own is used again. A complete file of
// the row's own stays until the new download replaces it.
void Restarted(TrackedTask& task, Memory& memory, const std::string& gid, bool automatic,
               const std::optional<std::string>& newPart);

// aria2 would not take a row handed over again under `gid`: failed, with its
// reason.
Effects HandOverFailed(std::vector<TrackedTask>& tasks, const std::string& id, const std::string& gid,
                       const std::string& cause);

}  // namespace kestrune::download_life
