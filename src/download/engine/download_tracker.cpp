// SPDX-License-Identifier: MIT
#include "download/engine/download_tracker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "download/engine/aria2_rpc.h"
#include "download/engine/download_files.h"
#include "download/engine/download_life.h"
#include "download/engine/download_state_file.h"
#include "download/engine/file_name.h"
#include "download/engine/package_check.h"
#include "platform/private_files.h"
#include "platform/user_folders.h"
#include "text/codepage.h"
#include "web/fetch.h"
#include "web/transfer_stop.h"
#include "web/url.h"

namespace kestrune {

namespace {

using aria2_json::Number;
using aria2_json::String;
using download_state::Document;
using download_state::RandomHex;
using download_state::WallClockMs;
namespace files = download_files;
namespace life = download_life;

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a Snapshot keeps the list counted as looked at.
constexpr auto kWatchedFor = std::chrono::seconds(3);
// Finding or starting aria2 takes seconds when it is gone; not more often,
// unless a hand-off asks.
constexpr auto kReconnectEvery = std::chrono::seconds(3);
// aria2 lets go of a removed download's files within a moment; past this the
// files are left rather than deleted under it.
constexpr auto kLetGoWithin = std::chrono::seconds(5);
// How often a complete download still under its partial name tries its own.
constexpr auto kNameAgainEvery = std::chrono::seconds(5);
// A list that could not be saved (a full disk, say) is tried again after
// this, not at once and again at once.
constexpr auto kSaveAgainAfter = std::chrono::seconds(5);

// --- the shared core --------------------------------------------------------

struct Action {
  enum class Kind { HandOff, Pause, Resume, Cancel, Retry, Drop, Barrier };
  Kind kind;
  std::string id;
  // Retry: the tracker's own try, made when its wait is over (not the user's).
  bool automatic = false;
  // HandOff: what to hand over, and where the answer goes.
  Text link, pageFileName;
  bool again = false;
  std::int64_t roomNeeded = 0;
  Text listPage;
  std::shared_ptr<std::promise<HandOffResult>> answer;
  // Drop: the row that went, with whether its partial file goes too.
  TrackedTask row;
  bool deletePartial = false;
};

using Check = life::Check;

// Everything the threads share; each of them holds it, so it lives as long as
// the last of them, whenever the tracker object goes.
struct Core {
  TrackerOptions options;
  std::string stateFile;
  std::string downloadFolder;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<TrackedTask> tasks;  // oldest first
  std::deque<Action> actions;
  std::deque<Check> checks;
  // The row whose file the check thread hashes, and the flag that ends that
  // hash: set when the row is removed or the tracker stops, so that a
  // removed file is not read to its end, holding its disk space and the
  // checks after it.
  std::string checkingId;
  std::atomic<bool> checkEnded{false};
  std::mutex loadMutex;  // held while the state file is read
  // Held while the tracker thread writes the state file without `mutex`,
  // so that the list is not let go of (Shutdown) under a write.
  std::mutex saveMutex;
  int threadError = 0;  // why the tracker's threads could not be made last
  bool loaded = false;  // the state file has been read
  bool stopping = false;
  bool dirty = false;     // the list may differ from the state file
  bool readOnly = false;  // another instance holds the list
  bool released = false;  // shut down: the list is left to whoever takes it next
  bool ownManager = true;
  std::string saveError;            // UTF-8; empty: the last save went through
  Clock::time_point saveAgainAt{};  // after a failed save
  Clock::time_point watchedUntil{};
  // Ends the tracker thread's transfers, and the check's reading, at once:
  // the threads are joined when the tracker stops.
  TransferStop stop;

  // The tracker thread's own.
  std::optional<Aria2Endpoint> endpoint;
  bool ours = false;  // the endpoint is an aria2 Kestrune started
  Clock::time_point nextConnect{};
  Clock::time_point lastAnswer{};
  std::string saved;
  int lockFd = -1;
  life::Memory life;

  TrackedTask* Find(const std::string& id) {
    for (TrackedTask& task : tasks)
      if (task.id == id) return &task;
    return nullptr;
  }
  bool Watched() const { return Clock::now() < watchedUntil; }
  std::int64_t NowMs() const { return options.clock ? options.clock() : WallClockMs(); }
  // The names the rows hold in `folder`, but the row `except`.
  std::set<std::string> Taken(const std::string& folder, const std::string& except) const {
    return life::Taken(tasks, folder, except);
  }
};

using CorePtr = std::shared_ptr<Core>;
using Outcomes = std::vector<TrackedTask>;

void Tell(const CorePtr& core, const Outcomes& outcomes) {
  for (const TrackedTask& task : outcomes) {
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      if (core->stopping) return;
    }
    if (core->options.finished) core->options.finished(task);
  }
}

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Under the lock: the list as it is now, to be written, when it differs
// from the state file. Either way it is no longer marked unsaved: a change
// made while it is written marks it again.
std::optional<std::string> Unsaved(Core& core) {
  core.dirty = false;
  std::string document = Document(core.tasks);
  if (document == core.saved) return std::nullopt;
  return document;
}

// Under the lock: what a write of `document` came to. A failure is kept for
// the user, and the list stays to be saved.
bool Saved(Core& core, std::string document, const std::error_code& error) {
  if (error) {
    core.saveError = error.message();
    core.saveAgainAt = Clock::now() + kSaveAgainAfter;
    core.dirty = true;
    return false;
  }
  core.saveError.clear();
  core.saved = std::move(document);
  return true;
}

// Under the lock: the list to be written when a save is due; the write
// itself is the tracker thread's, without the lock, so that the window never
// waits on the disk (SaveUnlocked).
std::optional<std::string> DueSave(Core& core) {
  if (!core.dirty || core.readOnly || core.released || Clock::now() < core.saveAgainAt) return std::nullopt;
  return Unsaved(core);
}

// Without the lock: `document` to the state file. False, with the reason
// kept for the user, when it could not be written; false too once the list
// is let go, as nothing is saved then.
bool SaveUnlocked(Core& core, std::string document) {
  std::lock_guard<std::mutex> saving(core.saveMutex);
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    if (core.released) return false;
  }
  const std::error_code error = WriteAtomically(core.stateFile, document);
  std::lock_guard<std::mutex> lock(core.mutex);
  return Saved(core, std::move(document), error);
}

// Under `lock`: the list as it is now goes to the state file, before the
// step that needs it saved goes on. The lock is let go for the write, so
// that the window never waits on the disk: a row may be changed or dropped
// by the user meanwhile, so the caller finds it again by its id. The tracker
// thread is the only one that saves, so no older list is written after a
// newer one. False, with the reason kept for the user, when it could not be
// written.
bool SaveNow(Core& core, std::unique_lock<std::mutex>& lock) {
  if (core.readOnly || core.released) return false;
  std::optional<std::string> document = Unsaved(core);
  if (!document) return true;
  lock.unlock();
  const bool saved = SaveUnlocked(core, std::move(*document));
  lock.lock();
  return saved;
}

// --- the files of a complete download -----------------------------------------

// Under the lock: what the rules changed of the list, and what the user is
// to be told once the lock is let go.
void Take(Core& core, life::Effects& effects, Outcomes& outcomes) {
  if (effects.dirty) core.dirty = true;
  outcomes.insert(outcomes.end(), std::make_move_iterator(effects.tell.begin()),
                  std::make_move_iterator(effects.tell.end()));
  effects.tell.clear();
}

void RunChecks(CorePtr core) {
  for (;;) {
    Check check;
    {
      std::unique_lock<std::mutex> lock(core->mutex);
      core->wake.wait(lock, [&] { return core->stopping || !core->checks.empty(); });
      if (core->stopping) return;
      check = std::move(core->checks.front());
      core->checks.pop_front();
      const TrackedTask* task = core->Find(check.id);
      if (!task || task->gid != check.gid) continue;
      core->checkingId = check.id;
      core->checkEnded = false;
    }
    const std::optional<std::string> digest = Md5OfFile(
        check.path,
        [&](int percent) {
          std::lock_guard<std::mutex> lock(core->mutex);
          if (TrackedTask* task = core->Find(check.id); task && task->gid == check.gid) task->checkPercent = percent;
        },
        &core->checkEnded);
    Outcomes outcome;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      core->checkingId.clear();
      TrackedTask* task = core->Find(check.id);
      if (core->stopping) return;
      if (!task || task->gid != check.gid || task->check != CheckState::Checking) continue;
      life::Effects checked = life::Checked(core->tasks, check, digest, life::RealDisk());
      Take(*core, checked, outcome);
    }
    core->wake.notify_all();
    Tell(core, outcome);
  }
}

// Under the lock: a complete download whose check is due gets one, on the
// one check thread, one file after the other.
void StartDueChecks(const CorePtr& core, Outcomes& outcomes) {
  // Another instance's downloads are its own to check and to name: a rename
  // here would take the file from under the row of the list's owner.
  if (core->readOnly) return;
  life::Effects due = life::StartDueChecks(core->tasks, life::RealDisk());
  Take(*core, due, outcomes);
  for (Check& check : due.checks) {
    core->checks.push_back(std::move(check));
    core->wake.notify_all();
  }
}

// A download still under its partial name tries its own at the start and
// then every few seconds, as the folder may have become writable; not at
// every poll. When one is left, the time of its next try.
std::optional<Clock::time_point> NameAgainIfDue(Core& core, Clock::time_point& nextNameTry) {
  // Another instance's downloads are its own to name.
  if (core.readOnly) return std::nullopt;
  if (Clock::now() >= nextNameTry) {
    if (life::NameAgain(core.tasks, life::RealDisk())) core.dirty = true;
    nextNameTry = Clock::now() + kNameAgainEvery;
  }
  if (std::none_of(core.tasks.begin(), core.tasks.end(), [](const TrackedTask& t) { return t.AwaitsName(); }))
    return std::nullopt;
  return nextNameTry;
}

// --- talking to aria2 (tracker thread) ---------------------------------------

// aria2's fault for a secret it does not take: another manager now holds the
// port, and the call never reached the download.
bool Unauthorized(const Aria2Answer& answer) {
  return answer.outcome == Aria2Answer::Outcome::Fault && answer.message == "Unauthorized";
}

bool Reached(const Aria2Answer& answer) {
  return answer.outcome == Aria2Answer::Outcome::Result ||
         (answer.outcome == Aria2Answer::Outcome::Fault && !Unauthorized(answer));
}

// A failure of the request as a whole: a manager gone (or replaced by one with
// another secret) is looked for again; a slow one is kept.
void Lost(Core& core, const Aria2Answer& answer) {
  if (answer.outcome != Aria2Answer::Outcome::NoAnswer) core.endpoint.reset();
}

Aria2Answer Call(Core& core, const std::string& method, json params) {
  // aria2 went away in an earlier call of the same step (or the tracker is
  // stopping): the step's later calls find no one to ask.
  if (!core.endpoint) return Aria2Answer{};
  Aria2Answer answer = CallAria2(*core.endpoint, Aria2Call{method, std::move(params)});
  if (Reached(answer)) core.lastAnswer = Clock::now();
  if (!Reached(answer)) Lost(core, answer);
  // Stopping: aria2 counts as gone, so that nothing waits on it any more.
  if (core.stop.Stopped()) core.endpoint.reset();
  return answer;
}

// What aria2 keeps in its session file must follow every change that must
// survive it being killed: a removed download would otherwise come back.
void SaveSession(Core& core) {
  if (core.endpoint) Call(core, "aria2.saveSession", json::array());
}

json AddOptions(const TrackedTask& task) {
  json options = {
      {"gid", task.gid},
      {"dir", task.folder},
      {"out", task.partName},
      // The partial file is the row's own, made new by Kestrune (or aria2's
      // own from an earlier try, resumed through its control file): never
      // a name to rename away from, never a file of anyone else's.
      {"allow-overwrite", "true"},
      {"auto-file-renaming", "false"},
      {"continue", "false"},
      {"pause", "false"},
      // A package is saved as it comes, whatever the server calls it: aria2
      // would otherwise read a metalink or torrent answer and fetch the
      // files it names, under names no row shows, over files in the folder.
      {"follow-metalink", "false"},
      {"follow-torrent", "false"},
  };
  for (const auto& [key, value] : SplitOptions()) options[key] = value;
  // A server that asked for less gets what it asked for.
  if (task.connections > 0) {
    options["split"] = std::to_string(task.connections);
    options["max-connection-per-server"] = std::to_string(task.connections);
  }
  return options;
}

// Hands a row's download to aria2 under its own gid and partial file.
// aria2's answer to taking a download; a failure's message says why.
Aria2Answer Add(Core& core, const TrackedTask& task) {
  Aria2Answer added = Call(core, "aria2.addUri", json::array({json::array({AnsiToUtf8(task.link)}), AddOptions(task)}));
  if (added.ok())
    SaveSession(core);
  else if (added.message.empty())
    added.message = "aria2 did not answer";
  return added;
}

// aria2 answering with a refusal is not aria2 failing to start: asking it
// again, or another way, gets the same answer.
HandOffResult::Outcome NotAdded(const Aria2Answer& added) {
  return added.outcome == Aria2Answer::Outcome::Fault ? HandOffResult::Outcome::Refused
                                                      : HandOffResult::Outcome::WouldNotStart;
}

// aria2 has let go of a removed download once it reports it stopped, or no
// longer knows it. The status it ended in; empty when it did not let go.
std::string AwaitLetGo(Core& core, const std::string& gid) {
  const auto end = Clock::now() + kLetGoWithin;
  while (Clock::now() < end) {
    const Aria2Answer answer = Call(core, "aria2.tellStatus", json::array({gid, json::array({"status"})}));
    if (!core.endpoint) return {};
    if (answer.outcome == Aria2Answer::Outcome::Fault) return "unknown";
    const std::string status = String(answer.result, "status");
    if (status == "removed" || status == "error" || status == "complete") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Takes a download out of aria2's memory and out of its session. The status
// it ended in (see AwaitLetGo).
std::string RemoveFromManager(Core& core, const std::string& gid) {
  Call(core, "aria2.forceRemove", json::array({gid}));
  if (!core.endpoint) return {};
  const std::string ended = AwaitLetGo(core, gid);
  if (ended != "complete") Call(core, "aria2.removeDownloadResult", json::array({gid}));
  SaveSession(core);
  return ended;
}

// Everything an aria2 of Kestrune's own holds that no row shows goes before
// it writes a byte (it reloads its session paused); the rows' downloads that
// were running go on.
void Reconcile(const CorePtr& core) {
  std::set<std::string> known, running;
  // The folder and partial file each row's download writes to.
  std::map<std::string, std::pair<std::string, std::string>> own;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    for (const TrackedTask& task : core->tasks) {
      if (!task.Unfinished() && task.state != TaskState::Error && task.state != TaskState::Retrying) continue;
      known.insert(task.gid);
      if (task.Unfinished() && task.state != TaskState::Paused) running.insert(task.gid);
      if (task.ownsPart && !task.partName.empty()) own[task.gid] = {NormalFolder(task.folder), task.partName};
    }
  }
  // A row's download that the session holds under another folder or file
  // (the session edited, or written by another program) would write where
  // no row says: it goes, and the next poll hands the row's own over again
  // from its partial file.
  auto elsewhere = [&](const std::string& gid) {
    const auto row = own.find(gid);
    if (row == own.end()) return false;
    const Aria2Answer options = Call(*core, "aria2.getOption", json::array({gid}));
    if (!options.ok()) return false;
    return NormalFolder(String(options.result, "dir")) != row->second.first ||
           String(options.result, "out") != row->second.second;
  };
  const json keys = json::array({"gid", "status"});
  std::vector<std::pair<std::string, std::string>> held;  // gid, status
  for (const auto& [method, params] : {std::pair<const char*, json>{"aria2.tellActive", json::array({keys})},
                                       {"aria2.tellWaiting", json::array({0, 1000, keys})},
                                       {"aria2.tellStopped", json::array({0, 1000, keys})}}) {
    const Aria2Answer answer = Call(*core, method, params);
    if (!core->endpoint) return;
    if (!answer.ok() || !answer.result.is_array()) continue;
    for (const json& task : answer.result) held.emplace_back(String(task, "gid"), String(task, "status"));
  }
  bool removed = false;
  for (const auto& [gid, status] : held) {
    if (gid.empty()) continue;
    const bool unfinished = status == "active" || status == "waiting" || status == "paused";
    if (!known.count(gid) || (unfinished && elsewhere(gid))) {
      if (unfinished) Call(*core, "aria2.forceRemove", json::array({gid}));
      Call(*core, "aria2.removeDownloadResult", json::array({gid}));
      removed = true;
    } else if (running.count(gid) && status == "paused") {
      Call(*core, "aria2.unpause", json::array({gid}));
    }
  }
  if (removed) SaveSession(*core);
}

bool Connect(const CorePtr& core, bool now, HandOffResult* failure = nullptr) {
  if (core->endpoint) return true;
  const Clock::time_point at = Clock::now();
  if (!now && at < core->nextConnect) return false;
  core->nextConnect = at + kReconnectEvery;
  // Finds the manager, or starts it again: one we start reloads its session.
  DownloadAgentResult found = FindDownloadAgent(core->options.manager, &core->stop);
  if (!found.agent) {
    if (failure) {
      failure->outcome = found.outcome == DownloadAgentResult::Outcome::NotInstalled
                             ? HandOffResult::Outcome::NotInstalled
                             : HandOffResult::Outcome::WouldNotStart;
      failure->cause = found.cause;
    }
    return false;
  }
  core->endpoint =
      Aria2Endpoint{found.agent->port(), found.agent->secret(), core->options.manager.answerTimeoutMs, &core->stop};
  core->ours = found.own;
  core->lastAnswer = Clock::now();
  bool readOnly = false;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->ownManager = core->ours;
    readOnly = core->readOnly;
  }
  // Another instance's list may have grown since it was read here: what
  // aria2 holds is the owner's to judge.
  if (core->ours && !readOnly) Reconcile(core);
  return core->endpoint.has_value();
}

// What the server answers for `link` now, asked for its first byte: aria2
// names the status only for a download's first failure. 0 when no answer.
int StatusOf(const Text& link, TransferStop* stop) {
  Text cookies;  // the program's cookie store stays out of it
  Text headers = "Range: bytes=0-0\r\n";
  Text answer;
  FetchLimits limits;
  limits.connectTimeoutMs = 10000;
  limits.stallTimeoutMs = 10000;
  limits.wholeFetchTimeoutMs = 20000;
  limits.maxBodyBytes = std::size_t{64} * 1024;
  limits.stop = stop;
  FetchPage(link, 0, {}, &cookies, nullptr, &headers, nullptr, false, nullptr, nullptr, &answer, limits);
  // "HTTP/1.1 403 Forbidden"
  const std::size_t space = answer.find(' ');
  if (answer.rfind("HTTP/", 0) != 0 || space == Text::npos || answer.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

void Poll(const CorePtr& core) {
  std::vector<life::Polled> polled;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    polled = life::DueForPoll(core->tasks);
  }
  if (polled.empty()) return;
  // Not a static: a tracker thread may still poll while the program's
  // statics are destroyed at exit.
  const json keys = {"gid", "status", "totalLength", "completedLength", "downloadSpeed", "errorCode", "errorMessage"};
  std::vector<Aria2Call> calls;
  for (const life::Polled& p : polled) calls.push_back({"aria2.tellStatus", json::array({p.gid, keys})});
  Aria2Answer whole;
  std::vector<Aria2Answer> answers = MulticallAria2(*core->endpoint, calls, whole);
  if (!whole.ok()) {
    Lost(*core, whole);
    // Old figures are not shown as if they were news.
    if (Clock::now() - core->lastAnswer >= std::chrono::milliseconds(core->options.silentAfterMs)) {
      std::lock_guard<std::mutex> lock(core->mutex);
      life::Silent(core->tasks);
    }
    return;
  }
  core->lastAnswer = Clock::now();
  // Read into plain values here; a download aria2 refuses to tell of is one
  // it no longer knows.
  for (std::size_t i = 0; i < polled.size(); ++i)
    if (answers[i].ok()) polled[i].status = TaskStatusFrom(answers[i].result);

  Outcomes outcomes;
  life::Effects polledEffects;
  bool readOnly = false;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    readOnly = core->readOnly;
    polledEffects = life::Poll(core->tasks, core->life, polled, core->NowMs(), life::RealDisk());
    Take(*core, polledEffects, outcomes);
    StartDueChecks(core, outcomes);
  }
  // Asked of the server itself, outside the lock, then judged as if aria2
  // had named it.
  for (const TrackedTask& task : polledEffects.askServer) {
    const int status = StatusOf(task.link, &core->stop);
    std::lock_guard<std::mutex> lock(core->mutex);
    life::Effects answered = life::ServerAnswered(core->tasks, task, status, core->NowMs());
    Take(*core, answered, outcomes);
  }
  // Handed over again under the same gid and name: aria2 resumes from the
  // control file beside the partial file. Not by another instance's list: a
  // download it still shows may be one the owner of the list has removed,
  // its partial file left to the user.
  for (const life::Request& request : polledEffects.aria2)
    if (request.kind == life::Request::Kind::HandOver && !readOnly) Add(*core, request.task);
  Tell(core, outcomes);
}

// --- the actions (tracker thread) ---------------------------------------------

// A row's download to aria2 again, under a new gid: the row is saved first, so
// that a kill at any moment leaves one row that knows its download. A
// partial file of the row's own is used again (resumed from its control
// file), otherwise one is claimed new.
HandOffResult Restart(const CorePtr& core, const std::string& id, bool automatic = false) {
  HandOffResult result;
  TrackedTask task;
  {
    std::unique_lock<std::mutex> lock(core->mutex);
    TrackedTask* row = core->Find(id);
    if (!row) return result;
    bool keepPart = row->ownsPart && files::JudgePart(row->folder, row->partName) != files::PartOnDisk::Gone;
    // A control file aria2 cannot read would fail every try: the download
    // starts again from nothing, over the row's own partial file.
    if (keepPart && files::ControlFileDamaged(row->folder, row->partName))
      files::StartPartAfresh(row->folder, row->partName);
    std::optional<std::string> part;
    if (!keepPart) {
      int error = 0;
      part = files::ClaimPart(row->folder, row->fileName, core->Taken(row->folder, row->id), &error);
      if (!part) {
        result.outcome = HandOffResult::Outcome::NotSaved;
        result.cause = ErrnoText(error);
        return result;
      }
    }
    life::Restarted(*row, core->life, RandomHex(16), automatic, part);
    core->dirty = true;
    task = *row;
    if (!SaveNow(*core, lock)) {
      result.outcome = HandOffResult::Outcome::NotSaved;
      result.cause = core->readOnly ? "" : core->saveError;
    }
  }
  if (const Aria2Answer added = Add(*core, task); !added.ok()) {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (life::HandOverFailed(core->tasks, id, task.gid, added.message).dirty) core->dirty = true;
    result.outcome = NotAdded(added);
    result.cause = added.message;
    return result;
  }
  if (result.outcome != HandOffResult::Outcome::NotSaved) result.outcome = HandOffResult::Outcome::Added;
  result.rowId = id;
  return result;
}

HandOffResult PerformHandOff(const CorePtr& core, const Action& action) {
  HandOffResult result;
  // aria2 fetches whatever it is given, local files included.
  if (!HasWebScheme(action.link)) {
    result.outcome = HandOffResult::Outcome::NotAWebLink;
    return result;
  }
  std::string restartId;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    for (auto it = core->tasks.rbegin(); it != core->tasks.rend(); ++it) {
      if (it->link != action.link) continue;
      // A download under way is never started a second time.
      if (!action.again || it->Unfinished()) {
        result.outcome = HandOffResult::Outcome::AlreadyListed;
        result.rowId = it->id;
        result.state = it->state;
        result.check = it->check;
        return result;
      }
      restartId = it->id;
      break;
    }
    if (core->readOnly) {
      result.outcome = HandOffResult::Outcome::NotSaved;
      return result;
    }
  }
  // Found out now, not when aria2 fails with the disk full gigabytes later.
  if (action.roomNeeded > 0) {
    const std::optional<std::int64_t> free = files::FreeBytes(core->downloadFolder);
    if (free && *free < action.roomNeeded) {
      result.outcome = HandOffResult::Outcome::NoRoom;
      result.roomFree = *free;
      return result;
    }
  }
  if (!Connect(core, true, &result)) return result;
  if (!restartId.empty()) {
    std::string gid;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      if (TrackedTask* row = core->Find(restartId)) {
        gid = row->gid;
        if (IsWebAddress(action.listPage)) row->listPage = action.listPage;
      }
    }
    if (!gid.empty()) RemoveFromManager(*core, gid);
    return core->endpoint ? Restart(core, restartId) : result;
  }

  const std::string pageName = AnsiToUtf8(action.pageFileName);
  const SafeFileName safe = MakeSafeFileName(pageName);
  const std::string& name = safe.name;
  TrackedTask task;
  {
    std::unique_lock<std::mutex> lock(core->mutex);
    const std::string folder = core->downloadFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    int error = 0;
    const std::optional<files::Claimed> claim = files::ClaimNew(folder, name, core->Taken(folder, ""), &error);
    if (!claim) {
      result.outcome = HandOffResult::Outcome::NotSaved;
      result.cause = ErrnoText(error);
      return result;
    }
    task.id = RandomHex(16);
    task.gid = RandomHex(16);
    task.link = action.link;
    task.fileName = claim->fileName;
    task.partName = claim->partName;
    task.ownsPart = true;
    task.folder = folder;
    if (safe.changed) task.pageName = pageName;
    // Only a web page is ever read again.
    if (IsWebAddress(action.listPage)) task.listPage = action.listPage;
    task.addedAtMs = WallClockMs();
    core->tasks.push_back(task);
    core->dirty = true;
    // The row first: a kill from here on leaves a row that knows its gid and
    // its partial file, and hands them over again on the next start.
    if (!SaveNow(*core, lock)) {
      result.outcome = HandOffResult::Outcome::NotSaved;
      result.cause = core->saveError;
      std::erase_if(core->tasks, [&](const TrackedTask& t) { return t.id == task.id; });
      files::DeletePart(folder, task.partName);
      return result;
    }
  }
  // An aria2 that went away since it last answered is found or started again
  // for the hand-off, once.
  Aria2Answer added = Add(*core, task);
  if (!added.ok() && !core->endpoint && Connect(core, true)) added = Add(*core, task);
  if (!added.ok()) {
    std::unique_lock<std::mutex> lock(core->mutex);
    std::erase_if(core->tasks, [&](const TrackedTask& t) { return t.id == task.id; });
    files::DeletePart(task.folder, task.partName);
    core->dirty = true;
    SaveNow(*core, lock);
    result.outcome = NotAdded(added);
    result.cause = added.message;
    return result;
  }
  result.outcome = HandOffResult::Outcome::Added;
  result.rowId = task.id;
  return result;
}

// One queued action. False when aria2 could not be reached: it waits in the
// queue for the manager to come back.
// The list page read again for a download whose address the server stopped
// taking: the page's other address for the same file goes into the row and
// the try goes ahead (true). Otherwise the row has failed for good (the page
// no longer offers the file, or offers only the address refused) or, when
// the page could not be read, waits for its next try like any failure that
// may pass. One page read, on the tracker thread, never while holding the
// lock.
bool NewAddress(const CorePtr& core, const TrackedTask& task) {
  FetchOutcome read;
  FetchLimits limits;
  limits.stop = &core->stop;
  const Text page = FetchPageText(task.listPage, limits, &read);
  std::optional<std::vector<Text>> offered;
  if (read.complete) offered = LinksToFile(page, UrlFileName(task.link));
  Outcomes ended;
  bool ahead = false;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    life::Effects effects = life::AddressRead(core->tasks, task, offered, core->NowMs());
    ahead = effects.restart != life::Restarting::No;
    Take(*core, effects, ended);
  }
  Tell(core, ended);
  return ahead;
}

bool Perform(const CorePtr& core, const Action& action) {
  if (action.kind == Action::Kind::HandOff) {
    action.answer->set_value(PerformHandOff(core, action));
    return true;
  }
  if (action.kind == Action::Kind::Barrier) {
    action.answer->set_value({});
    return true;
  }
  TrackedTask task;
  if (action.kind == Action::Kind::Drop) {
    task = action.row;
  } else {
    std::lock_guard<std::mutex> lock(core->mutex);
    const TrackedTask* found = core->Find(action.id);
    if (!found) return true;
    task = *found;
  }
  life::Action kind = life::Action::Remove;
  switch (action.kind) {
    case Action::Kind::HandOff:
    case Action::Kind::Barrier: return true;
    case Action::Kind::Pause: kind = life::Action::Pause; break;
    case Action::Kind::Resume: kind = life::Action::Resume; break;
    case Action::Kind::Cancel: kind = life::Action::Cancel; break;
    case Action::Kind::Retry: kind = action.automatic ? life::Action::Try : life::Action::Retry; break;
    case Action::Kind::Drop: kind = life::Action::Remove; break;
  }
  const life::Step step = life::Asks(kind, task);
  if (!step.applies) return true;
  if (step.newAddress && !NewAddress(core, task)) return true;
  life::Reply reply;
  bool reached = true;
  if (step.ask) {
    switch (step.ask->kind) {
      case life::Request::Kind::Remove:
        reply.ended = RemoveFromManager(*core, step.ask->gid);
        if (!core->endpoint) return false;
        break;
      case life::Request::Kind::Pause:
      case life::Request::Kind::Unpause: {
        const char* method = step.ask->kind == life::Request::Kind::Pause ? "aria2.pause" : "aria2.unpause";
        const Aria2Answer answer = Call(*core, method, json::array({step.ask->gid}));
        reply.took = answer.ok();
        reached = Reached(answer);
        break;
      }
      case life::Request::Kind::HandOver:
      case life::Request::Kind::SaveSession: break;
    }
  }
  life::Effects effects;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    effects = life::Answered(core->tasks, kind, task, reply, action.deletePartial, life::RealDisk());
    // Gone by the time the row shows it cancelled.
    if (effects.deletePart) files::DeletePart(task.folder, task.partName);
    if (effects.dirty) core->dirty = true;
  }
  for (const life::Request& request : effects.aria2)
    if (request.kind == life::Request::Kind::SaveSession) SaveSession(*core);
  if (effects.restart == life::Restarting::No) return reached;
  if (!core->endpoint) return false;
  Restart(core, task.id, effects.restart == life::Restarting::Automatic);
  return core->endpoint.has_value();
}

// Reads the state file, holding the list against a second writer: another
// instance's list is shown but never written over. Once; under
// `loadMutex`, not the core's lock.
void LoadList(Core& core) {
  const std::string lockFile = LockFileFor(core.stateFile);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(core.stateFile).parent_path(), ec);
  int lockFd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Only a lock another process holds makes the list read-only; a folder
  // that cannot be written shows in the saves, with its own reason.
  const bool heldElsewhere = lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  std::vector<TrackedTask> tasks = download_state::Load(core.stateFile, core.downloadFolder);
  std::lock_guard<std::mutex> lock(core.mutex);
  if (core.released) ::close(std::exchange(lockFd, -1));
  core.lockFd = lockFd;
  core.readOnly = heldElsewhere;
  core.tasks = std::move(tasks);
  core.saved = Document(core.tasks);
  core.loaded = true;
}

// Under the lock: the tries whose wait is over are queued. When the next of
// the others is due (at the latest after a poll's interval, so that a clock
// set forward is noticed); none when nothing waits.
std::optional<Clock::time_point> QueueDueTries(Core& core) {
  // Another instance's downloads are its own to try.
  if (core.readOnly) return std::nullopt;
  const std::int64_t now = core.NowMs();
  std::optional<std::int64_t> soonest;
  for (const TrackedTask& task : core.tasks) {
    if (task.state != TaskState::Retrying) continue;
    const bool queued = std::any_of(core.actions.begin(), core.actions.end(),
                                    [&](const Action& a) { return a.kind == Action::Kind::Retry && a.id == task.id; });
    if (queued) continue;
    if (task.retryAtMs <= now)
      core.actions.push_back({Action::Kind::Retry, task.id, true, {}, {}, false, 0, {}, nullptr, {}, false});
    else
      soonest = std::min(soonest.value_or(task.retryAtMs - now), task.retryAtMs - now);
  }
  if (!soonest) return std::nullopt;
  const int interval = core.Watched() ? core.options.watchedPollMs : core.options.idlePollMs;
  return Clock::now() + std::chrono::milliseconds(std::min<std::int64_t>(*soonest, interval));
}

// The tracker thread: the state file, the actions and the polls.
void Run(CorePtr core) {
  Clock::time_point lastPoll{};
  Clock::time_point nextNameTry{};
  for (;;) {
    std::deque<Action> todo;
    Outcomes outcomes;
    std::optional<std::string> toSave;
    bool pollDue = false;
    bool handOff = false;
    {
      std::unique_lock<std::mutex> lock(core->mutex);
      for (;;) {
        if (core->stopping) return;
        StartDueChecks(core, outcomes);
        const std::optional<Clock::time_point> nameTry = NameAgainIfDue(*core, nextNameTry);
        const std::optional<Clock::time_point> nextTry = QueueDueTries(*core);
        const bool unfinished =
            std::any_of(core->tasks.begin(), core->tasks.end(), [](const TrackedTask& t) { return t.Unfinished(); });
        handOff = std::any_of(core->actions.begin(), core->actions.end(),
                              [](const Action& a) { return a.kind == Action::Kind::HandOff; });
        const Clock::time_point reachable = core->endpoint || handOff ? Clock::time_point{} : core->nextConnect;
        std::optional<Clock::time_point> due;
        if (!core->actions.empty()) due = reachable;
        if (nextTry) due = due ? std::min(*due, *nextTry) : *nextTry;
        if (nameTry) due = due ? std::min(*due, *nameTry) : *nameTry;
        if (unfinished) {
          const int interval = core->Watched() ? core->options.watchedPollMs : core->options.idlePollMs;
          const Clock::time_point poll = std::max(lastPoll + std::chrono::milliseconds(interval), reachable);
          pollDue = poll <= Clock::now();
          due = due ? std::min(*due, poll) : poll;
        }
        // A save is due at once, or once a failed one may be tried again.
        if (core->dirty && !core->readOnly) due = due ? std::min(*due, core->saveAgainAt) : core->saveAgainAt;
        if (!outcomes.empty() || (due && *due <= Clock::now())) break;
        // Nothing unfinished, nothing asked: no polling at all until a call
        // changes that.
        if (!due)
          core->wake.wait(lock);
        else
          core->wake.wait_until(lock, *due);
      }
      if (!core->endpoint && !handOff && Clock::now() < core->nextConnect)
        pollDue = false;
      else
        todo.swap(core->actions);
      toSave = DueSave(*core);
    }
    if (toSave) SaveUnlocked(*core, std::move(*toSave));
    Tell(core, outcomes);

    if (todo.empty() && !pollDue) continue;
    // A hand-off tries aria2 at once, however recently it was missed.
    HandOffResult failure;
    if (Connect(core, handOff, &failure)) {
      while (!todo.empty() && core->endpoint && Perform(core, todo.front())) todo.pop_front();
      if (core->endpoint && pollDue) Poll(core);
    }
    // Hand-offs are answered now, whatever became of aria2; the rest wait.
    if (failure.outcome == HandOffResult::Outcome::ShutDown) failure.outcome = HandOffResult::Outcome::WouldNotStart;
    for (auto it = todo.begin(); it != todo.end();) {
      if (it->kind != Action::Kind::HandOff) {
        ++it;
        continue;
      }
      it->answer->set_value(failure);
      it = todo.erase(it);
    }
    // Polled or not, the next try waits its interval.
    if (pollDue) lastPoll = Clock::now();
    if (!todo.empty()) {
      std::lock_guard<std::mutex> lock(core->mutex);
      core->actions.insert(core->actions.begin(), todo.begin(), todo.end());
    }
  }
}

class Tracker final : public DownloadTracker {
 public:
  explicit Tracker(CorePtr core) : core_(std::move(core)) {}
  ~Tracker() override { Shutdown(); }

  // The list is read at the first need of it; the thread starts once there
  // is something to follow.
  void Start() override {
    Load();
    bool unfinished;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      unfinished = std::any_of(core_->tasks.begin(), core_->tasks.end(), [](const TrackedTask& t) {
        return t.Unfinished() || t.state == TaskState::Retrying ||
               (t.check == CheckState::Pending && t.state == TaskState::Complete) || t.AwaitsName();
      });
    }
    if (unfinished) Follow();
  }

  HandOffResult HandOff(const Text& link, const Text& pageFileName, bool again, std::int64_t roomNeeded,
                        const Text& listPage) override {
    if (!Follow()) {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping) return {};
      HandOffResult failed;
      failed.outcome = HandOffResult::Outcome::WouldNotStart;
      failed.cause = ErrnoText(core_->threadError);
      return failed;
    }
    auto answer = std::make_shared<std::promise<HandOffResult>>();
    std::future<HandOffResult> result = answer->get_future();
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping) return {};
      Action action{
          Action::Kind::HandOff, {}, false, link, pageFileName, again, roomNeeded, listPage, answer, {}, false};
      core_->actions.push_back(std::move(action));
    }
    core_->wake.notify_all();
    // A hand-off dropped because the program ends answers as such.
    try {
      return result.get();
    } catch (const std::future_error&) {
      return {};
    }
  }

  std::string Track(const std::string& gid, const Text& link, const std::string& fileName,
                    const std::string& folder) override {
    Follow();
    std::string id;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping) return {};
      for (const TrackedTask& task : core_->tasks)
        if (task.gid == gid && task.Unfinished()) return task.id;
      TrackedTask task;
      task.id = id = RandomHex(16);
      task.gid = gid;
      task.link = link;
      task.fileName = fileName;
      task.folder = folder;
      task.addedAtMs = WallClockMs();
      core_->tasks.push_back(std::move(task));
      core_->dirty = true;
    }
    core_->wake.notify_all();
    return id;
  }

  std::vector<TrackedTask> Snapshot() override {
    Load();
    std::vector<TrackedTask> list;
    bool wasWatched;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      wasWatched = core_->Watched();
      core_->watchedUntil = Clock::now() + kWatchedFor;
      list.assign(core_->tasks.rbegin(), core_->tasks.rend());
      const std::int64_t now = core_->NowMs();
      for (TrackedTask& task : list)
        if (task.state == TaskState::Retrying) task.retryInMs = std::max<std::int64_t>(0, task.retryAtMs - now);
    }
    // Polling goes fast from now on, not after the idle wait under way.
    if (!wasWatched) core_->wake.notify_all();
    return list;
  }

  std::optional<TrackedTask> FindByLink(const Text& link) const override {
    const_cast<Tracker*>(this)->Load();
    std::lock_guard<std::mutex> lock(core_->mutex);
    for (auto it = core_->tasks.rbegin(); it != core_->tasks.rend(); ++it)
      if (it->link == link) return *it;
    return std::nullopt;
  }

  Text Notice() const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->readOnly) return Ansi("另一个 Kestrune 正在使用下载列表：这里的更改不会被保存。");
    if (!core_->saveError.empty()) return Ansi("下载列表无法保存：") + Utf8ToAnsi(core_->saveError);
    return {};
  }

  bool OwnManager() const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->ownManager;
  }

  void Pause(const std::string& id) override { Queue(Action::Kind::Pause, id); }
  void Resume(const std::string& id) override { Queue(Action::Kind::Resume, id); }
  void Cancel(const std::string& id) override { Queue(Action::Kind::Cancel, id); }
  void Retry(const std::string& id) override { Queue(Action::Kind::Retry, id); }

  void PauseAll() override {
    Load();
    auto done = std::make_shared<std::promise<HandOffResult>>();
    std::future<HandOffResult> result = done->get_future();
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping || core_->readOnly) return;
      for (const TrackedTask& task : core_->tasks)
        if (CanPause(task))
          core_->actions.push_back({Action::Kind::Pause, task.id, false, {}, {}, false, 0, {}, nullptr, {}, false});
      // Answered once the pauses before it have reached aria2.
      core_->actions.push_back({Action::Kind::Barrier, {}, false, {}, {}, false, 0, {}, done, {}, false});
    }
    Follow();
    core_->wake.notify_all();
    // An aria2 that never answers does not hold the program's end for long.
    result.wait_for(std::chrono::seconds(10));
  }

  void Forget(const std::string& id, bool deletePartial) override {
    Load();
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping) return;
      // Another instance's list is not this one's to change.
      if (core_->readOnly) return;
      auto& tasks = core_->tasks;
      auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TrackedTask& t) { return t.id == id; });
      if (it == tasks.end()) return;
      // The row goes at once; aria2 lets go of its download on the tracker
      // thread, so that it never comes back from aria2's session.
      if (it->Unfinished() || it->state == TaskState::Error || it->state == TaskState::Retrying ||
          (deletePartial && it->ownsPart)) {
        Action drop{Action::Kind::Drop, id, false, {}, {}, false, 0, {}, nullptr, *it, deletePartial};
        core_->actions.push_back(std::move(drop));
      }
      if (core_->checkingId == id) core_->checkEnded = true;
      tasks.erase(it);
      core_->dirty = true;
    }
    Follow();
    core_->wake.notify_all();
  }

  void Shutdown() override {
    std::deque<Action> dropped;
    std::thread tracker, checker;
    {
      // A write under way ends first: the list is let go of whole.
      std::lock_guard<std::mutex> saving(core_->saveMutex);
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->stopping = true;
      core_->checkEnded = true;
      tracker = std::move(tracker_);
      checker = std::move(checker_);
      dropped.swap(core_->actions);
      // Nothing is saved from now on, so the list may be taken at once by
      // the next tracker (of a program started again).
      core_->released = true;
      if (core_->lockFd >= 0) ::close(std::exchange(core_->lockFd, -1));
    }
    for (Action& action : dropped)
      if (action.answer) action.answer->set_value(HandOffResult{});
    core_->stop.Stop();
    core_->wake.notify_all();
    Join(tracker);
    Join(checker);
  }

 private:
  void Load() {
    std::lock_guard<std::mutex> loading(core_->loadMutex);
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->loaded) return;
    }
    LoadList(*core_);
  }

  // The tracker thread and the check worker, once, owned by the tracker and
  // joined when it stops; whatever they wait on then ends at once.
  // False when a thread could not be made (memory or the limit of
  // processes ran out): what is queued waits for the next call that starts
  // them, and nothing thrown reaches the window thread.
  bool Follow() {
    Load();
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->stopping) return false;
    try {
      if (!tracker_.joinable()) tracker_ = std::thread(Run, core_);
      if (!checker_.joinable()) checker_ = std::thread(RunChecks, core_);
    } catch (const std::system_error& error) {
      core_->threadError = error.code().value();
      return false;
    }
    return true;
  }

  static void Join(std::thread& thread) {
    if (!thread.joinable()) return;
    // Stopped from one of its own callbacks: the thread holds the core and
    // returns once the callback does, so it is let go rather than waited on
    // by itself.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }

  void Queue(Action::Kind kind, const std::string& id) {
    Load();
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping || core_->readOnly || !core_->Find(id)) return;
      core_->actions.push_back({kind, id, false, {}, {}, false, 0, {}, nullptr, {}, false});
    }
    Follow();
    core_->wake.notify_all();
  }

  CorePtr core_;
  // Guarded by the core's lock.
  std::thread tracker_;
  std::thread checker_;
};

}  // namespace

std::shared_ptr<DownloadTracker> DownloadTracker::Create(TrackerOptions options) {
  auto core = std::make_shared<Core>();
  core->stateFile = options.stateFile.empty() ? StatePaths::In().downloadList : options.stateFile;
  core->downloadFolder = options.manager.downloadFolder.empty() ? UserDownloadFolder() : options.manager.downloadFolder;
  core->options = std::move(options);
  return std::make_shared<Tracker>(std::move(core));
}

}  // namespace kestrune
