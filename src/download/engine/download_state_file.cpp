// SPDX-License-Identifier: MIT
#include "download/engine/download_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "download/engine/aria2_rpc.h"
#include "download/engine/download_files.h"
#include "download/engine/download_manager.h"
#include "platform/user_folders.h"
#include "text/codepage.h"
#include "web/url.h"

namespace kestrune::download_state {

namespace {

using aria2_json::Number;
using aria2_json::String;
using nlohmann::json;

// A file of a later version is set aside, not read half-understood.
constexpr int kStateVersion = 1;

const std::pair<TaskState, const char*> kStateNames[] = {
    {TaskState::Waiting, "waiting"},   {TaskState::Active, "active"}, {TaskState::Paused, "paused"},
    {TaskState::Complete, "complete"}, {TaskState::Error, "error"},   {TaskState::Cancelled, "cancelled"},
    {TaskState::Missing, "missing"},
};
const std::pair<CheckState, const char*> kCheckNames[] = {
    {CheckState::Pending, "pending"}, {CheckState::Unchecked, "unchecked"}, {CheckState::Checking, "checking"},
    {CheckState::Passed, "passed"},   {CheckState::Failed, "failed"},
};

template <typename Enum, std::size_t N>
const char* NameOf(const std::pair<Enum, const char*> (&names)[N], Enum value) {
  for (const auto& [v, name] : names)
    if (v == value) return name;
  return names[0].second;
}

template <typename Enum, std::size_t N>
std::optional<Enum> ValueOf(const std::pair<Enum, const char*> (&names)[N], const std::string& name) {
  for (const auto& [v, n] : names)
    if (name == n) return v;
  return std::nullopt;
}

// Only what must survive a restart: progress and speed come from aria2 again,
// and a check under way is done again.
json Persistent(const TrackedTask& task) {
  return {
      {"id", task.id},
      {"gid", task.gid},
      {"link", AnsiToUtf8(task.link)},
      {"fileName", task.fileName},
      {"partName", task.partName},
      {"pageName", task.pageName},
      {"ownsPart", task.ownsPart},
      {"replacing", task.replacing},
      {"folder", task.folder},
      // A row waiting to be tried again is a failed one with a time for its
      // next try: a version that does not try again by itself reads it as
      // failed.
      {"state", NameOf(kStateNames, task.state == TaskState::Retrying ? TaskState::Error : task.state)},
      {"check", NameOf(kCheckNames, task.check == CheckState::Checking ? CheckState::Pending : task.check)},
      {"errorCode", task.errorCode},
      {"errorMessage", task.errorMessage},
      {"totalBytes", std::max<std::int64_t>(0, task.totalBytes)},
      {"addedAtMs", task.addedAtMs},
      {"tries", task.tries},
      {"retryAtMs", task.state == TaskState::Retrying ? task.retryAtMs : 0},
      {"failingSinceMs", task.failingSinceMs},
      {"connections", task.connections},
      {"diskFull", task.diskFull},
      {"notPackage", task.notPackage},
      {"listPage", AnsiToUtf8(task.listPage)},
      {"linkExpired", task.linkExpired},
      {"linkGone", task.linkGone},
  };
}

std::optional<TrackedTask> TaskFrom(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"id", "gid", "link", "fileName", "folder", "state", "check"})
    if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
  if (!entry.contains("addedAtMs") || !entry["addedAtMs"].is_number_integer()) return std::nullopt;
  TrackedTask task;
  task.id = entry["id"].get<std::string>();
  task.gid = entry["gid"].get<std::string>();
  task.link = Utf8ToAnsi(entry["link"].get<std::string>());
  task.fileName = entry["fileName"].get<std::string>();
  task.folder = entry["folder"].get<std::string>();
  const auto state = ValueOf(kStateNames, entry["state"].get<std::string>());
  const auto check = ValueOf(kCheckNames, entry["check"].get<std::string>());
  if (task.id.empty() || !state || !check) return std::nullopt;
  task.state = *state;
  task.check = *check == CheckState::Checking ? CheckState::Pending : *check;
  task.addedAtMs = entry["addedAtMs"].get<std::int64_t>();
  task.errorCode = static_cast<int>(Number(entry, "errorCode"));
  task.errorMessage = String(entry, "errorMessage");
  task.totalBytes = Number(entry, "totalBytes");
  if (task.state == TaskState::Complete) task.doneBytes = task.totalBytes;
  // Written by earlier versions without them: nothing on disk is the row's
  // own, so nothing is ever deleted for it.
  task.partName = String(entry, "partName");
  task.pageName = String(entry, "pageName");
  task.ownsPart = entry.value("ownsPart", false) == true;
  task.replacing = entry.value("replacing", false) == true;
  task.tries = static_cast<int>(std::clamp<std::int64_t>(Number(entry, "tries"), 0, 1000));
  task.retryAtMs = std::max<std::int64_t>(0, Number(entry, "retryAtMs"));
  task.failingSinceMs = std::max<std::int64_t>(0, Number(entry, "failingSinceMs"));
  task.connections = static_cast<int>(std::clamp<std::int64_t>(Number(entry, "connections"), 0, kSplitConnections));
  if (task.state == TaskState::Error && task.retryAtMs > 0) task.state = TaskState::Retrying;
  task.diskFull = task.state == TaskState::Paused && entry.value("diskFull", false) == true;
  task.notPackage = task.check == CheckState::Failed && entry.value("notPackage", false) == true;
  task.listPage = Utf8ToAnsi(String(entry, "listPage"));
  task.linkExpired = task.state == TaskState::Retrying && entry.value("linkExpired", false) == true;
  task.linkGone = task.state == TaskState::Error && entry.value("linkGone", false) == true;
  return task;
}

// A row that could make a retry or a cancel write or delete outside the
// download folder, or a name aria2 would expand, is not one Kestrune wrote.
// `folder`: the download folder as NormalFolder spells it.
bool Plausible(const TrackedTask& task, const std::string& folder) {
  if (NormalFolder(task.folder) != folder || !download_files::IsPlainName(task.fileName)) return false;
  if (!task.partName.empty() && !download_files::IsPlainName(task.partName)) return false;
  if (task.ownsPart && task.partName.empty()) return false;
  // Read again by the engine: a web page or nothing.
  if (!task.listPage.empty() && !IsWebAddress(task.listPage)) return false;
  constexpr std::int64_t kMostBytes = std::int64_t{1} << 50;
  return task.totalBytes >= 0 && task.totalBytes <= kMostBytes && task.addedAtMs >= 0;
}

}  // namespace

std::optional<std::vector<TrackedTask>> Parse(std::string_view text, const std::string& downloadFolder) {
  // The document is ours and shallow; a deep one would overflow the stack
  // when the parsed value is freed.
  if (!NestingWithin(text, kMaxAnswerDepth)) return std::nullopt;
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto version = document.find("version");
  auto list = document.find("tasks");
  if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != kStateVersion)
    return std::nullopt;
  if (list == document.end() || !list->is_array()) return std::nullopt;
  std::vector<TrackedTask> tasks;
  std::set<std::string> ids, gids;
  const std::string folder = NormalFolder(downloadFolder);
  for (const json& entry : *list) {
    std::optional<TrackedTask> task = TaskFrom(entry);
    if (!task || !Plausible(*task, folder) || !ids.insert(task->id).second ||
        (!task->gid.empty() && !gids.insert(task->gid).second))
      return std::nullopt;
    // The folder as the tracker spells it, which rows are compared by.
    task->folder = downloadFolder;
    tasks.push_back(std::move(*task));
  }
  // A partial file is one row's alone: a cancel of a row whose partial name
  // is another row's finished file would delete that file. (An unfinished
  // row's name is only where it means to go, and may be anyone's.)
  std::set<std::string> parts;
  for (const TrackedTask& task : tasks)
    if (!task.partName.empty() && !parts.insert(task.partName).second) return std::nullopt;
  for (const TrackedTask& task : tasks)
    if (task.state == TaskState::Complete && task.partName.empty() && parts.count(task.fileName)) return std::nullopt;
  return tasks;
}

std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RandomHex(int digits) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < digits; ++i) id += hex[random() & 15u];
  return id;
}

std::string Document(const std::vector<TrackedTask>& tasks) {
  json list = json::array();
  for (const TrackedTask& task : tasks) list.push_back(Persistent(task));
  // Names from aria2 or links from a page are not always valid UTF-8.
  return json{{"version", kStateVersion}, {"tasks", std::move(list)}}.dump(1, ' ', false,
                                                                           json::error_handler_t::replace) +
         "\n";
}

// The list in `file`; a file that cannot be understood is renamed out of the
// way, kept for whoever wants to look at it, and the list starts empty.
std::vector<TrackedTask> Load(const std::string& file, const std::string& downloadFolder) {
  const auto setAside = [&file] {
    const std::string aside = file + ".damaged-" + std::to_string(WallClockMs());
    std::rename(file.c_str(), aside.c_str());
    return std::vector<TrackedTask>();
  };
  // Not following a link (to /dev/zero, say) and not waiting on a FIFO
  // that no one writes: only a plain file of ours is read.
  // A list that is there but cannot be opened is set aside too: left in
  // place, the next save would write an empty list over it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::vector<TrackedTask>() : setAside();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxStateFileBytes) {
    ::close(fd);
    return setAside();
  }
  // Read to the end but never past the cap, should the file grow meanwhile.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxStateFileBytes) return setAside();
  text.resize(got);
  if (std::optional<std::vector<TrackedTask>> tasks = Parse(text, downloadFolder)) return std::move(*tasks);
  return setAside();
}

}  // namespace kestrune::download_state
