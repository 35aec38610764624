// SPDX-License-Identifier: MIT
#include "download/engine/download_tracker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/engine/aria2_test_support.h"
#include "support/loopback_server.h"
#include "text/codepage.h"
#include "web/curl_global.h"

namespace kestrune {
namespace {

using test::TempFolder;

// libcurl is loaded by the first thread that needs it. Loaded here, on the
// main thread, the TLS libraries it brings in are not freed at exit under a
// tracker thread that loaded them and is still running, an order the dynamic
// loader keeps but ThreadSanitizer cannot see.
const bool kCurlLoaded = EnsureCurlReady();

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// Bytes that differ all along, so that a piece in the wrong place shows.
std::shared_ptr<const std::string> Package(std::size_t size, unsigned seed = 1) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : *bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A name carrying the package's own MD5 token, as the maker's names do.
std::string TokenName(const std::string& bytes) { return "pkg_" + Md5Hex(bytes).substr(0, 10) + ".zip"; }

// Where a Range header asks to start; -1 without one.
long long RangeStart(const std::string& header) {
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
    test::ServePackage(server_, "/pkg/small", small_);
    test::ServePackage(server_, "/pkg/slow", slow_, 400 * 1024, stopServing_);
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
    for (int pid : recorder_->Started()) test::KillStarted(pid);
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
    return agent ? test::AllTasks(agent->port(), agent->secret()) : nlohmann::json();
  }

  // Hands `link` to aria2 as the download window does, and to the tracker.
  // The task's id.
  std::string HandOver(const std::string& link, const std::string& name, const std::string& folder = "") {
    auto agent = DownloadAgent::Create(Manager(folder.empty() ? downloads_.path() : folder));
    if (!agent) return {};
    agent->AddTask(link, name, "");
    agent->CommitTasks2(1);
    if (agent->committed().size() != 1) return {};
    const std::string id = tracker_->Track(agent->committed()[0], link, name, agent->folder());
    // The id handed back is the row's, and following the same download again
    // gives the same row.
    for (const TrackedTask& task : tracker_->Snapshot())
      if (task.gid == agent->committed()[0] && task.id == id &&
          tracker_->Track(agent->committed()[0], link, name, agent->folder()) == id)
        return id;
    return {};
  }

  std::optional<TrackedTask> Task(const std::string& id) {
    for (TrackedTask& task : tracker_->Snapshot())
      if (task.id == id) return task;
    return std::nullopt;
  }

  template <typename Condition>
  std::optional<TrackedTask> WaitFor(const std::string& id, Condition condition, int timeoutMs = 30000) {
    std::optional<TrackedTask> seen;
    test::WaitUntil(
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
  const int aria2Port_ = test::DeadPort();
  test::LoopbackServer server_;
  TempFolder downloads_;
  TempFolder state_;
  std::shared_ptr<DownloadTracker> tracker_;
};

struct OutcomeCase {
  const char* what;
  std::string path;
  std::string fileName;  // as handed over
  TaskState state;
  CheckState check;
  int errorCode;
  std::string savedAs = {};  // empty: fileName
};

TEST_F(DownloadTrackerTest, EachDownloadEndsInItsOutcomeOnceAndARestartShowsItWithoutHashingAgain) {
  const std::string good = TokenName(*small_);
  ASSERT_NE(good.find_first_of("abcdef", 4), std::string::npos) << "a token of digits only would be none";
  const std::vector<OutcomeCase> cases = {
      {"token matches", "/pkg/small", good, TaskState::Complete, CheckState::Passed, 0},
      {"token differs", "/pkg/small", "pkg_abcdef0123.zip", TaskState::Complete, CheckState::Failed, 0},
      {"no token", "/pkg/small", "pkg.zip", TaskState::Complete, CheckState::Unchecked, 0},
      {"not found", "/pkg/none", "gone_abcdef0123.zip", TaskState::Error, CheckState::Pending, 3},
      {"name taken", "/pkg/small", "taken.zip", TaskState::Complete, CheckState::Unchecked, 0, "taken.1.zip"},
  };
  test::WriteFile(downloads_ / "taken.zip", "the user's own file");
  tracker_ = DownloadTracker::Create(Options());
  std::map<std::string, const OutcomeCase*> byId;
  for (const OutcomeCase& c : cases) {
    const std::string id = HandOver(server_.Url(c.path), c.fileName);
    ASSERT_FALSE(id.empty()) << c.what;
    byId[id] = &c;
  }
  for (const auto& [id, c] : byId) {
    SCOPED_TRACE(c->what);
    std::optional<TrackedTask> task = WaitFor(id, Ended);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state, c->state);
    EXPECT_EQ(task->check, c->check);
    EXPECT_EQ(task->errorCode, c->errorCode);
    EXPECT_EQ(task->fileName, c->savedAs.empty() ? c->fileName : c->savedAs) << "the name aria2 settled on";
    if (c->state == TaskState::Complete) {
      EXPECT_TRUE(test::ReadFile(task->Path()) == *small_) << "the file is kept whatever the check says";
      EXPECT_EQ(task->totalBytes, static_cast<std::int64_t>(small_->size()));
    } else {
      EXPECT_FALSE(task->errorMessage.empty()) << "aria2's own words";
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] { return recorder_->Finished().size() >= cases.size(); }));
  std::map<std::string, int> told;
  for (const TrackedTask& task : recorder_->Finished()) ++told[task.id];
  for (const auto& [id, c] : byId) EXPECT_EQ(told[id], 1) << c->what;

  const std::vector<TrackedTask> before = tracker_->Snapshot();
  // The results reach the state file on the tracker thread, a moment later.
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string text = test::ReadFile(StateFile()).value_or("");
    return text.find("\"passed\"") != std::string::npos && text.find("\"failed\"") != std::string::npos &&
           text.find("\"unchecked\"") != std::string::npos;
  }));
  tracker_->Shutdown();
  tracker_ = DownloadTracker::Create(Options());
  const std::vector<TrackedTask> after = tracker_->Snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].gid, before[i].gid);
    EXPECT_EQ(after[i].link, before[i].link);
    EXPECT_EQ(after[i].Path(), before[i].Path());
    EXPECT_EQ(after[i].state, before[i].state);
    EXPECT_EQ(after[i].check, before[i].check) << "the check result is kept, not done again";
    EXPECT_EQ(after[i].errorCode, before[i].errorCode);
    EXPECT_EQ(after[i].addedAtMs, before[i].addedAtMs);
  }
  EXPECT_EQ(tracker_->FindByLink(server_.Url("/pkg/none"))->state, TaskState::Error);
  EXPECT_FALSE(tracker_->FindByLink(server_.Url("/pkg/other")));
  EXPECT_EQ(recorder_->Finished().size(), cases.size()) << "no outcome told twice";
}

TEST_F(DownloadTrackerTest, APausedDownloadResumesFromWhereItStopped) {
  tracker_ = DownloadTracker::Create(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Active && t.doneBytes > 0; }));

  tracker_->Pause(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Paused; }));
  const nlohmann::json inAria2 = Aria2Tasks();
  ASSERT_EQ(inAria2.size(), 1u);
  EXPECT_EQ(inAria2[0]["status"], "paused");

  tracker_->Resume(id);
  std::optional<TrackedTask> ended = WaitFor(id, Ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  EXPECT_TRUE(test::ReadFile(downloads_ / "slow.zip") == *slow_);
  const std::vector<std::string> ranges = SlowRanges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not from the start: " << ranges.back();
}

TEST_F(DownloadTrackerTest, CancelRemovesThePartialFileAndItsControlFileButNeverACompleteOne) {
  tracker_ = DownloadTracker::Create(Options());
  const std::string done = HandOver(server_.Url("/pkg/small"), "done.zip");
  ASSERT_TRUE(WaitFor(done, Ended));
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    return t.doneBytes > 0 && std::filesystem::exists(downloads_ / "slow.zip.aria2");
  }));

  // Actions run in order: once the second is done, so is the first.
  tracker_->Cancel(done);
  tracker_->Cancel(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{"done.zip"});
  EXPECT_TRUE(test::ReadFile(downloads_ / "done.zip") == *small_);
  EXPECT_EQ(Task(done)->state, TaskState::Complete);
  for (const auto& task : Aria2Tasks()) EXPECT_NE(task["gid"], Task(id)->gid) << "aria2 keeps no result of it";

  tracker_->Forget(done);
  EXPECT_FALSE(Task(done)) << "gone from the list at once";
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "done.zip"));
}

TEST_F(DownloadTrackerTest, CancellingADownloadThatFailedOnATakenNameKeepsTheUsersFile) {
  test::WriteFile(downloads_ / "user.zip", "the user's own file");
  tracker_ = DownloadTracker::Create(Options());
  auto agent = DownloadAgent::Create(Manager(downloads_.path()));
  ASSERT_NE(agent, nullptr);
  // As a manager set up by its owner never to rename or overwrite hands it over.
  const nlohmann::json options = {{"out", "user.zip"}, {"auto-file-renaming", "false"}, {"allow-overwrite", "false"}};
  const nlohmann::json added =
      test::RawRpc(agent->port(), "aria2.addUri",
                   {"token:" + agent->secret(), nlohmann::json::array({server_.Url("/pkg/small")}), options});
  ASSERT_TRUE(added.contains("result")) << added.dump();
  tracker_->Track(added["result"], server_.Url("/pkg/small"), "user.zip", downloads_.path());
  const std::string id = tracker_->FindByLink(server_.Url("/pkg/small"))->id;
  std::optional<TrackedTask> failed = WaitFor(id, Ended);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->state, TaskState::Error);
  EXPECT_EQ(failed->errorCode, 13) << failed->errorMessage;

  tracker_->Cancel(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  EXPECT_EQ(test::ReadFile(downloads_ / "user.zip"), "the user's own file");
}

TEST_F(DownloadTrackerTest, Aria2KilledMidDownloadIsStartedAgainAndResumesWithARange) {
  tracker_ = DownloadTracker::Create(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  const std::string gid = Task(id)->gid;
  // Far enough that aria2 has saved its session and its control file.
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    return t.doneBytes > 1024 * 1024 && test::ReadFile(state_ / "aria2.session")->find(gid) != std::string::npos;
  }));
  ASSERT_EQ(recorder_->Started().size(), 1u);
  ASSERT_EQ(::kill(recorder_->Started()[0], SIGKILL), 0);

  std::optional<TrackedTask> ended = WaitFor(id, Ended, 60000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  EXPECT_EQ(ended->gid, gid) << "the same download, back from the session";
  EXPECT_EQ(recorder_->Started().size(), 2u);
  EXPECT_TRUE(test::ReadFile(downloads_ / "slow.zip") == *slow_);
  const std::vector<std::string> ranges = SlowRanges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not started over: " << ranges.back();
}

TEST_F(DownloadTrackerTest, RetryFetchesAFailedOrDamagedDownloadAgainInTheSameRow) {
  const std::shared_ptr<const std::string> good = small_;
  tracker_ = DownloadTracker::Create(Options());
  const std::string name = TokenName(*good);
  const std::string damagedId = HandOver(server_.Url("/flaky/damaged"), name);
  TempFolder other;
  const std::string missingId = HandOver(server_.Url("/flaky/missing"), name, other.path());
  ASSERT_FALSE(damagedId.empty());
  ASSERT_FALSE(missingId.empty());
  std::optional<TrackedTask> failed = WaitFor(damagedId, Ended);
  std::optional<TrackedTask> missing = WaitFor(missingId, Ended);
  ASSERT_TRUE(failed && missing);
  ASSERT_EQ(failed->check, CheckState::Failed);
  ASSERT_EQ(missing->state, TaskState::Error);

  *broken_ = false;
  tracker_->Retry(damagedId);
  tracker_->Retry(missingId);
  for (const TrackedTask* before : {&*failed, &*missing}) {
    std::optional<TrackedTask> again =
        WaitFor(before->id, [&](const TrackedTask& t) { return t.gid != before->gid && Ended(t); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, TaskState::Complete);
    EXPECT_EQ(again->check, CheckState::Passed);
    EXPECT_EQ(again->Path(), before->Path()) << "over the damaged file, not beside it";
    EXPECT_EQ(again->errorCode, 0);
    EXPECT_TRUE(test::ReadFile(again->Path()) == *good);
  }
  EXPECT_EQ(tracker_->Snapshot().size(), 2u);
}

TEST_F(DownloadTrackerTest, ADownloadAria2NoLongerKnowsIsJudgedByTheDisk) {
  test::WriteFile(downloads_ / "done.zip", "complete bytes");
  test::WriteFile(downloads_ / "partial.zip", "part");
  test::WriteFile(downloads_ / "partial.zip.aria2", "control");
  tracker_ = DownloadTracker::Create(Options());
  struct Case {
    const char* gid;
    const char* name;
    TaskState state;
    CheckState check;
  };
  const Case cases[] = {
      {"00000000000000a1", "done.zip", TaskState::Complete, CheckState::Unchecked},
      {"00000000000000a2", "partial.zip", TaskState::Missing, CheckState::Pending},
      {"00000000000000a3", "absent.zip", TaskState::Missing, CheckState::Pending},
  };
  for (const Case& c : cases)
    tracker_->Track(c.gid, "http://127.0.0.1/" + std::string(c.name), c.name, downloads_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TrackedTask> task =
        WaitFor(tracker_->FindByLink("http://127.0.0.1/" + std::string(c.name))->id, Ended);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state, c.state);
    EXPECT_EQ(task->check, c.check);
  }
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "partial.zip.aria2")) << "nothing deleted on a guess";
}

TEST_F(DownloadTrackerTest, AFullDiskIsAria2sErrorNine) {
  TempFolder mountPoint;
  if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  tracker_ = DownloadTracker::Create(Options(mountPoint.path()));
  const std::string id = HandOver(server_.Url("/pkg/slow"), "big.zip", mountPoint.path());
  ASSERT_FALSE(id.empty());
  std::optional<TrackedTask> task = WaitFor(id, Ended);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, TaskState::Error);
  EXPECT_EQ(task->errorCode, 9) << task->errorMessage;
}

}  // namespace
}  // namespace kestrune
