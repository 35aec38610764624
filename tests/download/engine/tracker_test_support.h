// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/aria2_test_support.h"
#include "download/engine/download_tracker.h"
#include "support/loopback_server.h"
#include "text/codepage.h"
#include "web/curl_global.h"

// The tracker's fixture: packages on a loopback server, an aria2 the tracker
// starts itself in a state folder of the test's own, and what the tracker's
// threads report.

namespace kestrune::test {

// libcurl is loaded by the first thread that needs it. Loaded here, on the
// main thread, the TLS libraries it brings in are not freed at exit under a
// tracker thread that loaded them and is still running, an order the dynamic
// loader keeps but ThreadSanitizer cannot see.
inline const bool kCurlLoaded = EnsureCurlReady();

inline std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// Bytes that differ all along, so that a piece in the wrong place shows,
// after a zip's local header: what a ".zip" package begins with.
inline std::shared_ptr<const std::string> Package(std::size_t size, unsigned seed = 1) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : *bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  bytes->replace(0, std::min<std::size_t>(4, size), std::string("PK\x03\x04", 4), 0, std::min<std::size_t>(4, size));
  return bytes;
}

// A name carrying the package's own MD5 token, as the maker's names do.
inline std::string TokenName(const std::string& bytes) { return "pkg_" + Md5Hex(bytes).substr(0, 10) + ".zip"; }

// Where a Range header asks to start; -1 without one.
inline long long RangeStart(const std::string& header) {
  if (header.rfind("bytes=", 0) != 0) return -1;
  return std::stoll(header.substr(6));
}

// What the tracker's threads report, kept alive by them as long as they run.
struct Recorder {
  std::mutex mutex;
  std::vector<TrackedTask> finished;
  std::vector<int> started;

  std::vector<TrackedTask> Finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
};

class DownloadTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServePackage(server_, "/pkg/small", small_);
    ServePackage(server_, "/pkg/slow", slow_, 400 * 1024, stopServing_);
    // Broken (damaged bytes, or not found) until told otherwise.
    auto serve = [broken = broken_, good = small_](const httplib::Request&, httplib::Response& res) {
      res.set_content(*broken ? std::string(good->size(), 'x') : *good, "application/octet-stream");
    };
    server_.server().Get("/flaky/damaged", serve);
    server_.server().Get("/flaky/missing",
                         [broken = broken_, serve](const httplib::Request& req, httplib::Response& res) {
                           if (*broken)
                             res.status = 404;
                           else
                             serve(req, res);
                         });
    server_.Start();
  }

  void TearDown() override {
    if (tracker_) tracker_->Shutdown();
    *stopServing_ = true;
    for (int pid : recorder_->Started()) KillStarted(pid);
  }

  DownloadManagerConfig Manager(const std::string& folder) const {
    DownloadManagerConfig config;
    config.rpcPort = aria2Port_;
    config.downloadFolder = folder;
    config.secretFile = state_ / "aria2.conf";
    config.userConfigFile = state_ / "no-user-aria2.conf";
    config.sessionSaveIntervalSeconds = 1;
    config.startTimeoutMs = 8000;
    config.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
    config.started = [recorder = recorder_](int pid) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->started.push_back(pid);
    };
    return config;
  }

  TrackerOptions Options(const std::string& folder = "") const {
    TrackerOptions options;
    options.manager = Manager(folder.empty() ? downloads_.path() : folder);
    options.stateFile = StateFile();
    options.watchedPollMs = 100;
    options.idlePollMs = 200;
    options.finished = [recorder = recorder_](const TrackedTask& task) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->finished.push_back(task);
    };
    return options;
  }

  std::string StateFile() const { return state_ / "downloads.json"; }

  // aria2's own view of its downloads.
  nlohmann::json Aria2Tasks() const {
    auto agent = DownloadAgent::Create(Manager(downloads_.path()));
    return agent ? AllTasks(agent->port(), agent->secret()) : nlohmann::json();
  }

  // A tracker over the test's aria2 and state folder, its list read.
  std::shared_ptr<DownloadTracker> Started(TrackerOptions options) {
    std::shared_ptr<DownloadTracker> tracker = DownloadTracker::Create(std::move(options));
    tracker->Start();
    return tracker;
  }

  // Hands `link` to the tracker as the download window does. The row's id;
  // empty when it was not added.
  std::string HandOver(const std::string& link, const std::string& name) {
    const HandOffResult result = tracker_->HandOff(link, Utf8ToAnsi(name));
    return result.outcome == HandOffResult::Outcome::Added ? result.rowId : std::string();
  }

  std::optional<TrackedTask> Task(const std::string& id) {
    for (TrackedTask& task : tracker_->Snapshot())
      if (task.id == id) return task;
    return std::nullopt;
  }

  template <typename Condition>
  std::optional<TrackedTask> WaitFor(const std::string& id, Condition condition, int timeoutMs = 30000) {
    std::optional<TrackedTask> seen;
    WaitUntil(
        [&] {
          seen = Task(id);
          return seen && condition(*seen);
        },
        timeoutMs);
    return seen;
  }

  static bool Ended(const TrackedTask& t) {
    return (t.state == TaskState::Complete && t.check != CheckState::Pending && t.check != CheckState::Checking) ||
           t.state == TaskState::Error || t.state == TaskState::Missing || t.state == TaskState::Cancelled;
  }

  std::vector<std::string> SlowRanges() const {
    std::vector<std::string> ranges;
    for (const auto& request : server_.Requests())
      if (request.path == "/pkg/slow") ranges.push_back(request.Header("Range"));
    return ranges;
  }

  const std::shared_ptr<const std::string> small_ = Package(600 * 1024);
  const std::shared_ptr<const std::string> slow_ = Package(2 * 1024 * 1024, 2);
  const std::shared_ptr<std::atomic<bool>> stopServing_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(true);
  const std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  const int aria2Port_ = DeadPort();
  LoopbackServer server_;
  TempFolder downloads_;
  TempFolder state_;
  std::shared_ptr<DownloadTracker> tracker_;
};

}  // namespace kestrune::test
