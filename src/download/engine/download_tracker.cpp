// SPDX-License-Identifier: MIT
#include "download/engine/download_tracker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "download/engine/aria2_rpc.h"
#include "download/engine/download_state_file.h"
#include "download/engine/package_check.h"
#include "text/codepage.h"

namespace kestrune {

namespace {

using aria2_json::Number;
using aria2_json::String;
using download_state::Document;
using download_state::Load;
using download_state::RandomHex;
using download_state::WallClockMs;
using download_state::WriteAtomically;

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a Snapshot keeps the list counted as looked at.
constexpr auto kWatchedFor = std::chrono::seconds(3);
// Finding or starting aria2 takes seconds when it is gone; not more often.
constexpr auto kReconnectEvery = std::chrono::seconds(3);
// aria2 lets go of a removed download's files within a moment; past this the
// files are left rather than deleted under it.
constexpr auto kLetGoWithin = std::chrono::seconds(5);

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// --- the shared core --------------------------------------------------------

struct Action {
  enum class Kind { Pause, Resume, Cancel, Retry };
  Kind kind;
  std::string id;
};

// Everything the threads share; each of them holds it, so it lives as long as
// the last of them, whenever the tracker object goes.
struct Core {
  TrackerOptions options;
  std::string stateFile;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<TrackedTask> tasks;  // oldest first
  std::deque<Action> actions;
  bool stopping = false;
  bool dirty = false;  // the list may differ from the state file
  Clock::time_point watchedUntil{};
  std::atomic<bool> stop{false};  // read by the checks while they hash

  // The tracker thread's own.
  std::optional<Aria2Endpoint> endpoint;
  Clock::time_point nextConnect{};
  std::string saved;

  TrackedTask* Find(const std::string& id) {
    for (TrackedTask& task : tasks)
      if (task.id == id) return &task;
    return nullptr;
  }
  bool Watched() const { return Clock::now() < watchedUntil; }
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

void RunCheck(CorePtr core, std::string id, std::string gid, std::string path, std::string token) {
  const std::optional<std::string> digest = Md5OfFile(
      path,
      [&](int percent) {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (TrackedTask* task = core->Find(id); task && task->gid == gid) task->checkPercent = percent;
      },
      &core->stop);
  Outcomes outcome;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    TrackedTask* task = core->Find(id);
    if (core->stopping || !task || task->gid != gid || task->check != CheckState::Checking) return;
    // A file that cannot be read back is as good as damaged.
    task->check = digest && digest->compare(0, token.size(), token) == 0 ? CheckState::Passed : CheckState::Failed;
    task->checkPercent = 100;
    core->dirty = true;
    outcome.push_back(*task);
  }
  core->wake.notify_all();
  Tell(core, outcome);
}

// Under the lock: a complete download whose check is due gets one.
void StartCheck(const CorePtr& core, TrackedTask& task, Outcomes& outcomes) {
  const std::optional<std::string> token = Md5TokenOf(task.fileName);
  core->dirty = true;
  if (!token) {
    task.check = CheckState::Unchecked;
    outcomes.push_back(task);
    return;
  }
  task.check = CheckState::Checking;
  task.checkPercent = 0;
  std::thread(RunCheck, core, task.id, task.gid, task.Path(), *token).detach();
}

void StartDueChecks(const CorePtr& core, Outcomes& outcomes) {
  for (TrackedTask& task : core->tasks)
    if (task.state == TaskState::Complete && task.check == CheckState::Pending) StartCheck(core, task, outcomes);
}

// --- talking to aria2 (tracker thread) ---------------------------------------

bool Connect(Core& core) {
  if (core.endpoint) return true;
  const Clock::time_point now = Clock::now();
  if (now < core.nextConnect) return false;
  core.nextConnect = now + kReconnectEvery;
  // Finds the manager, or starts it again: one we start reloads its session.
  std::unique_ptr<DownloadAgent> agent = DownloadAgent::Create(core.options.manager);
  if (!agent) return false;
  core.endpoint = Aria2Endpoint{agent->port(), agent->secret(), core.options.manager.answerTimeoutMs};
  return true;
}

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
  Aria2Answer answer = CallAria2(*core.endpoint, Aria2Call{method, std::move(params)});
  if (!Reached(answer)) Lost(core, answer);
  return answer;
}

void SplitPath(const std::string& path, TrackedTask& task) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return;
  task.folder = slash == 0 ? "/" : path.substr(0, slash);
  task.fileName = path.substr(slash + 1);
}

// Under the lock: what aria2 said of the task.
void Apply(TrackedTask& task, const json& status) {
  static const std::pair<const char*, TaskState> kStatuses[] = {
      {"active", TaskState::Active},     {"waiting", TaskState::Waiting}, {"paused", TaskState::Paused},
      {"complete", TaskState::Complete}, {"error", TaskState::Error},     {"removed", TaskState::Missing},
  };
  const std::string name = String(status, "status");
  for (const auto& [n, state] : kStatuses)
    if (name == n) task.state = state;
  task.totalBytes = Number(status, "totalLength");
  task.doneBytes = Number(status, "completedLength");
  task.speed = task.state == TaskState::Active ? Number(status, "downloadSpeed") : 0;
  if (task.state == TaskState::Error) {
    task.errorCode = static_cast<int>(Number(status, "errorCode"));
    task.errorMessage = String(status, "errorMessage");
  }
  // aria2 may have given the file another name than the one asked for.
  if (auto files = status.find("files"); files != status.end() && files->is_array() && !files->empty())
    SplitPath(String((*files)[0], "path"), task);
}

void Poll(const CorePtr& core) {
  struct Polled {
    std::string id, gid, path;
  };
  std::vector<Polled> polled;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    for (const TrackedTask& task : core->tasks)
      if (task.Unfinished()) polled.push_back({task.id, task.gid, task.Path()});
  }
  if (polled.empty()) return;
  // Not a static: a tracker thread may still poll while the program's
  // statics are destroyed at exit.
  const json keys = {"gid",           "status",    "totalLength",  "completedLength",
                     "downloadSpeed", "errorCode", "errorMessage", "files"};
  std::vector<Aria2Call> calls;
  for (const Polled& p : polled) calls.push_back({"aria2.tellStatus", json::array({p.gid, keys})});
  Aria2Answer whole;
  std::vector<Aria2Answer> answers = MulticallAria2(*core->endpoint, calls, whole);
  if (!whole.ok()) {
    Lost(*core, whole);
    return;
  }
  // A download aria2 does not know: the disk tells whether it ended.
  std::vector<int> onDisk(polled.size(), -1);
  for (std::size_t i = 0; i < polled.size(); ++i)
    if (!answers[i].ok()) onDisk[i] = Exists(polled[i].path) && !Exists(polled[i].path + ".aria2");

  Outcomes outcomes;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    for (std::size_t i = 0; i < polled.size(); ++i) {
      TrackedTask* task = core->Find(polled[i].id);
      if (!task || task->gid != polled[i].gid || !task->Unfinished()) continue;
      const TaskState before = task->state;
      if (answers[i].ok()) {
        Apply(*task, answers[i].result);
      } else if (onDisk[i] == 1) {
        task->state = TaskState::Complete;
        std::error_code ec;
        const auto size = fs::file_size(task->Path(), ec);
        if (!ec) task->totalBytes = task->doneBytes = static_cast<std::int64_t>(size);
        task->speed = 0;
      } else {
        task->state = TaskState::Missing;
        task->speed = 0;
      }
      if (task->state == TaskState::Error && before != TaskState::Error) outcomes.push_back(*task);
    }
    // The names aria2 settled on may have changed too; the file is written
    // only when what it holds differs.
    core->dirty = true;
    StartDueChecks(core, outcomes);
  }
  Tell(core, outcomes);
}

json RetryOptions(const TrackedTask& task) {
  json options = {
      {"dir", task.folder},
      {"out", task.fileName},
      // Over the damaged or partial file, under the same name. A manager that
      // continues by default would take a whole damaged file for done.
      {"allow-overwrite", "true"},
      {"continue", "false"},
      {"auto-file-renaming", "false"},
  };
  for (const auto& [key, value] : SplitOptions()) options[key] = value;
  return options;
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

// One queued action. False when aria2 could not be reached: it waits in the
// queue for the manager to come back.
bool Perform(const CorePtr& core, const Action& action) {
  TrackedTask task;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    const TrackedTask* found = core->Find(action.id);
    if (!found) return true;
    task = *found;
  }
  auto update = [&](auto change) {
    std::lock_guard<std::mutex> lock(core->mutex);
    TrackedTask* row = core->Find(task.id);
    if (!row || row->gid != task.gid) return;
    change(*row);
    core->dirty = true;
  };
  switch (action.kind) {
    case Action::Kind::Pause: {
      if (!task.Unfinished() || task.state == TaskState::Paused) return true;
      const Aria2Answer answer = Call(*core, "aria2.pause", json::array({task.gid}));
      if (answer.ok())
        update([](TrackedTask& row) {
          row.state = TaskState::Paused;
          row.speed = 0;
        });
      return Reached(answer);
    }
    case Action::Kind::Resume: {
      if (task.state != TaskState::Paused) return true;
      const Aria2Answer answer = Call(*core, "aria2.unpause", json::array({task.gid}));
      if (answer.ok()) update([](TrackedTask& row) { row.state = TaskState::Waiting; });
      return Reached(answer);
    }
    case Action::Kind::Cancel: {
      if (task.state == TaskState::Complete || task.state == TaskState::Cancelled) return true;
      if (!Reached(Call(*core, "aria2.forceRemove", json::array({task.gid})))) return false;
      const std::string ended = AwaitLetGo(*core, task.gid);
      if (!core->endpoint) return false;
      // Read again: aria2 may have renamed the file meanwhile.
      {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (const TrackedTask* row = core->Find(task.id)) task = *row;
      }
      // Finished before the remove reached it: nothing to cancel, and the
      // next poll finds it complete.
      if (ended == "complete") return true;
      Call(*core, "aria2.removeDownloadResult", json::array({task.gid}));
      if (!ended.empty()) {
        // The file is the download's own only while aria2 was writing it or
        // its control file marks it as begun: a download that failed because
        // the name was taken names the user's file.
        std::error_code ec;
        const bool begun = fs::remove(task.Path() + ".aria2", ec);
        if (begun || ended == "removed") fs::remove(task.Path(), ec);
      }
      update([](TrackedTask& row) {
        row.state = TaskState::Cancelled;
        row.speed = 0;
      });
      return true;
    }
    case Action::Kind::Retry: {
      const bool retryable = task.state == TaskState::Error || task.state == TaskState::Missing ||
                             (task.state == TaskState::Complete && task.check == CheckState::Failed);
      if (!retryable) return true;
      Call(*core, "aria2.removeDownloadResult", json::array({task.gid}));
      if (!core->endpoint) return false;
      const Aria2Answer added =
          Call(*core, "aria2.addUri", json::array({json::array({AnsiToUtf8(task.link)}), RetryOptions(task)}));
      if (!added.ok() || !added.result.is_string()) return Reached(added);
      const std::string gid = added.result.get<std::string>();
      update([&](TrackedTask& row) {
        row.gid = gid;
        row.state = TaskState::Waiting;
        row.check = CheckState::Pending;
        row.checkPercent = 0;
        row.errorCode = 0;
        row.errorMessage.clear();
        row.totalBytes = row.doneBytes = row.speed = 0;
      });
      return true;
    }
  }
  return true;
}

// The tracker thread: the actions, the polls and the state file.
void Run(CorePtr core) {
  Clock::time_point lastPoll{};
  for (;;) {
    std::deque<Action> todo;
    std::optional<std::string> document;
    Outcomes outcomes;
    bool pollDue = false;
    {
      std::unique_lock<std::mutex> lock(core->mutex);
      for (;;) {
        if (core->stopping) return;
        StartDueChecks(core, outcomes);
        const bool unfinished =
            std::any_of(core->tasks.begin(), core->tasks.end(), [](const TrackedTask& t) { return t.Unfinished(); });
        const Clock::time_point reachable = core->endpoint ? Clock::time_point{} : core->nextConnect;
        std::optional<Clock::time_point> due;
        if (!core->actions.empty()) due = reachable;
        if (unfinished) {
          const int interval = core->Watched() ? core->options.watchedPollMs : core->options.idlePollMs;
          const Clock::time_point poll = std::max(lastPoll + std::chrono::milliseconds(interval), reachable);
          pollDue = poll <= Clock::now();
          due = due ? std::min(*due, poll) : poll;
        }
        if (core->dirty || !outcomes.empty() || (due && *due <= Clock::now())) break;
        // Nothing unfinished, nothing asked: no polling at all until a call
        // changes that.
        if (!due)
          core->wake.wait(lock);
        else
          core->wake.wait_until(lock, *due);
      }
      if (!core->endpoint && Clock::now() < core->nextConnect)
        pollDue = false;
      else
        todo.swap(core->actions);
      if (core->dirty) {
        document = Document(core->tasks);
        core->dirty = false;
      }
    }
    Tell(core, outcomes);
    if (document && *document != core->saved && WriteAtomically(core->stateFile, *document))
      core->saved = std::move(*document);

    if (todo.empty() && !pollDue) continue;
    if (Connect(*core)) {
      while (!todo.empty() && core->endpoint && Perform(core, todo.front())) todo.pop_front();
      if (core->endpoint && pollDue) Poll(core);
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

  std::string Track(const std::string& gid, const Text& link, const std::string& fileName,
                    const std::string& folder) override {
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
    std::vector<TrackedTask> list;
    bool wasWatched;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      wasWatched = core_->Watched();
      core_->watchedUntil = Clock::now() + kWatchedFor;
      list.assign(core_->tasks.rbegin(), core_->tasks.rend());
    }
    // Polling goes fast from now on, not after the idle wait under way.
    if (!wasWatched) core_->wake.notify_all();
    return list;
  }

  std::optional<TrackedTask> FindByLink(const Text& link) const override {
    std::lock_guard<std::mutex> lock(core_->mutex);
    for (auto it = core_->tasks.rbegin(); it != core_->tasks.rend(); ++it)
      if (it->link == link) return *it;
    return std::nullopt;
  }

  void Pause(const std::string& id) override { Queue(Action::Kind::Pause, id); }
  void Resume(const std::string& id) override { Queue(Action::Kind::Resume, id); }
  void Cancel(const std::string& id) override { Queue(Action::Kind::Cancel, id); }
  void Retry(const std::string& id) override { Queue(Action::Kind::Retry, id); }

  void Start() override {}

  HandOffResult HandOff(const Text& link, const Text& pageFileName, bool again) override {
    HandOffResult result;
    if (std::optional<TrackedTask> known = FindByLink(link); known && !again) {
      result.outcome = HandOffResult::Outcome::AlreadyListed;
      result.rowId = known->id;
      result.state = known->state;
      result.check = known->check;
      return result;
    }
    std::unique_ptr<DownloadAgent> agent = DownloadAgent::Create(core_->options.manager);
    if (!agent) {
      result.outcome = DownloadManagerInstalled(core_->options.manager) ? HandOffResult::Outcome::WouldNotStart
                                                                        : HandOffResult::Outcome::NotInstalled;
      return result;
    }
    agent->AddTask(link, pageFileName, Text());
    agent->CommitTasks2(1);
    result.outcome = HandOffResult::Outcome::WouldNotStart;
    for (const std::string& gid : agent->committed()) {
      const std::string id = Track(gid, link, AnsiToUtf8(pageFileName), agent->folder());
      if (id.empty()) return {};
      result.outcome = HandOffResult::Outcome::Added;
      if (result.rowId.empty()) result.rowId = id;
    }
    return result;
  }

  Text Notice() const override { return {}; }
  bool OwnManager() const override { return true; }

  void PauseAll() override {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      for (const TrackedTask& task : core_->tasks)
        if (CanPause(task)) ids.push_back(task.id);
    }
    for (const std::string& id : ids) Pause(id);
  }

  void Forget(const std::string& id, bool /*deletePartial*/) override {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      auto& tasks = core_->tasks;
      const auto before = tasks.size();
      tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [&](const TrackedTask& t) { return t.id == id; }),
                  tasks.end());
      if (tasks.size() == before) return;
      core_->dirty = true;
    }
    core_->wake.notify_all();
  }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->stopping = true;
      core_->actions.clear();
    }
    core_->stop = true;
    core_->wake.notify_all();
  }

 private:
  void Queue(Action::Kind kind, const std::string& id) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->stopping || !core_->Find(id)) return;
      core_->actions.push_back({kind, id});
    }
    core_->wake.notify_all();
  }

  CorePtr core_;
};

}  // namespace

std::shared_ptr<DownloadTracker> DownloadTracker::Create(TrackerOptions options) {
  auto core = std::make_shared<Core>();
  core->stateFile = options.stateFile.empty() ? DefaultStateFolder() + "/downloads.json" : options.stateFile;
  core->options = std::move(options);
  core->tasks = Load(core->stateFile);
  core->saved = Document(core->tasks);
  // Detached: the thread holds the core, and the program may end while it
  // waits on aria2.
  std::thread(Run, core).detach();
  return std::make_shared<Tracker>(std::move(core));
}

}  // namespace kestrune
