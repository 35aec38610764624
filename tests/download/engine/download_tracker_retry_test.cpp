// SPDX-License-Identifier: MIT
// A download that fails for a reason that may pass is tried again by itself,
// against a real aria2 and loopback servers that fail on purpose; the waits
// are read off a clock the test sets, so nothing sleeps them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "download/engine/download_retry.h"
#include "download/engine/tracker_test_support.h"

namespace kestrune {
namespace {

using test::DownloadTrackerTest;
using test::Package;
using test::RangeStart;
using test::TokenName;

namespace retry = download_retry;

TEST(RetryRules, WhatMayPassByWaiting) {
  struct Case {
    int code;
    const char* message;
    retry::Failure expected;
  };
  const Case cases[] = {
      {1, "Failed to establish connection, cause: Connection refused", retry::Failure::Passing},
      {1, "Failed to receive data, cause: Connection reset by peer", retry::Failure::Passing},
      {2, "Timeout.", retry::Failure::Passing},
      {6, "Network problem has occurred.", retry::Failure::Passing},
      {19, "Name resolution for example.invalid failed", retry::Failure::Passing},
      {22, "The response status is not successful. status=500", retry::Failure::Passing},
      {22, "The response status is not successful. status=408", retry::Failure::Passing},
      {29, "The response status is not successful. status=502", retry::Failure::Passing},
      {22, "The response status is not successful. status=429", retry::Failure::Throttled},
      {29, "The response status is not successful. status=503", retry::Failure::Throttled},
      {29, "", retry::Failure::Throttled},
      {3, "Resource not found", retry::Failure::Lasting},
      {22, "The response status is not successful. status=403", retry::Failure::Expired},
      {22, "The response status is not successful. status=410", retry::Failure::Expired},
      {22, "The response status is not successful. status=4291", retry::Failure::Lasting},
      {22, "", retry::Failure::Lasting},
      {9, "There is not enough space", retry::Failure::Lasting},
      {13, "File already exists", retry::Failure::Lasting},
      {32, "Checksum validation failed", retry::Failure::Lasting},
      {0, "", retry::Failure::Lasting},
  };
  for (const Case& c : cases) EXPECT_EQ(retry::Classify(c.code, c.message), c.expected) << c.code << " " << c.message;
}

TEST(RetryRules, WaitsGrowThreefoldToTenMinutes) {
  const std::pair<int, std::int64_t> waits[] = {{1, 5000},   {2, 15000},  {3, 45000},   {4, 135000},
                                                {5, 405000}, {6, 600000}, {40, 600000}, {1000, 600000}};
  for (const auto& [tries, ms] : waits) EXPECT_EQ(retry::WaitBeforeTryMs(tries), ms) << tries;
  EXPECT_EQ(retry::FewerConnections(16), 8);
  EXPECT_EQ(retry::FewerConnections(2), 1);
  EXPECT_EQ(retry::FewerConnections(1), 1);
}

TEST(RetryRules, AWaitingRowMayBeTriedNowOrCancelledAndIsNotFinished) {
  TrackedTask task;
  task.state = TaskState::Retrying;
  task.ownsPart = true;
  task.partName = "pkg.zip.part";
  EXPECT_TRUE(CanRetry(task));
  EXPECT_TRUE(CanCancel(task));
  EXPECT_TRUE(RemoveAsks(task));
  EXPECT_FALSE(CanPause(task));
  EXPECT_FALSE(Finished(task));
}

// A server that can be told to fail: it cuts off a transfer, answers a
// status, or serves the package (with Range) once it is well again.
class RetryTest : public DownloadTrackerTest {
 protected:
  enum Mode { Serve, CutOff, Status, Page };

  void SetUp() override {
    // Shares what it reads: the server's threads may outlive this fixture's
    // own members, which go before the base's server stops.
    server_.server().Get("/retry/pkg", [modeA = mode_, modeB = modeB_, status = status_, package = package_,
                                        cutAt = cutAt_](const httplib::Request& req, httplib::Response& res) {
      const int mode = req.has_param("b") ? modeB->load() : modeA->load();
      if (mode == Status) {
        res.status = status->load();
        return;
      }
      // What a portal or a login wall answers, whatever was asked.
      if (mode == Page) {
        res.set_content("<!DOCTYPE html><html><body>login</body></html>", "text/html");
        return;
      }
      res.set_content_provider(package->size(), "application/octet-stream",
                               [package, mode, cutAt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 constexpr std::size_t kChunk = 16 * 1024;
                                 if (mode == CutOff && offset >= cutAt->load()) return false;
                                 return sink.write(package->data() + offset, std::min(length, kChunk));
                               });
    });
    DownloadTrackerTest::SetUp();
  }

  TrackerOptions Timed() {
    TrackerOptions options = Options();
    options.clock = [now = now_] { return now->load(); };
    options.watchedPollMs = options.idlePollMs = 50;
    return options;
  }

  std::string HandOverPackage() { return HandOver(server_.Url("/retry/pkg"), TokenName(*package_)); }
  void Advance(std::int64_t ms) { *now_ += ms; }
  std::size_t PackageRequests(const std::string& target = "/retry/pkg") const {
    std::size_t n = 0;
    for (const auto& request : server_.Requests()) n += request.path == target;
    return n;
  }
  // aria2's option for the row's download now.
  std::string Aria2Option(const std::string& gid, const std::string& key) {
    auto agent = DownloadAgent::Create(Manager(downloads_.path()));
    if (!agent) return {};
    const nlohmann::json reply =
        test::RawRpc(agent->port(), "aria2.getOption", nlohmann::json::array({"token:" + agent->secret(), gid}));
    return reply.contains("result") ? reply["result"].value(key, "") : "";
  }
  static auto WaitingForTry(int tries) {
    return [tries](const TrackedTask& t) { return t.state == TaskState::Retrying && t.tries == tries; };
  }

  const std::shared_ptr<const std::string> package_ = Package(1024 * 1024, 7);
  const std::shared_ptr<std::atomic<int>> mode_ = std::make_shared<std::atomic<int>>(CutOff);
  // For links with a "b" in their query.
  const std::shared_ptr<std::atomic<int>> modeB_ = std::make_shared<std::atomic<int>>(CutOff);
  const std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(500);
  const std::shared_ptr<std::atomic<std::size_t>> cutAt_ = std::make_shared<std::atomic<std::size_t>>(400 * 1024);
  const std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
};

// Cut off after 400 KB, then cut off at once until well again: the download
// waits 5 s, 15 s, 45 s (across a restart of the program), and completes
// from the bytes on disk, with no word of failure on the way.
TEST_F(RetryTest, ADroppedDownloadIsTriedAgainAfterGrowingWaitsAndCompletesFromTheBytesOnDisk) {
  tracker_ = Started(Timed());
  const std::string id = HandOverPackage();
  ASSERT_FALSE(id.empty());
  std::optional<TrackedTask> waiting = WaitFor(id, WaitingForTry(1));
  ASSERT_TRUE(waiting) << (Task(id) ? Task(id)->errorMessage : "");
  *cutAt_ = 0;
  const std::int64_t firstFailure = now_->load();
  EXPECT_EQ(waiting->retryAtMs, firstFailure + 5000);
  EXPECT_EQ(waiting->retryInMs, 5000);
  EXPECT_GT(test::ReadFile(waiting->Path()).value_or("").size(), 0u) << "the bytes fetched stay";

  // Nothing before the wait is over.
  const std::size_t requests = PackageRequests();
  Advance(4000);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.retryInMs == 1000; }));
  EXPECT_EQ(PackageRequests(), requests);

  Advance(1000);
  waiting = WaitFor(id, WaitingForTry(2));
  ASSERT_TRUE(waiting);
  EXPECT_GT(PackageRequests(), requests);
  EXPECT_EQ(waiting->retryAtMs, now_->load() + 15000);

  // The wait goes on in a new run of the program.
  tracker_->Shutdown();
  tracker_ = Started(Timed());
  waiting = WaitFor(id, WaitingForTry(2));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->retryAtMs, now_->load() + 15000);
  EXPECT_EQ(waiting->failingSinceMs, firstFailure);

  Advance(15000);
  waiting = WaitFor(id, WaitingForTry(3));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->retryAtMs, now_->load() + 45000);

  *mode_ = Serve;
  const std::size_t beforeWell = server_.Requests().size();
  Advance(45000);
  const std::optional<TrackedTask> done = WaitFor(id, test::DownloadTrackerTest::Ended);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, TaskState::Complete);
  EXPECT_EQ(done->check, CheckState::Passed);
  EXPECT_EQ(done->tries, 0);
  EXPECT_EQ(test::ReadFile(done->FinalPath()), *package_);
  // Resumed, not fetched again from the start.
  const auto all = server_.Requests();
  bool resumed = false;
  for (std::size_t i = beforeWell; i < all.size(); ++i)
    resumed = resumed || (all[i].path == "/retry/pkg" && RangeStart(all[i].Header("Range")) > 0);
  EXPECT_TRUE(resumed);
  // The user is told once the list shows it, on the tracker thread.
  ASSERT_TRUE(test::WaitUntil([&] { return !recorder_->Finished().empty(); }));
  const auto finished = recorder_->Finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].state, TaskState::Complete);
}

// A web page answered where the rest of the package was asked for: aria2
// writes none of it over the bytes already fetched, and the download waits
// to be tried again rather than ending as if complete.
TEST_F(RetryTest, AWebPageAnsweredOnResumeNeverWritesOverThePartialFile) {
  tracker_ = Started(Timed());
  const std::string id = HandOverPackage();
  std::optional<TrackedTask> waiting = WaitFor(id, WaitingForTry(1));
  ASSERT_TRUE(waiting);
  const std::optional<std::string> before = test::ReadFile(waiting->Path());
  ASSERT_TRUE(before);
  *mode_ = Page;
  Advance(5000);
  waiting = WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Retrying && t.tries >= 2; });
  ASSERT_TRUE(waiting) << (Task(id) ? Task(id)->errorMessage : "");
  EXPECT_TRUE(test::ReadFile(waiting->Path()) == before) << "the partial file as it was";
  *mode_ = Serve;
  Advance(waiting->retryAtMs - now_->load());
  const std::optional<TrackedTask> done = WaitFor(id, test::DownloadTrackerTest::Ended);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->check, CheckState::Passed);
}

// One download that gets through again shows the network is back: the
// others waiting for a try go at once, not when their wait is over.
TEST_F(RetryTest, WhenOneTryGetsThroughTheOthersGoAtOnce) {
  *cutAt_ = 0;
  tracker_ = Started(Timed());
  const std::string a = HandOver(server_.Url("/retry/pkg?a"), "a.zip");
  ASSERT_TRUE(WaitFor(a, WaitingForTry(1)));
  Advance(5000);
  const std::optional<TrackedTask> longWait = WaitFor(a, WaitingForTry(2));
  ASSERT_TRUE(longWait);
  const std::string b = HandOver(server_.Url("/retry/pkg?b"), "b.zip");
  const std::optional<TrackedTask> shortWait = WaitFor(b, WaitingForTry(1));
  ASSERT_TRUE(shortWait);
  ASSERT_LT(shortWait->retryAtMs, longWait->retryAtMs);

  *mode_ = *modeB_ = Serve;
  Advance(shortWait->retryAtMs - now_->load());
  ASSERT_TRUE(WaitFor(b, [](const TrackedTask& t) { return t.state == TaskState::Complete; }));
  const std::optional<TrackedTask> done =
      WaitFor(a, [](const TrackedTask& t) { return t.state == TaskState::Complete; });
  ASSERT_TRUE(done);
  EXPECT_LT(now_->load(), longWait->retryAtMs) << "the clock never reached the longer wait";
  EXPECT_TRUE(test::ReadFile(done->FinalPath()) == *package_);
}

// What the server answers decides whether the download is tried again, and
// with how many connections.
TEST_F(RetryTest, TheAnswerDecidesWhetherToTryAgainAndWithHowManyConnections) {
  struct Case {
    int status;
    TaskState state;
    int connections;  // for the next try; 0: the usual
  };
  const Case cases[] = {
      {404, TaskState::Error, 0},
      {500, TaskState::Retrying, 0},
      {429, TaskState::Retrying, 8},
      {503, TaskState::Retrying, 8},
  };
  *mode_ = Status;
  tracker_ = Started(Timed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    *status_ = c.status;
    const std::string id = HandOver(server_.Url("/retry/pkg") + "?" + std::to_string(c.status),
                                    "status_" + std::to_string(c.status) + ".zip");
    ASSERT_FALSE(id.empty());
    const std::optional<TrackedTask> failed =
        WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Error || t.state == TaskState::Retrying; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, c.state) << failed->errorMessage;
    EXPECT_EQ(failed->connections, c.connections);
    if (c.state != TaskState::Retrying) continue;
    // The user may try now, without waiting.
    const std::size_t requests = server_.Requests().size();
    tracker_->Retry(id);
    ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) { return t.gid != failed->gid; }));
    ASSERT_TRUE(test::WaitUntil([&] { return server_.Requests().size() > requests; }));
    tracker_->Cancel(id);
    ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  }
}

TEST_F(RetryTest, AThrottledDownloadsNextTryUsesFewerConnections) {
  *mode_ = Status;
  *status_ = 429;
  tracker_ = Started(Timed());
  const std::string id = HandOverPackage();
  ASSERT_TRUE(WaitFor(id, WaitingForTry(1)));
  *status_ = 503;
  Advance(5000);
  const std::optional<TrackedTask> second = WaitFor(id, WaitingForTry(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connections, 4);
  // The try under way asked aria2 for what the server asked for.
  EXPECT_EQ(Aria2Option(second->gid, "split"), "8");
  EXPECT_EQ(Aria2Option(second->gid, "max-connection-per-server"), "8");
}

// Failing for a day, the download is left to the user, with the last reason
// and one word of failure; a row waiting for a try that is cancelled goes
// with its partial file and is tried no more.
TEST_F(RetryTest, TriesStopAfterADayAndACancelledWaitTriesNoMore) {
  tracker_ = Started(Timed());
  const std::string id = HandOverPackage();
  ASSERT_TRUE(WaitFor(id, WaitingForTry(1)));
  *cutAt_ = 0;
  Advance(retry::kGiveUpAfterMs);
  const std::optional<TrackedTask> failed =
      WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Error; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(retry::Classify(failed->errorCode, failed->errorMessage), retry::Failure::Passing);
  ASSERT_TRUE(test::WaitUntil([&] { return !recorder_->Finished().empty(); }));
  ASSERT_EQ(recorder_->Finished().size(), 1u);
  EXPECT_EQ(recorder_->Finished()[0].state, TaskState::Error);

  const std::string other = HandOver(server_.Url("/retry/pkg") + "?other", "other.zip");
  const std::optional<TrackedTask> waiting = WaitFor(other, WaitingForTry(1));
  ASSERT_TRUE(waiting);
  tracker_->Cancel(other);
  ASSERT_TRUE(WaitFor(other, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  EXPECT_FALSE(std::filesystem::exists(waiting->Path()));
  const std::size_t requests = PackageRequests("/retry/pkg?other");
  Advance(60 * 60 * 1000);
  // A later hand-off's row, seen to its end, shows the tracker has looked.
  *mode_ = Serve;
  const std::string marker = HandOver(server_.Url("/retry/pkg") + "?marker", TokenName(*package_));
  ASSERT_TRUE(WaitFor(marker, test::DownloadTrackerTest::Ended));
  EXPECT_EQ(Task(other)->state, TaskState::Cancelled);
  EXPECT_EQ(PackageRequests("/retry/pkg?other"), requests);
}

// The server stops taking a link that worked (403 after half the file): the
// list page is read again, and the download completes from the bytes on disk
// at the page's new address for the same file; a page that no longer offers
// the file leaves the row failed, saying so.
TEST_F(RetryTest, AnExpiredLinkIsReplacedByThePagesNewAddressForTheSameFile) {
  const std::string name = TokenName(*package_);
  auto listed = std::make_shared<std::atomic<bool>>(true);
  auto pageReads = std::make_shared<std::atomic<int>>(0);
  // A site of the test's own: its routes are all set before it serves.
  test::LoopbackServer site;
  site.server().Get("/list", [name, listed, pageReads](const httplib::Request& req, httplib::Response& res) {
    ++*pageReads;
    const std::string newLink = "http://" + req.get_header_value("Host") + "/new/" + name;
    const std::string entry = *listed ? R"(<a href=")" + newLink + R"("><img alt="">)" : std::string("<p>nothing</p>");
    res.set_content("<html>" + entry + "</html>", "text/html");
  });
  auto oldRequests = std::make_shared<std::atomic<int>>(0);
  site.server().Get("/old/" + name, [package = package_, oldRequests](const httplib::Request&, httplib::Response& res) {
    if ((*oldRequests)++ > 0) {
      res.status = 403;
      return;
    }
    res.set_content_provider(package->size(), "application/octet-stream",
                             [package](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= package->size() / 2) return false;
                               return sink.write(package->data() + offset, std::min<std::size_t>(length, 16 * 1024));
                             });
  });
  test::ServePackage(site, "/new/" + name, package_);
  site.Start();
  tracker_ = Started(Timed());

  for (const bool stillListed : {true, false}) {
    SCOPED_TRACE(stillListed ? "listed" : "no longer listed");
    *listed = stillListed;
    *oldRequests = 0;
    *pageReads = 0;
    const Text link = site.Url("/old/" + name) + (stillListed ? "" : "?again");
    const HandOffResult handed =
        tracker_->HandOff(link, Utf8ToAnsi(stillListed ? name : "gone_" + name), false, 0, site.Url("/list"));
    ASSERT_EQ(handed.outcome, HandOffResult::Outcome::Added);
    const std::optional<TrackedTask> ended = WaitFor(handed.rowId, test::DownloadTrackerTest::Ended);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*pageReads, 1) << ended->errorCode << " " << ended->errorMessage;
    if (!stillListed) {
      EXPECT_EQ(ended->state, TaskState::Error);
      EXPECT_TRUE(ended->linkGone);
      EXPECT_EQ(ended->link, link);
      EXPECT_GT(test::ReadFile(ended->Path()).value_or("").size(), 0u) << "the bytes fetched stay";
      continue;
    }
    EXPECT_EQ(ended->state, TaskState::Complete);
    EXPECT_EQ(ended->check, CheckState::Passed);
    EXPECT_EQ(ended->link, site.Url("/new/" + name));
    EXPECT_TRUE(test::ReadFile(ended->FinalPath()) == *package_);
    long long furthest = -1;
    for (const auto& request : site.Requests())
      if (request.path == "/new/" + name) furthest = std::max(furthest, RangeStart(request.Header("Range")));
    EXPECT_EQ(furthest, static_cast<long long>(package_->size() / 2)) << "resumed from the bytes on disk";
  }
}

}  // namespace
}  // namespace kestrune
