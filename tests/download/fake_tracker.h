// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/engine/download_tracker.h"

namespace kestrune::test {

// A tracker without a download manager: it shows the tasks a test sets and
// records the actions asked for (a row the user forgets goes at once).
class FakeTracker : public DownloadTracker {
 public:
  std::string Track(const std::string& gid, const Text& link, const std::string& fileName,
                    const std::string& folder) override {
    TrackedTask t;
    // A row's id is not its download's: the window must not take one for the other.
    t.id = "row-" + gid;
    t.gid = gid;
    t.link = link;
    t.fileName = fileName;
    t.folder = folder;
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.insert(tasks_.begin(), t);
    return t.id;
  }
  std::vector<TrackedTask> Snapshot() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++snapshots;
    return tasks_;
  }
  std::optional<TrackedTask> FindByLink(const Text& link) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TrackedTask& t : tasks_)
      if (t.link == link) return t;
    return std::nullopt;
  }
  void Pause(const std::string& id) override { actions.push_back("pause " + id); }
  void Resume(const std::string& id) override { actions.push_back("resume " + id); }
  void Cancel(const std::string& id) override { actions.push_back("cancel " + id); }
  void Retry(const std::string& id) override { actions.push_back("retry " + id); }
  void Start() override {}
  // Hands nothing to any manager: the outcome a test chose, or a new row.
  HandOffResult HandOff(const Text& link, const Text& pageFileName, bool again, std::int64_t roomNeeded,
                        const Text& listPage) override {
    listPages.push_back(listPage);
    actions.push_back(std::string(again ? "hand off again " : "hand off ") + pageFileName);
    roomsNeeded.push_back(roomNeeded);
    if (freeBytes && roomNeeded > *freeBytes) {
      HandOffResult r;
      r.outcome = HandOffResult::Outcome::NoRoom;
      r.roomFree = *freeBytes;
      return r;
    }
    if (handOffOutcome) {
      HandOffResult r;
      r.outcome = *handOffOutcome;
      return r;
    }
    if (auto known = FindByLink(link); known && !again) {
      HandOffResult r;
      r.outcome = HandOffResult::Outcome::AlreadyListed;
      r.rowId = known->id;
      r.state = known->state;
      r.check = known->check;
      return r;
    }
    HandOffResult r;
    r.outcome = HandOffResult::Outcome::Added;
    r.rowId = Track("g" + std::to_string(++handOffs), link, pageFileName, "/tmp");
    return r;
  }
  Text Notice() const override { return notice; }
  bool OwnManager() const override { return ownManager; }
  void PauseAll() override { actions.push_back("pause all"); }
  void Forget(const std::string& id, bool deletePartial) override {
    actions.push_back((deletePartial ? "forget and delete " : "forget ") + id);
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(tasks_, [&](const TrackedTask& t) { return t.id == id; });
  }
  void Shutdown() override {}

  void Set(std::vector<TrackedTask> tasks) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_ = std::move(tasks);
  }

  std::vector<std::string> actions;
  int snapshots = 0;
  std::optional<HandOffResult::Outcome> handOffOutcome;
  // The room each hand-off asked for; with freeBytes, one that asks for more
  // is NoRoom.
  std::vector<std::int64_t> roomsNeeded;
  std::optional<std::int64_t> freeBytes;
  std::vector<Text> listPages;  // the list page each hand-off named
  Text notice;
  bool ownManager = true;
  int handOffs = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<TrackedTask> tasks_;
};

}  // namespace kestrune::test
