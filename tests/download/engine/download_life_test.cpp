// SPDX-License-Identifier: MIT
// The rows' life as tables of (row before, what happened, row after, what is
// asked of aria2, what the user is told), with the disk stated rather than
// made: no aria2, no socket, no file. The tracker tests keep the paths that
// need a real aria2.
#include "download/engine/download_life.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "download/engine/download_retry.h"

namespace kestrune {
namespace {

namespace life = download_life;
namespace retry = download_retry;
namespace files = download_files;
using files::PartOnDisk;

// Every time in the tables is kNow plus or minus an offset. kDay is the retry module's give-up
// span, so failingSinceMs = kNow - kDay marks a row that has been failing for exactly that span.
constexpr std::int64_t kNow = 1'000'000'000;
constexpr std::int64_t kDay = retry::kGiveUpAfterMs;
// The token carried in the row's file name. The check cases expect it to be read out of the name
// and handed to the hash check; a name without it is renamed unchecked.
const std::string kToken = "7a1b2c3d4e";

// Every field, so that a change the row did not expect shows too.
std::string Fields(const TrackedTask& t) {
  // One line per row, so EXPECT_EQ on two of them shows every differing field at once. Enums are
  // printed as their numbers.
  std::ostringstream out;
  out << "id=" << t.id << " gid=" << t.gid << " link=" << t.link << " file=" << t.fileName << " part=" << t.partName
      << " folder=" << t.folder << " ownsPart=" << t.ownsPart << " replacing=" << t.replacing
      << " total=" << t.totalBytes << " done=" << t.doneBytes << " speed=" << t.speed
      << " state=" << static_cast<int>(t.state) << " error=" << t.errorCode << " '" << t.errorMessage << "'"
      << " check=" << static_cast<int>(t.check) << " checkPercent=" << t.checkPercent << " tries=" << t.tries
      << " retryAt=" << t.retryAtMs << " failingSince=" << t.failingSinceMs << " connections=" << t.connections
      << " diskFull=" << t.diskFull << " notPackage=" << t.notPackage << " listPage=" << t.listPage
      << " linkExpired=" << t.linkExpired << " linkGone=" << t.linkGone << " silent=" << t.managerSilent;
  return out.str();
}

// Gives the state names used in the Told lines. The trailing "?" covers a value outside the listed
// states.
const char* StateName(TaskState state) {
  switch (state) {
    case TaskState::Waiting: return "Waiting";
    case TaskState::Active: return "Active";
    case TaskState::Paused: return "Paused";
    case TaskState::Complete: return "Complete";
    case TaskState::Error: return "Error";
    case TaskState::Retrying: return "Retrying";
    case TaskState::Cancelled: return "Cancelled";
    case TaskState::Missing: return "Missing";
  }
  return "?";
}

// What is asked of aria2, as its calls: "addUri g1", "pause g1", ...
std::vector<std::string> Calls(const life::Effects& effects) {
  std::vector<std::string> calls;
  for (const life::Request& r : effects.aria2) {
    switch (r.kind) {
      // A handover shows both the gid and the partial name, so a table also checks which file
      // aria2 is told to write.
      case life::Request::Kind::HandOver: calls.push_back("addUri " + r.gid + " " + r.task.partName); break;
      case life::Request::Kind::Pause: calls.push_back("pause " + r.gid); break;
      case life::Request::Kind::Unpause: calls.push_back("unpause " + r.gid); break;
      case life::Request::Kind::Remove: calls.push_back("remove " + r.gid); break;
      case life::Request::Kind::SaveSession: calls.push_back("saveSession"); break;
    }
  }
  return calls;
}

// What the user is told: each row's id and state.
std::vector<std::string> Told(const life::Effects& effects) {
  std::vector<std::string> told;
  for (const TrackedTask& t : effects.tell) told.push_back(t.id + " " + StateName(t.state));
  return told;
}

// A download of Kestrune's own, under way in aria2.
TrackedTask Row(const std::string& id = "r1") {
  // Row("r1") gets gid "gr1", which is why the tables expect calls such as "pause gr1". Its disk
  // paths are "/dl/" followed by the file or partial name.
  TrackedTask t;
  t.id = id;
  t.gid = "g" + id;
  t.link = "http://example.test/pkg_" + kToken + ".zip";
  t.fileName = "pkg_" + kToken + ".zip";
  t.partName = t.fileName + ".part";
  t.folder = "/dl";
  t.ownsPart = true;
  t.state = TaskState::Active;
  t.totalBytes = 1000;
  t.doneBytes = 400;
  t.speed = 50;
  return t;
}

// The disk as a row states it: what JudgePart says of partial files, the
// files there with their sizes, whether contents match their names, and the
// renames asked for.
struct FakeDisk {
  // A partial name not listed here judges as Gone, so NoDisk means nothing is resumable.
  std::map<std::string, PartOnDisk> parts;    // by partial name
  // A path present here also counts as existing, and its size is what fileSize reports.
  std::map<std::string, std::int64_t> sizes;  // by path: the files there
  bool contentMatches = true;
  // When false, finish still records the attempt but returns no name, like a rename that failed.
  bool renames = true;
  std::vector<std::string> renamed;  // "part -> file (replace)"

  // The lambdas capture this and read the maps on each call. So the FakeDisk must outlive the
  // returned Disk, and changes made after View() are seen.
  life::Disk View() {
    life::Disk disk;
    // The folder argument is ignored; the fake knows partial files by name only.
    disk.judgePart = [this](const std::string&, const std::string& part) {
      const auto it = parts.find(part);
      return it == parts.end() ? PartOnDisk::Gone : it->second;
    };
    disk.fileSize = [this](const std::string& path) -> std::optional<std::int64_t> {
      const auto it = sizes.find(path);
      if (it == sizes.end()) return std::nullopt;
      return it->second;
    };
    disk.exists = [this](const std::string& path) { return sizes.count(path) > 0; };
    disk.contentMatchesName = [this](const std::string&, const std::string&) { return contentMatches; };
    // The folder and the set of taken names are ignored. On success the file takes exactly the
    // name asked for.
    disk.finish = [this](const std::string&, const std::string& part, const std::string& file, bool replace,
                         const std::set<std::string>&) -> std::optional<std::string> {
      renamed.push_back(part + " -> " + file + (replace ? " (replace)" : ""));
      if (!renames) return std::nullopt;
      return file;
    };
    return disk;
  }
};

// Defaults match Row(): a total of 1000 with 400 done. So an Active answer with no figures given
// changes only the speed.
Aria2TaskStatus Status(Aria2Status status, std::optional<std::int64_t> done = 400, std::int64_t speed = 0,
                       int errorCode = 0, std::string message = {}) {
  Aria2TaskStatus s;
  s.status = status;
  s.totalLength = 1000;
  s.completedLength = done;
  s.downloadSpeed = speed;
  s.errorCode = errorCode;
  s.errorMessage = std::move(message);
  return s;
}

// aria2's report on a download before the server's first answer: nothing
// done of an unknown size.
Aria2TaskStatus Unanswered(Aria2Status status, int errorCode = 0, std::string message = {}) {
  // Total, done and speed are all zero, which the poll cases treat as a report from before the
  // server's answer.
  Aria2TaskStatus s = Status(status, 0, 0, errorCode, std::move(message));
  s.totalLength = 0;
  return s;
}

// An aria2 failure with 400 done and no speed, the same progress the default Row already has.
Aria2TaskStatus Failure(int errorCode, const std::string& message) {
  return Status(Aria2Status::Error, 400, 0, errorCode, message);
}

// `before` edits Row() into the starting row, and `after` edits a copy of that into the expected
// one. `calls` and `told` default to nothing; `askServer` says whether exactly one server question
// is expected.
struct PollCase {
  const char* what;
  std::function<void(TrackedTask&)> before;
  std::optional<Aria2TaskStatus> answer;  // nothing: aria2 no longer knows the download
  std::function<void(FakeDisk&)> disk;
  std::function<void(TrackedTask&)> after;
  std::vector<std::string> calls = {};
  std::vector<std::string> told = {};
  bool askServer = false;
};

// Keep leaves a row as it is. NoDisk leaves the disk empty, so every partial file is Gone and no
// path exists.
void Keep(TrackedTask&) {}
void NoDisk(FakeDisk&) {}

// What a first dropped connection leaves: a wait before the second try.
void TriedAgainAfterAWait(TrackedTask& t) {
  t.state = TaskState::Retrying;
  t.speed = 0;
  t.errorCode = 1;
  t.errorMessage = "Failed to establish connection";
  t.tries = 1;
  // The first wait is 5000 ms, and the failing span starts at this poll.
  t.retryAtMs = kNow + 5000;
  t.failingSinceMs = kNow;
}

// Each table row gives the answer aria2 sends about Row(), what the disk holds, and what Poll must
// leave behind. A failure is judged by its code and message: some wait and try again, some fail at
// once, and a full disk pauses.
TEST(DownloadLifePoll, AnAnswerChangesTheRowAsItSays) {
  const PollCase cases[] = {
      {"figures", Keep, Status(Aria2Status::Active, 600, 70), NoDisk,
       [](TrackedTask& t) {
         t.doneBytes = 600;
         t.speed = 70;
       }},
      {"figures out of range are unknown", Keep, Status(Aria2Status::Active, std::nullopt, 70), NoDisk,
       [](TrackedTask& t) {
         // An unknown completed length becomes -1 in doneBytes, while the reported speed is still
         // taken.
         t.doneBytes = -1;
         t.speed = 70;
       }},
      {"an answer ends the silence", [](TrackedTask& t) { t.managerSilent = true; },
       Status(Aria2Status::Active, 400, 50), NoDisk, [](TrackedTask& t) { t.managerSilent = false; }},
      {"a resumed try before the server's answer keeps the share on disk", Keep, Unanswered(Aria2Status::Active),
       NoDisk, [](TrackedTask& t) { t.speed = 0; }},
      {"a try failed before the server's answer keeps it too", Keep,
       Unanswered(Aria2Status::Error, 1, "Failed to establish connection"), NoDisk, TriedAgainAfterAWait},
      {"a new download before the server's answer has no share yet",
       [](TrackedTask& t) {
         // A new row holds -1 for unknown, and the unanswered report's zero total and done replace
         // it. A resumed row, as in the case above, keeps its 400 of 1000 instead.
         t.totalBytes = -1;
         t.doneBytes = -1;
       },
       Unanswered(Aria2Status::Active), NoDisk,
       [](TrackedTask& t) {
         t.totalBytes = 0;
         t.doneBytes = 0;
         t.speed = 0;
       }},
      {"paused in aria2 shows no speed", Keep, Status(Aria2Status::Paused, 400, 50), NoDisk,
       [](TrackedTask& t) {
         t.state = TaskState::Paused;
         t.speed = 0;
       }},
      {"complete", Keep, Status(Aria2Status::Complete, 1000), NoDisk,
       [](TrackedTask& t) {
         t.state = TaskState::Complete;
         t.doneBytes = 1000;
         t.speed = 0;
       }},
      {"removed behind Kestrune's back", Keep, Status(Aria2Status::Removed), NoDisk,
       [](TrackedTask& t) {
         // A Removed status that the tracker did not ask for leaves the row Missing.
         t.state = TaskState::Missing;
         t.speed = 0;
       }},
      {"a dropped connection is tried again after a wait", Keep, Failure(1, "Failed to establish connection"), NoDisk,
       TriedAgainAfterAWait},
      {"a throttled download halves its connections",
       [](TrackedTask& t) {
         // The second failure of a run that began a second ago.
         t.tries = 1;
         t.failingSinceMs = kNow - 1000;
       },
       Failure(22, "The response status is not successful. status=429"), NoDisk,
       [](TrackedTask& t) {
         t.state = TaskState::Retrying;
         t.speed = 0;
         t.errorCode = 22;
         t.errorMessage = "The response status is not successful. status=429";
         // The second try waits 15000 ms, against 5000 for the first. failingSinceMs stays at the
         // start of the run.
         t.tries = 2;
         t.retryAtMs = kNow + 15000;
         t.connections = 8;
       }},
      {"an expired address with a list page looks for a new one now",
       [](TrackedTask& t) { t.listPage = "http://example.test/list"; },
       Failure(22, "The response status is not successful. status=403"), NoDisk,
       [](TrackedTask& t) {
         // tries and failingSinceMs are untouched and retryAtMs is now, so the next due try looks
         // for a new address at once instead of waiting.
         t.state = TaskState::Retrying;
         t.speed = 0;
         t.errorCode = 22;
         t.errorMessage = "The response status is not successful. status=403";
         t.linkExpired = true;
         t.retryAtMs = kNow;
       }},
      {"an expired address without a list page fails",
       Keep,
       Failure(22, "The response status is not successful. status=403"),
       NoDisk,
       [](TrackedTask& t) {
         // Without a list page there is nowhere to find another address, so the row fails and the
         // user is told.
         t.state = TaskState::Error;
         t.speed = 0;
         t.errorCode = 22;
         t.errorMessage = "The response status is not successful. status=403";
       },
       {},
       {"r1 Error"}},
      {"a failure that will not pass fails",
       Keep,
       Failure(3, "Resource not found"),
       NoDisk,
       [](TrackedTask& t) {
         t.state = TaskState::Error;
         t.speed = 0;
         t.errorCode = 3;
         t.errorMessage = "Resource not found";
       },
       {},
       {"r1 Error"}},
      {"failing for a day, the user is left with it",
       [](TrackedTask& t) {
         // Nine tries and a failure run as long as kDay. Even a failure of a kind that is
         // otherwise tried again now ends in Error.
         t.tries = 9;
         t.failingSinceMs = kNow - kDay;
       },
       Failure(1, "Connection reset"),
       NoDisk,
       [](TrackedTask& t) {
         t.state = TaskState::Error;
         t.speed = 0;
         t.errorCode = 1;
         t.errorMessage = "Connection reset";
       },
       {},
       {"r1 Error"}},
      {"a full disk pauses, keeping what was fetched", Keep, Failure(9, "There is not enough space"), NoDisk,
       [](TrackedTask& t) {
         // A full disk pauses rather than fails. doneBytes is kept, and diskFull records why.
         t.state = TaskState::Paused;
         t.diskFull = true;
         t.speed = 0;
         t.errorCode = 9;
         t.errorMessage = "There is not enough space";
       }},
      {"a status aria2 did not name is asked of the server, shown waiting",
       Keep,
       Failure(22, "No URI available."),
       NoDisk,
       [](TrackedTask& t) {
         // Shown as waiting with the usual 5000 ms, but tries stays 0 and the server is asked for
         // its status. ServerAnswered then decides from that answer.
         t.state = TaskState::Retrying;
         t.speed = 0;
         t.errorCode = 22;
         t.errorMessage = "No URI available.";
         t.retryAtMs = kNow + 5000;
       },
       {},
       {},
       true},
      // aria2 forgot the download: the partial file decides.
      {"resumable: handed over again under the same gid",
       Keep,
       std::nullopt,
       [](FakeDisk& d) { d.parts["pkg_7a1b2c3d4e.zip.part"] = PartOnDisk::Resumable; },
       Keep,
       {"addUri gr1 pkg_7a1b2c3d4e.zip.part"}},
      {"resumable but not the row's own file: lost", [](TrackedTask& t) { t.ownsPart = false; }, std::nullopt,
       [](FakeDisk& d) { d.parts["pkg_7a1b2c3d4e.zip.part"] = PartOnDisk::Resumable; },
       [](TrackedTask& t) {
         // A resumable file the row does not own is not taken up, so the row is Missing and
         // nothing is handed over.
         t.state = TaskState::Missing;
         t.speed = 0;
       }},
      {"whole: complete at the size on disk", Keep, std::nullopt,
       [](FakeDisk& d) {
         // A whole partial file completes the row at its size on disk, 1200, even above the 1000
         // the server gave.
         d.parts["pkg_7a1b2c3d4e.zip.part"] = PartOnDisk::Whole;
         d.sizes["/dl/pkg_7a1b2c3d4e.zip.part"] = 1200;
       },
       [](TrackedTask& t) {
         t.state = TaskState::Complete;
         t.totalBytes = t.doneBytes = 1200;
         t.speed = 0;
       }},
      {"gone: lost", Keep, std::nullopt, NoDisk,
       [](TrackedTask& t) {
         t.state = TaskState::Missing;
         t.speed = 0;
       }},
      {"an older row's file under its own name without a control file: complete",
       [](TrackedTask& t) {
         // A row without a partial name is looked for under "/dl/" plus its final file name.
         t.partName.clear();
         t.ownsPart = false;
       },
       std::nullopt, [](FakeDisk& d) { d.sizes["/dl/pkg_7a1b2c3d4e.zip"] = 1000; },
       [](TrackedTask& t) {
         // Complete with its old doneBytes of 400 kept; only the state and speed change.
         t.state = TaskState::Complete;
         t.speed = 0;
       }},
      {"an older row's file with its control file beside it: lost",
       [](TrackedTask& t) {
         t.partName.clear();
         t.ownsPart = false;
       },
       std::nullopt,
       [](FakeDisk& d) {
         // A .aria2 control file beside the final name counts against it, so the same file now
         // leaves the row Missing.
         d.sizes["/dl/pkg_7a1b2c3d4e.zip"] = 1000;
         d.sizes["/dl/pkg_7a1b2c3d4e.zip.aria2"] = 10;
       },
       [](TrackedTask& t) {
         t.state = TaskState::Missing;
         t.speed = 0;
       }},
  };
  // Each case polls one row with a fresh memory and disk. It checks every field, the calls, the
  // told lines and the server questions, and that polling alone never starts a hash check.
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.what);
    TrackedTask before = Row();
    c.before(before);
    FakeDisk disk;
    c.disk(disk);
    std::vector<TrackedTask> tasks = {before};
    life::Memory memory;
    // Each Polled entry names the row by id and by the gid the answer is about.
    const life::Effects effects = life::Poll(tasks, memory, {{before.id, before.gid, c.answer}}, kNow, disk.View());
    TrackedTask expected = before;
    c.after(expected);
    EXPECT_EQ(Fields(tasks[0]), Fields(expected));
    EXPECT_EQ(Calls(effects), c.calls);
    EXPECT_EQ(Told(effects), c.told);
    EXPECT_EQ(effects.askServer.size(), c.askServer ? 1u : 0u);
    EXPECT_TRUE(effects.checks.empty());
  }
}

// r1's answer is about a gid the row no longer has, r2 is Cancelled, and r3 has no row at all.
// None of them may change a row, mark the list dirty, call aria2 or tell the user.
TEST(DownloadLifePoll, AnAnswerAboutAnotherLifeOfTheRowOrAFinishedRowIsIgnored) {
  std::vector<TrackedTask> tasks = {Row("r1"), Row("r2")};
  tasks[1].state = TaskState::Cancelled;
  const std::vector<TrackedTask> before = tasks;
  life::Memory memory;
  FakeDisk disk;
  const life::Effects effects = life::Poll(tasks, memory,
                                           {{"r1", "an-older-gid", Failure(3, "Resource not found")},
                                            {"r2", "gr2", Status(Aria2Status::Active)},
                                            {"r3", "gr3", std::nullopt}},
                                           kNow, disk.View());
  EXPECT_EQ(Fields(tasks[0]), Fields(before[0]));
  EXPECT_EQ(Fields(tasks[1]), Fields(before[1]));
  EXPECT_FALSE(effects.dirty);
  EXPECT_TRUE(Calls(effects).empty());
  EXPECT_TRUE(Told(effects).empty());
}

TEST(DownloadLifePoll, WhatIsPolledAndWhatASilentAria2Leaves) {
  std::vector<TrackedTask> tasks = {Row("active"), Row("full"), Row("done"), Row("waiting")};
  tasks[1].state = TaskState::Paused;
  tasks[1].diskFull = true;
  tasks[2].state = TaskState::Complete;
  tasks[2].speed = 0;
  tasks[3].state = TaskState::Retrying;
  tasks[3].speed = 0;
  std::vector<std::string> polled;
  // Only the Active row is polled. The row paused on a full disk, the Complete row and the
  // Retrying row are not.
  for (const life::Polled& p : life::DueForPoll(tasks)) polled.push_back(p.id + " " + p.gid);
  EXPECT_EQ(polled, (std::vector<std::string>{"active gactive"}));

  // A silent aria2 marks the Active row and the row paused on a full disk, and zeroes the active
  // row's speed. Complete and Retrying rows are left as they were.
  life::Silent(tasks);
  EXPECT_TRUE(tasks[0].managerSilent);
  EXPECT_EQ(tasks[0].speed, 0);
  EXPECT_TRUE(tasks[1].managerSilent);
  EXPECT_FALSE(tasks[2].managerSilent);
  EXPECT_FALSE(tasks[3].managerSilent);
}

// A try of the tracker's own counts as getting somewhere only once it has
// more bytes than at its first report: the bytes it resumed from are not
// progress.
TEST(DownloadLifePoll, ATryThatGetsSomewhereEndsTheCountAndTheOtherWaits) {
  std::vector<TrackedTask> tasks = {Row("trying"), Row("waiting"), Row("due")};
  tasks[0].tries = 2;
  tasks[0].failingSinceMs = kNow - 60'000;
  tasks[1].state = TaskState::Retrying;
  tasks[1].tries = 1;
  tasks[1].retryAtMs = kNow + 40'000;
  tasks[2].state = TaskState::Retrying;
  tasks[2].retryAtMs = kNow - 10;
  life::Memory memory;
  FakeDisk disk;
  // The first report of this try, 400 done, equals what the row already had. So it only sets the
  // baseline in memory, and tries stays 2.
  const std::vector<life::Polled> first = {{"trying", "gtrying", Status(Aria2Status::Active, 400, 10)}};
  life::Poll(tasks, memory, first, kNow, disk.View());
  EXPECT_EQ(tasks[0].tries, 2);
  // The other row's wait is untouched while no progress has been seen.
  EXPECT_EQ(tasks[1].retryAtMs, kNow + 40'000);

  const std::vector<life::Polled> same = {{"trying", "gtrying", Status(Aria2Status::Active, 400, 10)}};
  life::Poll(tasks, memory, same, kNow + 1000, disk.View());
  EXPECT_EQ(tasks[0].tries, 2);

  // 401 is one byte past the baseline, so this counts as progress.
  const std::vector<life::Polled> more = {{"trying", "gtrying", Status(Aria2Status::Active, 401, 10)}};
  const life::Effects effects = life::Poll(tasks, memory, more, kNow + 2000, disk.View());
  EXPECT_EQ(tasks[0].tries, 0);
  EXPECT_EQ(tasks[0].failingSinceMs, 0);
  // Progress pulls the waiting row's retry forward to the time of this poll, keeping its count of
  // 1.
  EXPECT_EQ(tasks[1].retryAtMs, kNow + 2000);
  EXPECT_EQ(tasks[1].tries, 1);
  // A row whose retry time has already passed is not moved.
  EXPECT_EQ(tasks[2].retryAtMs, kNow - 10);
  EXPECT_TRUE(effects.dirty);
  // The baseline goes once progress is seen, so a later try sets a new one.
  EXPECT_TRUE(memory.triedFrom.empty());

  // Complete is as good as more bytes, first report or not.
  tasks[0].tries = 1;
  // No baseline is in memory now, yet a Complete report still resets tries.
  life::Poll(tasks, memory, {{"trying", "gtrying", Status(Aria2Status::Complete, 1000)}}, kNow + 3000, disk.View());
  EXPECT_EQ(tasks[0].tries, 0);
}

// Until the server's first answer, aria2 reports a resumed try with nothing
// done; the bytes on disk it then takes up again are not progress, or every
// dropped try would start the count of tries and the time to give up anew.
TEST(DownloadLifePoll, TheBytesOnDiskTakenUpAgainAreNotProgress) {
  std::vector<TrackedTask> tasks = {Row("trying")};
  tasks[0].tries = 2;
  tasks[0].failingSinceMs = kNow - 60'000;
  tasks[0].doneBytes = 400;
  life::Memory memory;
  FakeDisk disk;
  // Done 0 is the unanswered report, and 400 is the bytes on disk taken up again. Neither may
  // reset tries or failingSinceMs.
  for (const std::int64_t done : {0, 400}) {
    life::Poll(tasks, memory, {{"trying", "gtrying", Status(Aria2Status::Active, done, 10)}}, kNow, disk.View());
    EXPECT_EQ(tasks[0].tries, 2) << done;
    EXPECT_EQ(tasks[0].failingSinceMs, kNow - 60'000) << done;
  }
  // Only a byte past the 400 the row held counts as progress.
  life::Poll(tasks, memory, {{"trying", "gtrying", Status(Aria2Status::Active, 401, 10)}}, kNow, disk.View());
  EXPECT_EQ(tasks[0].tries, 0);
}

TEST(DownloadLifePoll, TheServersOwnAnswerIsJudgedAsIfAria2HadNamedIt) {
  struct Case {
    const char* what;
    int status;
    std::function<void(TrackedTask&)> before;
    std::function<void(TrackedTask&)> after;
    std::vector<std::string> told;
  };
  // What the poll left: shown as waiting while the server is asked.
  const auto asked = [] {
    TrackedTask t = Row();
    t.state = TaskState::Retrying;
    t.speed = 0;
    t.errorCode = 22;
    t.errorMessage = "No URI available.";
    t.retryAtMs = kNow + 5000;
    return t;
  };
  const Case cases[] = {
      {"no answer: failed",
       0,
       Keep,
       [](TrackedTask& t) {
         // Status 0 means the server gave no answer: the row fails and retryAtMs is cleared.
         t.state = TaskState::Error;
         t.retryAtMs = 0;
       },
       {"r1 Error"}},
      {"a status that may pass: tried again",
       503,
       Keep,
       [](TrackedTask& t) {
         // 503 is judged as a failure that may pass. The status is appended to the message, and
         // the row takes first-failure values: a 5000 ms wait, a failing span from now and 8
         // connections.
         t.errorMessage += " status=503";
         t.connections = 8;
         t.tries = 1;
         t.failingSinceMs = kNow;
         t.retryAtMs = kNow + 5000;
       },
       {}},
      {"a lasting status: failed",
       404,
       Keep,
       [](TrackedTask& t) {
         // 404 is lasting, so the row fails with the status appended to its message.
         t.state = TaskState::Error;
         t.errorMessage += " status=404";
         t.retryAtMs = 0;
       },
       {"r1 Error"}},
      {"the row moved on meanwhile: left alone", 404, [](TrackedTask& t) { t.retryAtMs = kNow + 1; }, Keep, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `question` stays the row as it was when asked, while tasks[0] may differ. In the moved-on
    // case its retryAtMs is kNow + 1, so the answer no longer fits the row and nothing changes.
    const TrackedTask question = asked();
    std::vector<TrackedTask> tasks = {question};
    c.before(tasks[0]);
    TrackedTask expected = tasks[0];
    c.after(expected);
    const life::Effects effects = life::ServerAnswered(tasks, question, c.status, kNow);
    EXPECT_EQ(Fields(tasks[0]), Fields(expected));
    EXPECT_EQ(Told(effects), c.told);
  }
}

// --- checks -------------------------------------------------------------------

TEST(DownloadLifeChecks, ACompleteDownloadIsCheckedOrTakesItsNameOrFails) {
  struct Case {
    const char* what;
    std::function<void(TrackedTask&)> before;
    std::function<void(FakeDisk&)> disk;
    std::function<void(TrackedTask&)> after;
    std::vector<std::string> renamed;
    bool hashed;
    std::vector<std::string> told;
  };
  const std::string part = "/dl/pkg_" + kToken + ".zip.part";
  // The partial file at exactly the 1000 bytes the server gave.
  const auto whole = [part](FakeDisk& d) { d.sizes[part] = 1000; };
  // What taking the final name does to a row: no partial name, nothing owned, and no longer
  // replacing.
  const auto named = [](TrackedTask& t) {
    t.partName.clear();
    t.ownsPart = false;
    t.replacing = false;
  };
  const Case cases[] = {
      {"a token: hashed", Keep, whole, [](TrackedTask& t) { t.check = CheckState::Checking; }, {}, true, {}},
      {"no token: takes its name unchecked",
       [](TrackedTask& t) {
         // A name with no token leaves nothing to hash against. The file is renamed, left
         // Unchecked, and the user is told.
         t.fileName = "pkg.zip";
         t.partName = "pkg.zip.part";
       },
       [](FakeDisk& d) { d.sizes["/dl/pkg.zip.part"] = 1000; },
       [named](TrackedTask& t) {
         t.check = CheckState::Unchecked;
         named(t);
       },
       {"pkg.zip.part -> pkg.zip"},
       false,
       {"r1 Complete"}},
      {"a numbered copy's token is the package's own",
       [](TrackedTask& t) {
         // The token still stands in a numbered copy's name, so the copy is hashed against it.
         t.fileName = "pkg_" + kToken + " (2).zip";
         t.partName = t.fileName + ".part";
       },
       [](FakeDisk& d) { d.sizes["/dl/pkg_" + kToken + " (2).zip.part"] = 1000; },
       [](TrackedTask& t) { t.check = CheckState::Checking; },
       {},
       true,
       {}},
      {"not the archive its name says: fails, kept under its partial name",
       Keep,
       [whole](FakeDisk& d) {
         // Bytes that do not begin the way the name's archive type does fail the check. The
         // partial name is kept and notPackage is set.
         whole(d);
         d.contentMatches = false;
       },
       [](TrackedTask& t) {
         t.check = CheckState::Failed;
         t.notPackage = true;
       },
       {},
       false,
       {"r1 Complete"}},
      {"cut short of the length the server gave: fails",
       Keep,
       [part](FakeDisk& d) { d.sizes[part] = 999; },
       [](TrackedTask& t) {
         // 999 bytes against the 1000 the server gave: cut short, and failed the same way.
         t.check = CheckState::Failed;
         t.notPackage = true;
       },
       {},
       false,
       {"r1 Complete"}},
      {"a length the server never gave is not held against it",
       [](TrackedTask& t) { t.totalBytes = -1; },
       [part](FakeDisk& d) { d.sizes[part] = 999; },
       [](TrackedTask& t) { t.check = CheckState::Checking; },
       {},
       true,
       {}},
      {"checked already: nothing", [](TrackedTask& t) { t.check = CheckState::Failed; }, whole, Keep, {}, false, {}},
      {"passed, its name not taken when it ended: takes it now, untold",
       [](TrackedTask& t) { t.check = CheckState::Passed; },
       whole,
       named,
       {"pkg_" + kToken + ".zip.part -> pkg_" + kToken + ".zip"},
       false,
       {}},
      {"unchecked, taking its name again over the file it downloads again",
       [](TrackedTask& t) {
         // Unchecked with replacing set: the earlier rename is done again, this time over the
         // existing file.
         t.check = CheckState::Unchecked;
         t.replacing = true;
       },
       whole,
       named,
       {"pkg_" + kToken + ".zip.part -> pkg_" + kToken + ".zip (replace)"},
       false,
       {}},
      {"passed, its name still not to be had: kept, untold",
       [](TrackedTask& t) { t.check = CheckState::Passed; },
       [whole](FakeDisk& d) {
         // Passed, but the rename still fails. The attempt is recorded, the row kept, and nothing
         // told.
         whole(d);
         d.renames = false;
       },
       Keep,
       {"pkg_" + kToken + ".zip.part -> pkg_" + kToken + ".zip"},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackedTask before = Row();
    // Each case starts from a Complete row with all 1000 bytes done.
    before.state = TaskState::Complete;
    before.doneBytes = 1000;
    before.speed = 0;
    c.before(before);
    FakeDisk disk;
    c.disk(disk);
    std::vector<TrackedTask> tasks = {before};
    // As the tracker runs them: names taken again, then the checks due.
    life::NameAgain(tasks, disk.View());
    const life::Effects effects = life::StartDueChecks(tasks, disk.View());
    TrackedTask expected = before;
    c.after(expected);
    EXPECT_EQ(Fields(tasks[0]), Fields(expected));
    EXPECT_EQ(disk.renamed, c.renamed);
    ASSERT_EQ(effects.checks.size(), c.hashed ? 1u : 0u);
    if (c.hashed) {
      // The check names the file by the row's path, the token from its name and the gid of this
      // life, so that Checked can match it later.
      EXPECT_EQ(effects.checks[0].path, before.Path());
      EXPECT_EQ(effects.checks[0].token, kToken);
      EXPECT_EQ(effects.checks[0].gid, before.gid);
    }
    EXPECT_EQ(Told(effects), c.told);
    // Checks never call aria2.
    EXPECT_TRUE(Calls(effects).empty());
  }
}

// Checked takes the digest the hash produced. A matching one passes and the file takes its final
// name; any other digest, or none, fails and the partial name stays.
TEST(DownloadLifeChecks, TheHashDecidesAndOnlyAPassedFileTakesItsName) {
  struct Case {
    const char* what;
    std::optional<std::string> digest;
    std::function<void(TrackedTask&)> before;
    bool renames;
    std::function<void(TrackedTask&)> after;
    std::vector<std::string> renamed;
    std::vector<std::string> told;
  };
  // A digest starting with kToken passes. The failing digest swaps its first ten characters, the
  // token's whole length, so only that prefix differs.
  const std::string digest = kToken + "0123456789abcdef0123";
  const Case cases[] = {
      {"passed: takes its name",
       digest,
       Keep,
       true,
       [](TrackedTask& t) {
         t.check = CheckState::Passed;
         t.partName.clear();
         t.ownsPart = false;
       },
       {"pkg_7a1b2c3d4e.zip.part -> pkg_7a1b2c3d4e.zip"},
       {"r1 Complete"}},
      {"passed, a download again: replaces the old file",
       digest,
       [](TrackedTask& t) { t.replacing = true; },
       true,
       [](TrackedTask& t) {
         // Passing with replacing set renames over the old file and clears replacing.
         t.check = CheckState::Passed;
         t.partName.clear();
         t.ownsPart = false;
         t.replacing = false;
       },
       {"pkg_7a1b2c3d4e.zip.part -> pkg_7a1b2c3d4e.zip (replace)"},
       {"r1 Complete"}},
      {"passed, but the rename failed: kept under its partial name",
       digest,
       Keep,
       false,
       [](TrackedTask& t) { t.check = CheckState::Passed; },
       {"pkg_7a1b2c3d4e.zip.part -> pkg_7a1b2c3d4e.zip"},
       {"r1 Complete"}},
      {"another digest: failed, kept",
       "0000000000" + digest.substr(10),
       Keep,
       true,
       [](TrackedTask& t) { t.check = CheckState::Failed; },
       {},
       {"r1 Complete"}},
      {"could not be read back: failed",
       std::nullopt,
       Keep,
       true,
       [](TrackedTask& t) { t.check = CheckState::Failed; },
       {},
       {"r1 Complete"}},
      {"the row was tried again meanwhile: left alone",
       digest,
       [](TrackedTask& t) { t.gid = "gnew"; },
       true,
       Keep,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackedTask before = Row();
    before.state = TaskState::Complete;
    before.check = CheckState::Checking;
    before.checkPercent = 40;
    // The check is taken from the row before the case's changes. So a gid changed in `before`
    // makes the check about an earlier life, which Checked ignores.
    life::Check check{before.id, before.gid, before.Path(), kToken};
    c.before(before);
    FakeDisk disk;
    disk.renames = c.renames;
    std::vector<TrackedTask> tasks = {before};
    // A digest of nullopt means the file could not be read back, and it fails like a wrong digest.
    const life::Effects effects = life::Checked(tasks, check, c.digest, disk.View());
    TrackedTask expected = before;
    c.after(expected);
    // Whenever the user is told, checkPercent is set to 100; otherwise it stays at 40.
    if (!c.told.empty()) expected.checkPercent = 100;
    EXPECT_EQ(Fields(tasks[0]), Fields(expected));
    EXPECT_EQ(disk.renamed, c.renamed);
    EXPECT_EQ(Told(effects), c.told);
  }
}

// --- actions ------------------------------------------------------------------

TEST(DownloadLifeActions, WhatEachActionAsksOfAria2AndLeavesOfTheRow) {
  struct Case {
    const char* what;
    life::Action action;
    std::function<void(TrackedTask&)> before;
    // For Pause and Resume the flag says whether aria2 accepted. In the remove cases the flag is
    // false, and the text holds a status word such as removed, error or complete, or nothing.
    life::Reply reply;
    std::function<void(TrackedTask&)> after;
    std::vector<std::string> calls;  // the step's request, then what follows aria2's answer
    bool deletePart = false;
    life::Restarting restart = life::Restarting::No;
    bool deletePartial = false;  // the user's choice on removing the row
    std::function<void(FakeDisk&)> disk = NoDisk;
  };
  using A = life::Action;
  using R = life::Restarting;
  // What a Pause that aria2 accepts leaves: Paused with no speed.
  const auto paused = [](TrackedTask& t) {
    t.state = TaskState::Paused;
    t.speed = 0;
  };
  const auto failed = [](TrackedTask& t) {
    t.state = TaskState::Error;
    t.speed = 0;
  };
  // A cancelled row gives up ownership of its partial file. Whether the file is deleted is
  // reported separately as deletePart.
  const auto cancelled = [](TrackedTask& t) {
    t.state = TaskState::Cancelled;
    t.speed = 0;
    t.ownsPart = false;
  };
  // A resumable partial file of 0 bytes.
  const auto emptyPart = [](FakeDisk& d) {
    d.parts["pkg_7a1b2c3d4e.zip.part"] = PartOnDisk::Resumable;
    d.sizes["/dl/pkg_7a1b2c3d4e.zip.part"] = 0;
  };
  // Partial files are deleted only for a row that owns one. That happens on a cancel whose reply
  // says removed or error, on a remove with the user's choice, or on a remove of a 0-byte file
  // even without that choice. An empty reply, or a download that completed meanwhile, keeps
  // everything.
  const Case cases[] = {
      {"pause", A::Pause, Keep, {true, {}}, paused, {"pause gr1", "saveSession"}},
      {"a pause aria2 refused changes nothing", A::Pause, Keep, {false, {}}, Keep, {"pause gr1"}},
      {"a finished row is not paused", A::Pause, [](TrackedTask& t) { t.state = TaskState::Complete; }, {}, Keep, {}},
      {"resume",
       A::Resume,
       paused,
       {true, {}},
       [](TrackedTask& t) { t.state = TaskState::Waiting; },
       {"unpause gr1", "saveSession"}},
      {"resumed after a full disk: handed over again, keeping its tries",
       A::Resume,
       [paused](TrackedTask& t) {
         // Resuming after a full disk does not unpause. The download is removed and restarted
         // Automatic, keeping its tries.
         paused(t);
         t.diskFull = true;
       },
       {false, "error"},
       Keep,
       {"remove gr1"},
       false,
       R::Automatic},
      {"cancel: the row's partial file goes once aria2 let go",
       A::Cancel,
       Keep,
       {false, "removed"},
       cancelled,
       {"remove gr1"},
       true},
      {"cancel of a download paused on a full disk",
       A::Cancel,
       [paused](TrackedTask& t) {
         // A cancel whose reply says error still deletes the owned partial file, as with removed.
         paused(t);
         t.diskFull = true;
       },
       {false, "error"},
       cancelled,
       {"remove gr1"},
       true},
      {"cancel: a file aria2 never let go of stays", A::Cancel, Keep, {false, ""}, cancelled, {"remove gr1"}},
      {"cancel: a file not the row's own stays",
       A::Cancel,
       [](TrackedTask& t) { t.ownsPart = false; },
       {false, "removed"},
       cancelled,
       {"remove gr1"}},
      {"cancel of a download that completed meanwhile: nothing",
       A::Cancel,
       Keep,
       {false, "complete"},
       Keep,
       {"remove gr1"}},
      {"a complete row is not cancelled",
       A::Cancel,
       [](TrackedTask& t) { t.state = TaskState::Complete; },
       {},
       Keep,
       {}},
      {"removed, keeping its partial file", A::Remove, Keep, {false, "removed"}, Keep, {"remove gr1"}},
      {"removed with its partial file", A::Remove, Keep, {false, "removed"}, Keep, {"remove gr1"}, true, R::No, true},
      {"removed: an empty partial file is no one's loss",
       A::Remove,
       Keep,
       {false, "removed"},
       Keep,
       {"remove gr1"},
       true,
       R::No,
       false,
       emptyPart},
      {"retry: a new life in aria2, afresh", A::Retry, failed, {false, "error"}, Keep, {"remove gr1"}, false, R::Users},
      {"retry of a row aria2 never had",
       A::Retry,
       [failed](TrackedTask& t) {
         // With no gid there is nothing to remove, so no request is sent, but there is still a
         // restart the user asked for.
         failed(t);
         t.gid.clear();
       },
       {},
       Keep,
       {},
       false,
       R::Users},
      {"the tracker's own try keeps the count",
       A::Try,
       [](TrackedTask& t) {
         // The tracker's own Try restarts Automatic and keeps its tries, whereas the user's Retry
         // restarts afresh.
         t.state = TaskState::Retrying;
         t.speed = 0;
       },
       {false, "error"},
       Keep,
       {"remove gr1"},
       false,
       R::Automatic},
      {"the tracker's own try of a row the user cancelled meanwhile: nothing",
       A::Try,
       [](TrackedTask& t) { t.state = TaskState::Cancelled; },
       {},
       Keep,
       {}},
      {"a download under way is not retried", A::Retry, Keep, {}, Keep, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackedTask before = Row();
    c.before(before);
    FakeDisk disk;
    c.disk(disk);
    std::vector<TrackedTask> tasks = {before};
    // Asks decides whether the action applies to the row and which single request goes first.
    // Answered then takes aria2's reply and may add requests, such as saveSession after a pause.
    const life::Step step = life::Asks(c.action, before);
    std::vector<std::string> calls;
    life::Effects effects;
    // When the step does not apply, nothing is sent and effects stay default: no calls, no
    // deletion and no restart.
    if (step.applies) {
      if (step.ask) {
        life::Effects asked;
        asked.aria2.push_back(*step.ask);
        calls = Calls(asked);
      }
      effects = life::Answered(tasks, c.action, before, c.reply, c.deletePartial, disk.View());
      for (const std::string& call : Calls(effects)) calls.push_back(call);
    }
    TrackedTask expected = before;
    c.after(expected);
    EXPECT_EQ(Fields(tasks[0]), Fields(expected));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(effects.deletePart, c.deletePart);
    EXPECT_EQ(effects.restart, c.restart);
    // No row here has an expired link, so no action goes looking for a new address.
    EXPECT_FALSE(step.newAddress);
    EXPECT_TRUE(Told(effects).empty());
  }
}

// AddressRead gets what the list page offers: nullopt when the page could not be read, an empty
// list when it no longer offers the file, and otherwise its addresses.
TEST(DownloadLifeActions, AnExpiredAddressIsLookedForOnTheListPage) {
  struct Case {
    const char* what;
    std::optional<std::vector<Text>> offered;
    std::int64_t failingSince;
    std::function<void(TrackedTask&)> after;
    bool ahead;
    std::vector<std::string> told;
  };
  // `old` is the address the row already has, the one that was refused.
  const Text old = "http://example.test/pkg_7a1b2c3d4e.zip";
  const Text other = "http://mirror.test/pkg_7a1b2c3d4e.zip";
  const Case cases[] = {
      {"the page offers another address: tried with it",
       std::vector<Text>{old, other},
       0,
       [other](TrackedTask& t) {
         // Another address replaces the link, linkExpired is cleared, and the row goes ahead with
         // a restart.
         t.link = other;
         t.linkExpired = false;
       },
       true,
       {}},
      {"the page offers the refused address only: failed",
       std::vector<Text>{old},
       0,
       [](TrackedTask& t) {
         // Offering only the refused address leaves no way forward, so the row ends in Error.
         t.state = TaskState::Error;
         t.linkExpired = false;
       },
       false,
       {"r1 Error"}},
      {"the page no longer offers the file: gone",
       std::vector<Text>{},
       0,
       [](TrackedTask& t) {
         t.state = TaskState::Error;
         t.linkExpired = false;
         // linkGone tells this failure apart from the one above.
         t.linkGone = true;
       },
       false,
       {"r1 Error"}},
      {"the page could not be read: waits like any failure that may pass",
       std::nullopt,
       0,
       [](TrackedTask& t) {
         // An unreadable page counts as a try: the first 5000 ms wait, with a failure run starting
         // now.
         t.tries = 1;
         t.failingSinceMs = kNow;
         t.retryAtMs = kNow + 5000;
       },
       false,
       {}},
      {"the page could not be read for a day: failed",
       std::nullopt,
       kNow - kDay,
       [](TrackedTask& t) {
         // A run already as long as kDay ends in Error instead of another wait.
         t.state = TaskState::Error;
         t.linkExpired = false;
       },
       false,
       {"r1 Error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackedTask before = Row();
    before.state = TaskState::Retrying;
    before.speed = 0;
    before.linkExpired = true;
    before.retryAtMs = kNow;
    before.failingSinceMs = c.failingSince;
    before.listPage = "http://example.test/list";
    // Every starting row is due, has an expired link and has a list page, so Asks(Try) seeks a new
    // address.
    EXPECT_TRUE(life::Asks(life::Action::Try, before).newAddress);
    std::vector<TrackedTask> tasks = {before};
    const life::Effects effects = life::AddressRead(tasks, before, c.offered, kNow);
    TrackedTask expected = before;
    c.after(expected);
    EXPECT_EQ(Fields(tasks[0]), Fields(expected));
    // `ahead` means AddressRead asked for some kind of restart.
    EXPECT_EQ(effects.restart != life::Restarting::No, c.ahead);
    EXPECT_EQ(Told(effects), c.told);
  }
}

// `tried` carries a failure run, 4 connections, and every flag that Restarted may clear.
TEST(DownloadLifeActions, ARestartKeepsWhatItsKindOfTryKeeps) {
  TrackedTask tried = Row();
  tried.state = TaskState::Error;
  tried.errorCode = 1;
  tried.errorMessage = "Connection reset";
  tried.tries = 3;
  tried.failingSinceMs = kNow - 1000;
  tried.connections = 4;
  tried.diskFull = true;
  tried.managerSilent = true;
  life::Memory memory;
  // Baselines for two rows; a restart of r1 must drop only its own.
  memory.triedFrom = {{"r1", 100}, {"r2", 7}};

  TrackedTask automatic = tried;
  // An automatic restart (true) gives a new gid and Waiting, and clears the error, speed, diskFull
  // and silence. Byte counts, tries, the failing span and connections are kept.
  life::Restarted(automatic, memory, "gnew", true, std::nullopt);
  TrackedTask expected = tried;
  expected.gid = "gnew";
  expected.state = TaskState::Waiting;
  expected.errorCode = 0;
  expected.errorMessage.clear();
  expected.speed = 0;
  expected.diskFull = false;
  expected.managerSilent = false;
  EXPECT_EQ(Fields(automatic), Fields(expected));
  EXPECT_EQ(memory.triedFrom, (std::map<std::string, std::int64_t>{{"r2", 7}}));

  TrackedTask users = tried;
  life::Restarted(users, memory, "gnew", false, std::nullopt);
  // The user's restart also zeroes the byte counts, tries, failing span and connections.
  expected.totalBytes = expected.doneBytes = 0;
  expected.tries = 0;
  expected.failingSinceMs = 0;
  expected.connections = 0;
  EXPECT_EQ(Fields(users), Fields(expected));

  // A complete file of the row's own stays whole until the new download
  // replaces it, under a partial file claimed new.
  TrackedTask complete = Row();
  complete.state = TaskState::Complete;
  complete.check = CheckState::Passed;
  complete.partName.clear();
  complete.ownsPart = false;
  // Given a newly claimed partial name, the row owns it and will replace its complete file, and
  // its check goes back to Pending.
  life::Restarted(complete, memory, "gnew", false, std::string("pkg_7a1b2c3d4e.zip.part"));
  EXPECT_EQ(complete.partName, "pkg_7a1b2c3d4e.zip.part");
  EXPECT_TRUE(complete.ownsPart);
  EXPECT_TRUE(complete.replacing);
  EXPECT_EQ(complete.check, CheckState::Pending);
  EXPECT_EQ(complete.state, TaskState::Waiting);

  std::vector<TrackedTask> tasks = {complete};
  // A handover failure for a gid the row no longer has changes nothing. For its current gid, the
  // row fails with the given message.
  EXPECT_FALSE(life::HandOverFailed(tasks, "r1", "golder", "refused").dirty);
  EXPECT_EQ(tasks[0].state, TaskState::Waiting);
  EXPECT_TRUE(life::HandOverFailed(tasks, "r1", "gnew", "refused").dirty);
  EXPECT_EQ(tasks[0].state, TaskState::Error);
  EXPECT_EQ(tasks[0].errorMessage, "refused");
}

}  // namespace
}  // namespace kestrune
