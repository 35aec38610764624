// SPDX-License-Identifier: MIT
#include "download/download_tracker.h"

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

#include "download/aria2_test_support.h"
#include "support/loopback_server.h"
#include "web/codepage.h"

namespace kestrune {
namespace {

using test::TempFolder;

// Hashes the bytes with OpenSSL's one-shot EVP_Digest using MD5, then writes each digest byte as
// two lowercase hex digits, high nibble first: a byte 0xa3 becomes "a3". The 16-byte MD5 digest
// therefore gives 32 characters.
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
  // Each byte is the top 8 bits of a 32-bit state stepped once per byte. Unsigned arithmetic wraps
  // modulo 2^32, so the same size and seed always give the same bytes, and seeds 1 and 2 give the
  // two different packages the fixture uses.
  auto bytes = std::make_shared<std::string>(size, '\0');
  // The seed is folded into the starting state, and the +1 makes seed 0 start from 1.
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
  // rfind with position 0 only matches at the start, so this is a starts-with test. An empty
  // header, as SlowRanges records when no Range was sent, gives -1.
  if (header.rfind("bytes=", 0) != 0) return -1;
  // Skips the six characters of "bytes=". std::stoll stops at the '-', so "bytes=1048576-" gives
  // 1048576.
  return std::stoll(header.substr(6));
}

// What the tracker's threads report, kept alive by them as long as they run.
struct Recorder {
  // Guards both vectors. The tracker's and the manager's callbacks push from their own threads
  // while the test reads.
  std::mutex mutex;
  std::vector<TrackedTask> finished;
  std::vector<int> started;

  // Returns a copy taken under the lock, so the test can iterate without holding the mutex while
  // callbacks keep appending.
  std::vector<TrackedTask> Finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return finished;
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
};

// Each test gets a loopback HTTP server serving the packages, temporary download and state
// folders, and a tracker that the test itself creates. Every agent and tracker is built from
// Manager(), so they all share one RPC port and one secret file, and they reach the same aria2.
class DownloadTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // small_ is served plainly. slow_ also gets 400 * 1024 and the stop flag, so it can be
    // interrupted by pause, kill and cancel.
    test::ServePackage(server_, "/pkg/small", small_);
    test::ServePackage(server_, "/pkg/slow", slow_, 400 * 1024, stopServing_);
    // Broken (damaged bytes, or not found) until told otherwise.
    auto serve = [broken = broken_, good = small_](const httplib::Request&, httplib::Response& res) {
      // A damaged body has the right length but every byte is 'x'. A size check still matches
      // while the MD5 token in the name does not.
      res.set_content(*broken ? std::string(good->size(), 'x') : *good, "application/octet-stream");
    };
    // Both handlers capture shared_ptrs, not `this`, so a request arriving late still finds the
    // flag and the bytes.
    server_.server().Get("/flaky/damaged", serve);
    server_.server().Get("/flaky/missing",
                         [broken = broken_, serve](const httplib::Request& req, httplib::Response& res) {
                           // While broken, the missing route answers 404, which the tracker is
                           // expected to record as an Error row.
                           if (*broken)
                             res.status = 404;
                           else
                             serve(req, res);
                         });
    // Started only after every route is registered, so no request can reach an unregistered path.
    server_.Start();
  }

  void TearDown() override {
    // The tracker is shut down before the started pids are read. The list then also holds any
    // aria2 the tracker started again, as in the kill test, and every one of them is killed.
    if (tracker_) tracker_->Shutdown();
    *stopServing_ = true;
    for (int pid : recorder_->Started()) test::KillStarted(pid);
  }

  DownloadManagerConfig Manager(const std::string& folder) const {
    DownloadManagerConfig config;
    // All agents use this same port and secret file. That lets HandOver and Aria2Tasks talk to the
    // aria2 the tracker follows.
    config.rpcPort = aria2Port_;
    config.downloadFolder = folder;
    config.secretFile = state_ / "aria2.conf";
    config.userConfigFile = state_ / "no-user-aria2.conf";
    // A one-second save interval lets the kill test find the gid in aria2.session quickly.
    config.sessionSaveIntervalSeconds = 1;
    config.startTimeoutMs = 8000;
    // aria2's --stop-with-process option ties each started aria2 to this test process. TearDown
    // also kills them by pid.
    config.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
    // Records every pid the manager launches, so tests can count starts and TearDown can kill
    // them.
    config.started = [recorder = recorder_](int pid) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->started.push_back(pid);
    };
    return config;
  }

  TrackerOptions Options(const std::string& folder = "") const {
    TrackerOptions options;
    // An empty folder means the shared downloads_ folder. Only the full-disk test passes its own.
    options.manager = Manager(folder.empty() ? downloads_.path() : folder);
    options.stateFile = StateFile();
    // Short poll intervals keep each WaitFor short.
    options.watchedPollMs = 100;
    options.idlePollMs = 200;
    // Every outcome the tracker reports is kept as a copy. The first test counts them per id to
    // check that each is told exactly once.
    options.finished = [recorder = recorder_](const TrackedTask& task) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->finished.push_back(task);
    };
    return options;
  }

  std::string StateFile() const { return state_ / "downloads.json"; }

  // aria2's own view of its downloads.
  nlohmann::json Aria2Tasks() const {
    // Builds a fresh agent from the same config, so its port and secret reach the running aria2.
    // If the agent cannot be created, the result is a null json with size 0.
    auto agent = DownloadAgent::Create(Manager(downloads_.path()));
    return agent ? test::AllTasks(agent->port(), agent->secret()) : nlohmann::json();
  }

  // Hands `link` to aria2 as the download window does, and to the tracker.
  // The task's id.
  std::string HandOver(const std::string& link, const std::string& name, const std::string& folder = "") {
    // The folder defaults to downloads_. If the agent fails, or commits anything but exactly one
    // gid, the result is an empty id, which callers assert against.
    auto agent = DownloadAgent::Create(Manager(folder.empty() ? downloads_.path() : folder));
    if (!agent) return {};
    agent->AddTask(link, name, "");
    // Only after this commit does committed() hold the gid aria2 gave the added link.
    agent->CommitTasks2(1);
    if (agent->committed().size() != 1) return {};
    // The tracker learns the gid along with the link, the name and the agent's folder.
    const std::string id = tracker_->Track(agent->committed()[0], link, name, agent->folder());
    // The id handed back is the row's, and following the same download again
    // gives the same row.
    for (const TrackedTask& task : tracker_->Snapshot())
      if (task.gid == agent->committed()[0] && task.id == id &&
          tracker_->Track(agent->committed()[0], link, name, agent->folder()) == id)
        return id;
    return {};
  }

  // A linear search of a Snapshot copy. It gives nullopt once the row is forgotten or was never
  // tracked.
  std::optional<TrackedTask> Task(const std::string& id) {
    for (TrackedTask& task : tracker_->Snapshot())
      if (task.id == id) return task;
    return std::nullopt;
  }

  template <typename Condition>
  std::optional<TrackedTask> WaitFor(const std::string& id, Condition condition, int timeoutMs = 30000) {
    // Returns the last task seen, even when the wait timed out before the condition held. Callers
    // therefore check the fields after it, not just that it is set.
    std::optional<TrackedTask> seen;
    test::WaitUntil(
        [&] {
          seen = Task(id);
          return seen && condition(*seen);
        },
        timeoutMs);
    return seen;
  }

  // A Complete row counts as ended only once its check has left Pending and Checking, so the check
  // result read afterwards is final. Error, Missing and Cancelled end at once.
  static bool Ended(const TrackedTask& t) {
    return (t.state == TaskState::Complete && t.check != CheckState::Pending && t.check != CheckState::Checking) ||
           t.state == TaskState::Error || t.state == TaskState::Missing || t.state == TaskState::Cancelled;
  }

  // The Range header of each request for /pkg/slow, in the order the server got them. A request
  // without one gives "", which RangeStart maps to -1.
  std::vector<std::string> SlowRanges() const {
    std::vector<std::string> ranges;
    for (const auto& request : server_.Requests())
      if (request.path == "/pkg/slow") ranges.push_back(request.Header("Range"));
    return ranges;
  }

  // 600 KiB from seed 1 and 2 MiB from seed 2, so the two packages never share content.
  const std::shared_ptr<const std::string> small_ = Package(600 * 1024);
  const std::shared_ptr<const std::string> slow_ = Package(2 * 1024 * 1024, 2);
  const std::shared_ptr<std::atomic<bool>> stopServing_ = std::make_shared<std::atomic<bool>>(false);
  // Starts true, so the flaky routes fail until a test clears it.
  const std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(true);
  const std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // Used as the RPC port of every config built by Manager().
  const int aria2Port_ = test::DeadPort();
  test::LoopbackServer server_;
  TempFolder downloads_;
  TempFolder state_;
  std::shared_ptr<DownloadTracker> tracker_;
};

// One row of the outcome table: the path served, the name handed over and what the tracker must
// end with.
struct OutcomeCase {
  const char* what;
  std::string path;
  std::string fileName;  // as handed over
  TaskState state;
  CheckState check;
  // 0 when the download did not fail.
  int errorCode;
  std::string savedAs = {};  // empty: fileName
};

TEST_F(DownloadTrackerTest, EachDownloadEndsInItsOutcomeOnceAndARestartShowsItWithoutHashingAgain) {
  const std::string good = TokenName(*small_);
  // The search starts at index 4, past "pkg_", and ".zip" holds none of the letters a to f, so a
  // hit can only come from the ten token characters.
  ASSERT_NE(good.find_first_of("abcdef", 4), std::string::npos) << "a token of digits only would be none";
  // "token differs" carries a made-up hex token that cannot match the bytes. "name taken" expects
  // aria2 to save beside the user's file as taken.1.zip.
  const std::vector<OutcomeCase> cases = {
      {"token matches", "/pkg/small", good, TaskState::Complete, CheckState::Passed, 0},
      {"token differs", "/pkg/small", "pkg_abcdef0123.zip", TaskState::Complete, CheckState::Failed, 0},
      {"no token", "/pkg/small", "pkg.zip", TaskState::Complete, CheckState::Unchecked, 0},
      {"not found", "/pkg/none", "gone_abcdef0123.zip", TaskState::Error, CheckState::Pending, 3},
      {"name taken", "/pkg/small", "taken.zip", TaskState::Complete, CheckState::Unchecked, 0, "taken.1.zip"},
  };
  // Written before any hand-over, so aria2 finds taken.zip already there.
  test::WriteFile(downloads_ / "taken.zip", "the user's own file");
  tracker_ = DownloadTracker::Create(Options());
  // Keyed by id, so the later loop runs in id order rather than table order. SCOPED_TRACE names
  // the case when one fails.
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
    // The tracker's fileName must follow a rename that aria2 makes, as in the taken.zip case.
    EXPECT_EQ(task->fileName, c->savedAs.empty() ? c->fileName : c->savedAs) << "the name aria2 settled on";
    if (c->state == TaskState::Complete) {
      EXPECT_TRUE(test::ReadFile(task->Path()) == *small_) << "the file is kept whatever the check says";
      EXPECT_EQ(task->totalBytes, static_cast<std::int64_t>(small_->size()));
    } else {
      EXPECT_FALSE(task->errorMessage.empty()) << "aria2's own words";
    }
  }
  // Waits until at least one report per case has come, then counts the reports per id. Any id
  // reported twice shows up as 2.
  ASSERT_TRUE(test::WaitUntil([&] { return recorder_->Finished().size() >= cases.size(); }));
  std::map<std::string, int> told;
  for (const TrackedTask& task : recorder_->Finished()) ++told[task.id];
  for (const auto& [id, c] : byId) EXPECT_EQ(told[id], 1) << c->what;

  // Taken after every row has ended, as the reference for the reload.
  const std::vector<TrackedTask> before = tracker_->Snapshot();
  // The results reach the state file on the tracker thread, a moment later.
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string text = test::ReadFile(StateFile()).value_or("");
    return text.find("\"passed\"") != std::string::npos && text.find("\"failed\"") != std::string::npos &&
           text.find("\"unchecked\"") != std::string::npos;
  }));
  tracker_->Shutdown();
  // A new tracker over the same state file. The index-by-index comparison relies on Snapshot
  // keeping the same order after the file is read back.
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
  // Lookup by link works on reloaded rows. A link never tracked gives an empty result.
  EXPECT_EQ(tracker_->FindByLink(server_.Url("/pkg/none"))->state, TaskState::Error);
  EXPECT_FALSE(tracker_->FindByLink(server_.Url("/pkg/other")));
  // Reading the rows back must not call finished again for outcomes already reported.
  EXPECT_EQ(recorder_->Finished().size(), cases.size()) << "no outcome told twice";
}

TEST_F(DownloadTrackerTest, APausedDownloadResumesFromWhereItStopped) {
  tracker_ = DownloadTracker::Create(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  // Waits for bytes to arrive, so Pause hits a download that is actually running.
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Active && t.doneBytes > 0; }));

  tracker_->Pause(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Paused; }));
  // Checks aria2's own status too, not just the tracker's row.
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
  // At least two requests are needed, the first fetch and the resumed one. The last must start
  // past byte 0 to prove a resume rather than a fresh download.
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not from the start: " << ranges.back();
}

TEST_F(DownloadTrackerTest, CancelRemovesThePartialFileAndItsControlFileButNeverACompleteOne) {
  tracker_ = DownloadTracker::Create(Options());
  const std::string done = HandOver(server_.Url("/pkg/small"), "done.zip");
  // The small download has fully ended before the slow one is started.
  ASSERT_TRUE(WaitFor(done, Ended));
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  // Waits until slow.zip.aria2 exists, so the cancel has a partial file and its control file to
  // remove.
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    return t.doneBytes > 0 && std::filesystem::exists(downloads_ / "slow.zip.aria2");
  }));

  // Actions run in order: once the second is done, so is the first.
  tracker_->Cancel(done);
  tracker_->Cancel(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  // Only done.zip is left. Both slow.zip and slow.zip.aria2 are gone, while the completed
  // download's file stays.
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{"done.zip"});
  EXPECT_TRUE(test::ReadFile(downloads_ / "done.zip") == *small_);
  EXPECT_EQ(Task(done)->state, TaskState::Complete);
  // The cancelled gid must not stay in aria2's list, not even as a stopped result.
  for (const auto& task : Aria2Tasks()) EXPECT_NE(task["gid"], Task(id)->gid) << "aria2 keeps no result of it";

  // Forget removes the row at once. The file on disk is left alone.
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
  // Tracked straight from the raw addUri result, without an agent commit. Track's returned id is
  // not used here.
  tracker_->Track(added["result"], server_.Url("/pkg/small"), "user.zip", downloads_.path());
  // The id is found again by link instead.
  const std::string id = tracker_->FindByLink(server_.Url("/pkg/small"))->id;
  std::optional<TrackedTask> failed = WaitFor(id, Ended);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->state, TaskState::Error);
  // The expected failure code for this case is 13, and the message is printed if the code differs.
  EXPECT_EQ(failed->errorCode, 13) << failed->errorMessage;

  tracker_->Cancel(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  // Cancelling the failed row must leave the user's file byte for byte.
  EXPECT_EQ(test::ReadFile(downloads_ / "user.zip"), "the user's own file");
}

TEST_F(DownloadTrackerTest, Aria2KilledMidDownloadIsStartedAgainAndResumesWithARange) {
  tracker_ = DownloadTracker::Create(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  const std::string gid = Task(id)->gid;
  // Far enough that aria2 has saved its session and its control file.
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    // Past 1 MiB of the 2 MiB package, and with the gid already written to aria2.session, so a new
    // aria2 can restore the download from where it was.
    return t.doneBytes > 1024 * 1024 && test::ReadFile(state_ / "aria2.session")->find(gid) != std::string::npos;
  }));
  ASSERT_EQ(recorder_->Started().size(), 1u);
  // Exactly one aria2 has been started so far, and it is killed outright. The tracker must start a
  // second one, checked below as a count of 2.
  ASSERT_EQ(::kill(recorder_->Started()[0], SIGKILL), 0);

  // 60 s instead of the default 30 s, to allow for the restart and the rest of the transfer.
  std::optional<TrackedTask> ended = WaitFor(id, Ended, 60000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  // The same gid shows the download came back from the session, not from a new add.
  EXPECT_EQ(ended->gid, gid) << "the same download, back from the session";
  EXPECT_EQ(recorder_->Started().size(), 2u);
  EXPECT_TRUE(test::ReadFile(downloads_ / "slow.zip") == *slow_);
  const std::vector<std::string> ranges = SlowRanges();
  ASSERT_GE(ranges.size(), 2u);
  // The last request must carry a Range past 0, so the file was continued rather than fetched
  // again.
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not started over: " << ranges.back();
}

TEST_F(DownloadTrackerTest, RetryFetchesAFailedOrDamagedDownloadAgainInTheSameRow) {
  const std::shared_ptr<const std::string> good = small_;
  tracker_ = DownloadTracker::Create(Options());
  const std::string name = TokenName(*good);
  // Both rows carry the real token of the good bytes, so the damaged body fails the check.
  const std::string damagedId = HandOver(server_.Url("/flaky/damaged"), name);
  TempFolder other;
  // Saved in another folder, so the two rows do not compete for the same file name.
  const std::string missingId = HandOver(server_.Url("/flaky/missing"), name, other.path());
  ASSERT_FALSE(damagedId.empty());
  ASSERT_FALSE(missingId.empty());
  std::optional<TrackedTask> failed = WaitFor(damagedId, Ended);
  std::optional<TrackedTask> missing = WaitFor(missingId, Ended);
  ASSERT_TRUE(failed && missing);
  // The damaged download completes but fails its check, while the missing one ends as an Error
  // row.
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
  // A retry reuses the row. No third row appears.
  EXPECT_EQ(tracker_->Snapshot().size(), 2u);
}

TEST_F(DownloadTrackerTest, ADownloadAria2NoLongerKnowsIsJudgedByTheDisk) {
  // These files exist before tracking begins, for gids aria2 has never had.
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
  // A file without a control file counts as Complete but Unchecked. A file that still has its
  // .aria2, or no file at all, counts as Missing.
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
  // The leftover control file of the partial row is not removed.
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "partial.zip.aria2")) << "nothing deleted on a guess";
}

TEST_F(DownloadTrackerTest, AFullDiskIsAria2sErrorNine) {
  TempFolder mountPoint;
  // Mounting needs privileges, so the test is skipped where mount fails. The 1 MiB tmpfs is
  // smaller than the 2 MiB slow package.
  if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  // Runs at the end of the test body, before TearDown shuts the tracker down. MNT_DETACH lets the
  // unmount go through even if files on it are still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  // The tracker and the agent both use the small mount as their download folder.
  tracker_ = DownloadTracker::Create(Options(mountPoint.path()));
  const std::string id = HandOver(server_.Url("/pkg/slow"), "big.zip", mountPoint.path());
  ASSERT_FALSE(id.empty());
  std::optional<TrackedTask> task = WaitFor(id, Ended);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, TaskState::Error);
  // A full disk must show up as error code 9, with aria2's message printed if not.
  EXPECT_EQ(task->errorCode, 9) << task->errorMessage;
}

// Stands in for aria2: answers the version and the status polls, and records
// every request it gets.
class FakeAria2 {
 public:
  // Parses with exceptions off. getVersion gets a version, so the tracker finds an aria2 at this
  // port. Each system.multicall sub-call gets its own status, wrapped in a one-element array as
  // multicall results are.
  FakeAria2() {
    server_.server().Post("/jsonrpc", [done = done_](const httplib::Request& req, httplib::Response& res) {
      const nlohmann::json call = nlohmann::json::parse(req.body, nullptr, false);
      nlohmann::json result;
      // Any version string does, as long as the reply carries one.
      if (call.value("method", "") == "aria2.getVersion") result = {{"version", "1.36.0"}};
      if (call.value("method", "") == "system.multicall") {
        result = nlohmann::json::array();
        for (const auto& entry : call["params"][0]) {
          const std::string gid = entry["params"][1];
          result.push_back(nlohmann::json::array({{{"gid", gid},
                                                   {"status", *done ? "complete" : "active"},
                                                   {"totalLength", "100"},
                                                   {"completedLength", *done ? "100" : "50"},
                                                   {"downloadSpeed", "10"},
                                                   {"files", nlohmann::json::array()}}}));
        }
      }
      // Echoes the call's id, so the reply matches the request.
      res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", call.value("id", "")}, {"result", result}}.dump(),
                      "application/json");
    });
    server_.Start();
  }

  int port() const { return server_.port(); }
  void Finish() { *done_ = true; }
  // The calls of every status poll so far.
  std::vector<nlohmann::json> Polls() const {
    std::vector<nlohmann::json> polls;
    for (const auto& request : server_.Requests()) {
      nlohmann::json call = nlohmann::json::parse(request.body, nullptr, false);
      if (call.is_object() && call.value("method", "") == "system.multicall") polls.push_back(call["params"][0]);
    }
    return polls;
  }

 private:
  // Shared with the handler, so Finish turns every later status into complete with 100 of 100.
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  test::LoopbackServer server_;
};

// Builds a version-1 state file. Complete rows are marked passed and all others pending, and the
// folder does not exist, so nothing is looked for on disk.
std::string StateWith(const std::vector<std::pair<std::string, std::string>>& gidsAndStates) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& [gid, state] : gidsAndStates)
    tasks.push_back({{"id", "id-" + gid},
                     {"gid", gid},
                     {"link", "http://127.0.0.1/" + gid},
                     {"fileName", gid},
                     {"folder", "/nonexistent"},
                     {"state", state},
                     {"check", state == "complete" ? "passed" : "pending"},
                     {"addedAtMs", 1}});
  return nlohmann::json{{"version", 1}, {"tasks", tasks}}.dump();
}

TEST(DownloadTrackerPollTest, OnlyTheUnfinishedArePolledInOneCallAndNothingOnceAllEnded) {
  FakeAria2 aria2;
  TempFolder state;
  // The secret must reach the poll as "token:s3cret".
  test::WriteFile(state / "aria2.conf", "rpc-secret=s3cret\n");
  test::WriteFile(state / "downloads.json", StateWith({{"00000000000000a1", "active"},
                                                       {"00000000000000a2", "complete"},
                                                       {"00000000000000a3", "error"},
                                                       {"00000000000000a4", "paused"}}));
  TrackerOptions options;
  options.stateFile = state / "downloads.json";
  options.manager.rpcPort = aria2.port();
  options.manager.secretFile = state / "aria2.conf";
  options.manager.userConfigFile = state / "no-user-aria2.conf";
  // Never starting aria2 keeps the tracker talking only to the fake.
  options.manager.startIfMissing = false;
  options.watchedPollMs = 20;
  options.idlePollMs = 20;
  auto tracker = DownloadTracker::Create(options);

  ASSERT_TRUE(test::WaitUntil([&] { return !aria2.Polls().empty(); }));
  const nlohmann::json poll = aria2.Polls()[0];
  // Of the four rows, only the active one (a1) and the paused one (a4) are polled, in a single
  // multicall. The complete and error rows are skipped.
  ASSERT_EQ(poll.size(), 2u) << poll.dump();
  const std::vector<std::string> keys = {"gid",           "status",    "totalLength",  "completedLength",
                                         "downloadSpeed", "errorCode", "errorMessage", "files"};
  std::vector<std::string> gids;
  for (const auto& call : poll) {
    EXPECT_EQ(call["methodName"], "aria2.tellStatus");
    EXPECT_EQ(call["params"][0], "token:s3cret");
    // Each sub-call asks for exactly these keys, in this order.
    EXPECT_EQ(call["params"][2].get<std::vector<std::string>>(), keys);
    gids.push_back(call["params"][1]);
  }
  EXPECT_EQ(gids, (std::vector<std::string>{"00000000000000a1", "00000000000000a4"}));

  aria2.Finish();
  // Once Finish is set, the next poll turns both polled rows Complete, so every row becomes
  // Complete or Error.
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const TrackedTask& task : tracker->Snapshot())
      if (task.state != TaskState::Complete && task.state != TaskState::Error) return false;
    return true;
  }));
  // Many poll intervals, and not one poll more: nothing is left to follow.
  const std::size_t polls = aria2.Polls().size();
  // Ten sleeps of 20 ms, each the length of one poll interval. If polling went on, the count would
  // grow.
  for (int i = 0; i < 10; ++i) {
    tracker->Snapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(aria2.Polls().size(), polls);
  tracker->Shutdown();
}

// Run in a child process: the exit code says how the end went.
[[noreturn]] void EndWhileTheTrackerWaits() {
  // Takes connections into its backlog and never answers them.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port. getsockname then reads back the port that was
  // picked.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 16);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  TempFolder state;
  test::WriteFile(state / "downloads.json", StateWith({{"00000000000000a1", "active"}}));
  TrackerOptions options;
  options.stateFile = state / "downloads.json";
  options.manager.rpcPort = ntohs(address.sin_port);
  options.manager.secretFile = state / "aria2.conf";
  options.manager.userConfigFile = state / "no-user-aria2.conf";
  options.manager.startIfMissing = false;
  // A poll would wait a full minute for an answer. The exit code then shows whether the tracker's
  // end waited for it.
  options.manager.answerTimeoutMs = 60000;
  const auto before = std::chrono::steady_clock::now();
  {
    // Scoped, so the tracker is destroyed while its poll is still unanswered.
    auto tracker = DownloadTracker::Create(options);
    // Its poll is in the backlog: the tracker thread waits for the answer.
    pollfd pending{listener, POLLIN, 0};
    // The listener turns readable once the tracker's connection is in the backlog. If that does
    // not happen within 10 s, the child exits with 2.
    if (::poll(&pending, 1, 10000) != 1) std::exit(2);
  }
  // The tracker went without waiting for the minute-long call.
  std::exit(std::chrono::steady_clock::now() - before < std::chrono::seconds(30) ? 0 : 3);
}

// The threadsafe style re-runs the test binary for the child, which matters because the tracker
// starts threads. Exit code 0 means the end came in under 30 s.
TEST(DownloadTrackerExitTest, TheProgramEndsWhileTheTrackerWaitsOnAnAria2ThatNeverAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndWhileTheTrackerWaits(), ::testing::ExitedWithCode(0), "");
}

struct DamagedCase {
  const char* name;
  std::string content;
};

class DamagedStateFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedStateFileTest, IsSetAsideAndTheListStartsEmpty) {
  TempFolder state;
  const std::string file = state / "downloads.json";
  test::WriteFile(file, GetParam().content);
  TrackerOptions options;
  options.stateFile = file;
  // Nothing may reach for aria2 over a list it could not read.
  options.manager.rpcPort = test::DeadPort();
  options.manager.executable = "/nonexistent/aria2c";
  auto tracker = DownloadTracker::Create(options);

  EXPECT_TRUE(tracker->Snapshot().empty());
  // The damaged file is renamed aside with the prefix downloads.json.damaged-, and nothing else is
  // left in the folder.
  std::vector<std::string> names = test::FileNames(state.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("downloads.json.damaged-", 0), 0u) << names[0];
  EXPECT_EQ(test::ReadFile(state / names[0]), GetParam().content) << "kept as it was";

  // The next change writes a good list in its place.
  tracker->Track("0000000000000001", "http://127.0.0.1/a.zip", "a.zip", state.path());
  // Tracking a, forgetting it and then tracking b. The file must end up listing b and not a, so
  // later writes replace the list.
  tracker->Forget(tracker->Snapshot()[0].id);
  tracker->Track("0000000000000002", "http://127.0.0.1/b.zip", "b.zip", state.path());
  EXPECT_TRUE(test::WaitUntil([&] {
    auto text = test::ReadFile(file);
    return text && text->find("b.zip") != std::string::npos && text->find("a.zip") == std::string::npos;
  }));
  tracker->Shutdown();
}

// A task with every field set, from which the damaged cases are built.
const std::string kGoodTask =
    R"({"id":"t1","gid":"2089b05ecca3d829","link":"http://x/a.zip","fileName":"a.zip","folder":"/tmp",)"
    R"("state":"complete","check":"passed","addedAtMs":1})";

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedStateFileTest,
    ::testing::Values(DamagedCase{"Truncated", R"({"version":1,"tasks":[)" + kGoodTask.substr(0, 40)},
                      DamagedCase{"Empty", ""}, DamagedCase{"NotJson", "<html>downloads</html>"},
                      DamagedCase{"TasksNotAList", R"({"version":1,"tasks":{}})"},
                      DamagedCase{"TaskMissingItsLink",
                                  R"({"version":1,"tasks":[{"id":"t1","gid":"g","fileName":"a","folder":"/",)"
                                  R"("state":"complete","check":"passed","addedAtMs":1}]})"},
                      DamagedCase{"UnknownState",
                                  R"({"version":1,"tasks":[)" +
                                      std::string(kGoodTask).replace(kGoodTask.find("complete"), 8, "exploded") + "]}"},
                      DamagedCase{"FutureVersion", R"({"version":2,"tasks":[)" + kGoodTask + "]}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same dead port and missing executable as above. A good file is read in and left under its
// own name, with no damaged copy made.
TEST(DownloadTrackerStateTest, AGoodFileIsReadAsItIs) {
  TempFolder state;
  const std::string file = state / "downloads.json";
  test::WriteFile(file, R"({"version":1,"tasks":[)" + kGoodTask + "]}");
  TrackerOptions options;
  options.stateFile = file;
  options.manager.rpcPort = test::DeadPort();
  options.manager.executable = "/nonexistent/aria2c";
  auto tracker = DownloadTracker::Create(options);
  const std::vector<TrackedTask> tasks = tracker->Snapshot();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "t1");
  // Path() joins the folder and the file name.
  EXPECT_EQ(tasks[0].Path(), "/tmp/a.zip");
  EXPECT_EQ(tasks[0].check, CheckState::Passed);
  EXPECT_EQ(test::FileNames(state.path()), std::vector<std::string>{"downloads.json"});
}

// Saves XDG_STATE_HOME and puts it back afterwards, or unsets it if it was unset, so other tests
// see the environment as it was.
TEST(DefaultStateFolderTest, LivesInTheUsersStateHome) {
  const char* old = std::getenv("XDG_STATE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", "/var/state/someone", 1);
  // The default folder is kestrune under XDG_STATE_HOME.
  EXPECT_EQ(DefaultStateFolder(), "/var/state/someone/kestrune");
  if (old)
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace kestrune
