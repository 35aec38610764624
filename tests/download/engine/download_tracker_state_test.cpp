// SPDX-License-Identifier: MIT
// The tracker without a real aria2: what its polls carry, its end while a
// call hangs, and its state file.
#include "download/engine/download_tracker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/engine/aria2_test_support.h"
#include "support/loopback_server.h"
#include "web/curl_global.h"

// Every fsync of the test's process comes here: while a SlowDisk holds it,
// the caller waits, as on a disk that takes seconds to flush (a USB drive, a
// home folder over the network).
namespace {
std::mutex fsyncMutex;
std::condition_variable fsyncChanged;
bool fsyncHeld = false;
int fsyncsWaiting = 0;
}  // namespace

extern "C" int fsync(int fd) {
  {
    std::unique_lock<std::mutex> lock(fsyncMutex);
    ++fsyncsWaiting;
    fsyncChanged.notify_all();
    fsyncChanged.wait(lock, [] { return !fsyncHeld; });
    --fsyncsWaiting;
  }
  static auto* const real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace kestrune {
namespace {

using test::TempFolder;

// libcurl is loaded by the first thread that needs it. Loaded here, on the
// main thread, the TLS libraries it brings in are not freed at exit under a
// tracker thread that loaded them and is still running, an order the dynamic
// loader keeps but ThreadSanitizer cannot see.
const bool kCurlLoaded = EnsureCurlReady();

// Stands in for aria2: answers the version, the status polls and the status
// of one download, and records every request it gets.
class FakeAria2 {
 public:
  // What it says of one download asked about alone, as a cancel does.
  enum class Status { Removed, RefusedOnce, StillActive };

  FakeAria2() {
    server_.server().Post(
        "/jsonrpc", [done = done_, status = status_](const httplib::Request& req, httplib::Response& res) {
          const nlohmann::json call = nlohmann::json::parse(req.body, nullptr, false);
          nlohmann::json result;
          if (call.value("method", "") == "aria2.getVersion") result = {{"version", "1.36.0"}};
          if (call.value("method", "") == "aria2.tellStatus") {
            Status expected = Status::RefusedOnce;
            if (status->compare_exchange_strong(expected, Status::Removed)) {
              // As an aria2 that was restarted with another secret answers.
              res.set_content(nlohmann::json{{"jsonrpc", "2.0"},
                                             {"id", call.value("id", "")},
                                             {"error", {{"code", 1}, {"message", "Unauthorized"}}}}
                                  .dump(),
                              "application/json");
              return;
            }
            result = {{"status", status->load() == Status::StillActive ? "active" : "removed"}};
          }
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
          res.set_content(nlohmann::json{{"jsonrpc", "2.0"}, {"id", call.value("id", "")}, {"result", result}}.dump(),
                          "application/json");
        });
    server_.Start();
  }

  int port() const { return server_.port(); }
  void Finish() { *done_ = true; }
  void SetStatus(Status status) { *status_ = status; }
  // The method of every request so far, in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> methods;
    for (const auto& request : server_.Requests()) {
      const nlohmann::json call = nlohmann::json::parse(request.body, nullptr, false);
      if (call.is_object()) methods.push_back(call.value("method", ""));
    }
    return methods;
  }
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
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<Status>> status_ = std::make_shared<std::atomic<Status>>(Status::Removed);
  test::LoopbackServer server_;
};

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

// A tracker of the list in `state` that finds its aria2 on `port`, starts
// none, and polls every 20 ms; `userConfig`: the user's aria2 configuration.
TrackerOptions OptionsFor(const TempFolder& state, int port, const std::string& userConfig = "no-user-aria2.conf") {
  TrackerOptions options;
  options.stateFile = state / "downloads.json";
  options.manager.rpcPort = port;
  options.manager.secretFile = state / "aria2.conf";
  options.manager.userConfigFile = state / userConfig;
  options.manager.startIfMissing = false;
  options.watchedPollMs = 20;
  options.idlePollMs = 20;
  options.manager.downloadFolder = "/nonexistent";
  return options;
}

TEST(DownloadTrackerPollTest, OnlyTheUnfinishedArePolledInOneCallAndNothingOnceAllEnded) {
  FakeAria2 aria2;
  TempFolder state;
  // The user's aria2 as their configuration names it: only such a one, or
  // one Kestrune started, is sent a secret.
  test::WriteFile(state / "user-aria2.conf",
                  "rpc-listen-port=" + std::to_string(aria2.port()) + "\nrpc-secret=s3cret\n");
  test::WriteFile(state / "downloads.json", StateWith({{"00000000000000a1", "active"},
                                                       {"00000000000000a2", "complete"},
                                                       {"00000000000000a3", "error"},
                                                       {"00000000000000a4", "paused"}}));
  auto tracker = DownloadTracker::Create(OptionsFor(state, aria2.port(), "user-aria2.conf"));
  tracker->Start();

  ASSERT_TRUE(test::WaitUntil([&] { return !aria2.Polls().empty(); }));
  const nlohmann::json poll = aria2.Polls()[0];
  ASSERT_EQ(poll.size(), 2u) << poll.dump();
  // No path: the rows' own records say where their files are.
  const std::vector<std::string> keys = {"gid",           "status",    "totalLength", "completedLength",
                                         "downloadSpeed", "errorCode", "errorMessage"};
  std::vector<std::string> gids;
  for (const auto& call : poll) {
    EXPECT_EQ(call["methodName"], "aria2.tellStatus");
    EXPECT_EQ(call["params"][0], "token:s3cret");
    EXPECT_EQ(call["params"][2].get<std::vector<std::string>>(), keys);
    gids.push_back(call["params"][1]);
  }
  EXPECT_EQ(gids, (std::vector<std::string>{"00000000000000a1", "00000000000000a4"}));

  aria2.Finish();
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const TrackedTask& task : tracker->Snapshot())
      if (task.state != TaskState::Complete && task.state != TaskState::Error) return false;
    return true;
  }));
  // Many poll intervals, and not one poll more: nothing is left to follow.
  const std::size_t polls = aria2.Polls().size();
  for (int i = 0; i < 10; ++i) {
    tracker->Snapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(aria2.Polls().size(), polls);
  tracker->Shutdown();
}

// A cancel asks aria2 to let go of the download, then whether it has. When
// aria2 goes away between the two, the cancel waits for the next aria2; when
// the program ends between them, nothing more is sent.
TEST(DownloadTrackerCancelTest, AnAria2GoneOrAnEndBetweenTheCallsOfACancelStopsIt) {
  for (const FakeAria2::Status status : {FakeAria2::Status::RefusedOnce, FakeAria2::Status::StillActive}) {
    const bool ends = status == FakeAria2::Status::StillActive;
    SCOPED_TRACE(ends ? "the program ends" : "aria2 refuses");
    FakeAria2 aria2;
    TempFolder state;
    test::WriteFile(state / "downloads.json", StateWith({{"00000000000000a1", "active"}}));
    auto tracker = DownloadTracker::Create(OptionsFor(state, aria2.port()));
    tracker->Start();
    ASSERT_TRUE(test::WaitUntil([&] { return !aria2.Polls().empty(); }));
    aria2.SetStatus(status);
    tracker->Cancel("id-00000000000000a1");
    const auto asked = [&](const std::string& method) {
      const std::vector<std::string> methods = aria2.Methods();
      return std::count(methods.begin(), methods.end(), method);
    };
    if (ends) {
      ASSERT_TRUE(test::WaitUntil([&] { return asked("aria2.tellStatus") > 0; }));
      tracker->Shutdown();
      EXPECT_EQ(asked("aria2.removeDownloadResult"), 0);
    } else {
      ASSERT_TRUE(test::WaitUntil([&] {
        const std::vector<TrackedTask> rows = tracker->Snapshot();
        return rows.size() == 1 && rows[0].state == TaskState::Cancelled;
      }));
      // Asked again of the aria2 found again, and only of it.
      EXPECT_EQ(asked("aria2.forceRemove"), 2);
      EXPECT_EQ(asked("aria2.removeDownloadResult"), 1);
      tracker->Shutdown();
    }
  }
}

// A list that cannot be saved (a full disk, say) is told, tried again a while
// later rather than at once and again at once, and saved once it can be.
TEST(DownloadTrackerStateTest, AListThatCannotBeSavedIsTriedAgainLaterNotOverAndOver) {
  FakeAria2 aria2;
  TempFolder state;
  const std::string file = state / "downloads.json";
  test::WriteFile(file, StateWith({{"00000000000000a1", "active"}}));
  auto tracker = DownloadTracker::Create(OptionsFor(state, aria2.port()));
  tracker->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return !aria2.Polls().empty(); }));
  // A folder where the file was: every write is made, then cannot replace it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/taken");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ::inotify_add_watch(watch, state.path().c_str(), IN_CREATE);
  tracker->Pause("id-00000000000000a1");
  ASSERT_TRUE(test::WaitUntil([&] { return !tracker->Notice().empty(); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int tries = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (std::string_view(event->name).starts_with("downloads.json.new-")) ++tries;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  EXPECT_LE(tries, 2);
  std::filesystem::remove_all(file);
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::is_regular_file(file); }, 15000));
  EXPECT_NE(test::ReadFile(file).value_or("").find("\"paused\""), std::string::npos);
  EXPECT_TRUE(test::WaitUntil([&] { return tracker->Notice().empty(); }));
  tracker->Shutdown();
}

// Holds every fsync until it goes or lets go.
class SlowDisk {
 public:
  SlowDisk() {
    std::lock_guard<std::mutex> lock(fsyncMutex);
    fsyncHeld = true;
  }
  ~SlowDisk() { LetGo(); }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  // True once a writer waits on the disk.
  bool WriterWaits() {
    std::unique_lock<std::mutex> lock(fsyncMutex);
    return fsyncChanged.wait_for(lock, std::chrono::seconds(10), [] { return fsyncsWaiting > 0; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(fsyncMutex);
    fsyncHeld = false;
    fsyncChanged.notify_all();
  }
};

// The list is saved before a hand-off or a retry goes on to aria2; the
// window reads it every second, and must not wait for that save on a slow
// disk.
TEST(DownloadTrackerStateTest, TheListIsReadWhileASaveWaitsOnTheDisk) {
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "a retry" : "a hand-off");
    FakeAria2 aria2;
    TempFolder state;
    TempFolder downloads;
    TrackerOptions options = OptionsFor(state, aria2.port());
    options.manager.downloadFolder = downloads.path();
    if (retry)
      test::WriteFile(state / "downloads.json",
                      R"({"version":1,"tasks":[{"id":"t1","gid":"00000000000000a1","link":"http://127.0.0.1/a.zip",)"
                      R"("fileName":"a.zip","folder":")" +
                          downloads.path() + R"(","state":"error","check":"pending","addedAtMs":1}]})");
    auto tracker = DownloadTracker::Create(options);
    tracker->Start();
    SlowDisk disk;
    std::future<void> step = std::async(std::launch::async, [&] {
      if (retry)
        tracker->Retry("t1");
      else
        tracker->HandOff("http://127.0.0.1/b.zip", "b.zip");
    });
    ASSERT_TRUE(disk.WriterWaits());
    std::future<std::vector<TrackedTask>> rows = std::async(std::launch::async, [&] { return tracker->Snapshot(); });
    const bool read = rows.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    disk.LetGo();
    EXPECT_TRUE(read) << "the list was read only once the disk had flushed";
    EXPECT_EQ(rows.get().size(), 1u);
    step.get();
    tracker->Shutdown();
  }
}

// Run in a child process: the exit code says how the end went.
[[noreturn]] void EndWhileTheTrackerWaits() {
  // Takes connections into its backlog and never answers them.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0) std::exit(4);  // NOLINT(concurrency-mt-unsafe)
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
  options.manager.answerTimeoutMs = 60000;
  options.manager.downloadFolder = "/nonexistent";
  const auto before = std::chrono::steady_clock::now();
  {
    auto tracker = DownloadTracker::Create(options);
    tracker->Start();
    // Its poll is in the backlog: the tracker thread waits for the answer.
    pollfd pending{listener, POLLIN, 0};
    if (::poll(&pending, 1, 10000) != 1) std::exit(2);  // NOLINT(concurrency-mt-unsafe)
  }
  // The tracker went without waiting out the minute-long call: the call was
  // ended and its threads joined.
  const bool quick = std::chrono::steady_clock::now() - before < std::chrono::seconds(30);
  std::exit(quick ? 0 : 3);  // NOLINT(concurrency-mt-unsafe)
}

TEST(DownloadTrackerExitTest, TheProgramEndsWhileTheTrackerWaitsOnAnAria2ThatNeverAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndWhileTheTrackerWaits(), ::testing::ExitedWithCode(0), "");
}

TEST(DownloadTrackerExitTest, StoppingEndsACheckUnderWayAndNothingIsToldOrSavedAfter) {
  TempFolder state, downloads;
  // A package whose check reads for longer than the guard below waits;
  // sparse, so it costs no disk.
  const std::string name = "pkg_7a1b2c3d4e.zip";
  const std::int64_t size = std::int64_t{64} << 30;
  test::WriteFile(downloads / name, std::string("PK\x03\x04", 4));
  std::filesystem::resize_file(downloads / name, size);
  nlohmann::json task = {{"id", "t1"},         {"gid", "00000000000000b1"},  {"link", "http://127.0.0.1/" + name},
                         {"fileName", name},   {"folder", downloads.path()}, {"state", "complete"},
                         {"check", "pending"}, {"totalBytes", size},         {"addedAtMs", 1}};
  test::WriteFile(state / "downloads.json", nlohmann::json{{"version", 1}, {"tasks", {task}}}.dump());
  TrackerOptions options;
  options.stateFile = state / "downloads.json";
  options.manager.rpcPort = test::DeadPort();
  options.manager.executable = "/nonexistent/aria2c";
  options.manager.downloadFolder = downloads.path();
  auto told = std::make_shared<std::atomic<int>>(0);
  options.finished = [told](const TrackedTask&) { ++*told; };
  auto tracker = DownloadTracker::Create(std::move(options));
  tracker->Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::vector<TrackedTask> list = tracker->Snapshot();
    return list.size() == 1 && list[0].check == CheckState::Checking && list[0].checkPercent > 0;
  }));

  auto stopped = std::async(std::launch::async, [&] { tracker->Shutdown(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the check was waited out";
  tracker.reset();
  // Its threads are joined and have let go of everything they held: what
  // they have not done by now, they never do.
  EXPECT_EQ(told.use_count(), 1);
  EXPECT_EQ(told->load(), 0);
  const std::string saved = test::ReadFile(state / "downloads.json").value_or("");
  EXPECT_EQ(saved.find("\"passed\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"failed\""), std::string::npos) << saved;
  EXPECT_EQ(std::filesystem::file_size(downloads / name), static_cast<std::uintmax_t>(size));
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
  options.manager.downloadFolder = "/tmp";
  auto tracker = DownloadTracker::Create(options);

  EXPECT_TRUE(tracker->Snapshot().empty());
  std::vector<std::string> names = test::FileNames(state.path());
  std::erase(names, "downloads.json.lock");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("downloads.json.damaged-", 0), 0u) << names[0];
  EXPECT_EQ(test::ReadFile(state / names[0]), GetParam().content) << "kept as it was";

  // The next change writes a good list in its place.
  tracker->Track("0000000000000001", "http://127.0.0.1/a.zip", "a.zip", state.path());
  tracker->Forget(tracker->Snapshot()[0].id);
  tracker->Track("0000000000000002", "http://127.0.0.1/b.zip", "b.zip", state.path());
  EXPECT_TRUE(test::WaitUntil([&] {
    auto text = test::ReadFile(file);
    return text && text->find("b.zip") != std::string::npos && text->find("a.zip") == std::string::npos;
  }));
  tracker->Shutdown();
}

const std::string kGoodTask =
    R"({"id":"t1","gid":"2089b05ecca3d829","link":"http://x/a.zip","fileName":"a.zip","folder":"/tmp",)"
    R"("state":"complete","check":"passed","addedAtMs":1})";

// A failed row of its own link and gid whose partial file is `part`.
std::string FailedTask(const std::string& id, const std::string& part) {
  return R"({"id":")" + id + R"(","gid":"00000000000000)" + id + R"(","link":"http://x/)" + id +
         R"(.zip","fileName":")" + id + R"(.zip","partName":")" + part +
         R"(","ownsPart":true,"folder":"/tmp","state":"error","check":"pending","addedAtMs":2})";
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedStateFileTest,
    ::testing::Values(
        DamagedCase{"Truncated", R"({"version":1,"tasks":[)" + kGoodTask.substr(0, 40)}, DamagedCase{"Empty", ""},
        DamagedCase{"NotJson", "<html>downloads</html>"}, DamagedCase{"TasksNotAList", R"({"version":1,"tasks":{}})"},
        DamagedCase{"TaskMissingItsLink", R"({"version":1,"tasks":[{"id":"t1","gid":"g","fileName":"a","folder":"/",)"
                                          R"("state":"complete","check":"passed","addedAtMs":1}]})"},
        DamagedCase{"UnknownState", R"({"version":1,"tasks":[)" +
                                        std::string(kGoodTask).replace(kGoodTask.find("complete"), 8, "exploded") +
                                        "]}"},
        DamagedCase{"FutureVersion", R"({"version":2,"tasks":[)" + kGoodTask + "]}"},
        // Rows Kestrune never writes: a retry or a cancel would act outside the download folder.
        DamagedCase{"FolderElsewhere", R"({"version":1,"tasks":[)" +
                                           std::string(kGoodTask).replace(kGoodTask.find("/tmp"), 4, "/etc") + "]}"},
        DamagedCase{"NameLeavesTheFolder",
                    R"({"version":1,"tasks":[)" +
                        std::string(kGoodTask).replace(kGoodTask.find("\"a.zip\""), 7, "\"../a.zip\"") + "]}"},
        DamagedCase{"NameAria2WouldExpand",
                    R"({"version":1,"tasks":[)" +
                        std::string(kGoodTask).replace(kGoodTask.find("\"a.zip\""), 7, "\"${HOME}.zip\"") + "]}"},
        // Two rows on one file: a cancel of the one would delete the other's.
        DamagedCase{"APartialNameThatIsAnotherRowsFile",
                    R"({"version":1,"tasks":[)" + kGoodTask + "," + FailedTask("t2", "a.zip") + "]}"},
        DamagedCase{"TwoRowsOnePartialFile", R"({"version":1,"tasks":[)" + FailedTask("t2", "b.zip.part") + "," +
                                                 FailedTask("t3", "b.zip.part") + "]}"},
        DamagedCase{"TwoRowsOneDownload", R"({"version":1,"tasks":[)" + kGoodTask + "," +
                                              std::string(kGoodTask)
                                                  .replace(kGoodTask.find("t1"), 2, "t2")
                                                  .replace(kGoodTask.find("a.zip\",\"folder"), 5, "c.zip") +
                                              "]}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadTrackerStateTest, AGoodFileIsReadAsItIs) {
  TempFolder state;
  const std::string file = state / "downloads.json";
  test::WriteFile(file, R"({"version":1,"tasks":[)" + kGoodTask + "]}");
  TrackerOptions options;
  options.stateFile = file;
  options.manager.rpcPort = test::DeadPort();
  options.manager.executable = "/nonexistent/aria2c";
  options.manager.downloadFolder = "/tmp";
  auto tracker = DownloadTracker::Create(options);
  const std::vector<TrackedTask> tasks = tracker->Snapshot();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "t1");
  EXPECT_EQ(tasks[0].Path(), "/tmp/a.zip");
  EXPECT_EQ(tasks[0].check, CheckState::Passed);
  EXPECT_EQ(test::FileNames(state.path()), (std::vector<std::string>{"downloads.json", "downloads.json.lock"}));
}

}  // namespace
}  // namespace kestrune
