// SPDX-License-Identifier: MIT
// What the download list does to files and to aria2 when rows end, are
// retried, downloaded again, or outlive a kill: nothing comes back that the
// list does not show, and nothing is written where the list does not say.
#include "download/engine/download_tracker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/engine/tracker_test_support.h"
#include "support/loopback_server.h"

namespace kestrune {
namespace {

using test::DownloadTrackerTest;
using test::RangeStart;
using test::TempFolder;
using test::TokenName;

class TrackerFilesTest : public DownloadTrackerTest {
 protected:
  // Requests for `path` the package server has seen.
  std::size_t Requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : server_.Requests())
      if (request.path == path) ++n;
    return n;
  }

  // Kills the aria2 the tracker started, as a crash or a logout would.
  void KillAria2() {
    ASSERT_FALSE(recorder_->Started().empty());
    const int pid = recorder_->Started().back();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    test::KillStarted(pid);
  }

  bool Gone(const std::string& id) { return !Task(id).has_value(); }
};

struct EndingCase {
  const char* name;
  const char* path;
  // What the user does to the row once it has started or failed.
  std::function<void(DownloadTracker&, const std::string& id)> end;
};

// A row that ended (cancel, removal, a retry's replacement) leaves nothing in
// aria2's memory or session: after aria2 is killed and started again from its
// session, nothing of it is fetched or written.
TEST_F(TrackerFilesTest, ARowThatEndedNeverComesBackFromAria2sSession) {
  const std::vector<EndingCase> cases = {
      {"failed then removed", "/flaky/missing", [](DownloadTracker& t, const std::string& id) { t.Forget(id); }},
      {"failed, retried, removed", "/flaky/missing",
       [](DownloadTracker& t, const std::string& id) {
         t.Retry(id);
         t.Forget(id);
       }},
      {"cancelled while running", "/pkg/slow", [](DownloadTracker& t, const std::string& id) { t.Cancel(id); }},
      {"removed while running", "/pkg/slow", [](DownloadTracker& t, const std::string& id) { t.Forget(id, true); }},
  };
  tracker_ = Started(Options());
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Links of their own: the list takes a package once.
    const std::string id =
        HandOver(server_.Url(c.path) + "?" + std::to_string(tracker_->Snapshot().size()), std::string(c.name) + ".zip");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) {
      return t.state == TaskState::Error || (t.state == TaskState::Active && t.doneBytes > 0);
    }));
    c.end(*tracker_, id);
  }
  // Actions run in order: once a pause of a later download is done, the
  // endings before it are too.
  const std::string marker = HandOver(server_.Url("/pkg/small"), "marker.zip");
  ASSERT_TRUE(WaitFor(marker, Ended));
  for (const TrackedTask& t : tracker_->Snapshot()) {
    if (t.id == marker) continue;
    ASSERT_TRUE(test::WaitUntil([&] { return !Task(t.id) || Task(t.id)->state == TaskState::Cancelled; }));
  }
  const std::size_t slowBefore = Requests("/pkg/slow"), missingBefore = Requests("/flaky/missing");

  KillAria2();
  *broken_ = false;  // what comes back would now be fetched whole
  const HandOffResult handed = tracker_->HandOff(server_.Url("/pkg/small") + "?after", "after.zip");
  ASSERT_EQ(handed.outcome, HandOffResult::Outcome::Added) << "aria2 started again from its session: " << handed.cause;
  const std::string after = handed.rowId;
  ASSERT_TRUE(WaitFor(after, Ended));
  EXPECT_EQ(Requests("/pkg/slow"), slowBefore);
  EXPECT_EQ(Requests("/flaky/missing"), missingBefore);
  EXPECT_EQ(test::FileNames(downloads_.path()), (std::vector<std::string>{"after.zip", "marker.zip"}));
  std::set<std::string> shown;
  for (const TrackedTask& t : tracker_->Snapshot()) shown.insert(t.gid);
  for (const auto& task : Aria2Tasks()) EXPECT_TRUE(shown.count(task["gid"])) << task.dump();
}

// aria2's session holds a download no row shows (a list lost, another
// program's): the aria2 Kestrune starts drops it before it writes a byte.
TEST_F(TrackerFilesTest, ADownloadOnlyAria2KnowsIsDroppedBeforeItWritesAByte) {
  std::ofstream(state_ / "aria2.session")
      << server_.Url("/pkg/slow") << "\n gid=00000000000000f1\n dir=" << downloads_.path() << "\n out=ghost.zip\n";
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/pkg/small"), "shown.zip");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor(id, Ended));
  EXPECT_EQ(Requests("/pkg/slow"), 0u);
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{"shown.zip"});
  for (const auto& task : Aria2Tasks()) EXPECT_NE(task["gid"], "00000000000000f1");
}

// aria2's session names a row's download under another file or folder
// (edited, or left by another program): aria2 does not write there, and the
// row's download goes on under its own partial file.
TEST_F(TrackerFilesTest, ARowsDownloadGoesOnlyToItsOwnFileWhateverTheSessionSays) {
  TempFolder elsewhere;
  struct SessionCase {
    const char* name;
    std::string dir, out;
  };
  const std::vector<SessionCase> cases = {
      {"another folder", elsewhere.path(), "saved.zip.part"},
      {"another file", downloads_.path(), "mine.txt"},
      {"a file of another folder", elsewhere.path(), "mine.txt"},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (tracker_) tracker_->Shutdown();
    for (int pid : recorder_->Started()) test::KillStarted(pid);
    for (const std::string& folder : {elsewhere.path(), downloads_.path()}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      test::WriteFile(folder + "/mine.txt", "the user's");
    }
    std::filesystem::create_directories(state_.path());
    test::WriteFile(downloads_ / "saved.zip.part", "");
    test::WriteFile(StateFile(),
                    R"({"version": 1, "tasks": [{"id": "r1", "gid": "00000000000000c1", "link": ")" +
                        server_.Url("/pkg/small") + R"(", "fileName": "saved.zip", "partName": "saved.zip.part",
      "ownsPart": true, "folder": ")" +
                        downloads_.path() + R"(", "state": "active", "check": "pending", "addedAtMs": 1}]})");
    std::ofstream(state_ / "aria2.session", std::ios::trunc)
        << server_.Url("/pkg/small") << "\n gid=00000000000000c1\n dir=" << c.dir << "\n out=" << c.out
        << "\n allow-overwrite=true\n auto-file-renaming=false\n";
    tracker_ = Started(Options());
    std::optional<TrackedTask> ended = WaitFor("r1", Ended);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, TaskState::Complete);
    EXPECT_TRUE(test::ReadFile(downloads_ / "saved.zip") == *small_);
    EXPECT_TRUE(test::ReadFile(elsewhere / "mine.txt") == "the user's");
    EXPECT_TRUE(test::ReadFile(downloads_ / "mine.txt") == "the user's");
    EXPECT_EQ(test::FileNames(elsewhere.path()), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(test::FileNames(downloads_.path()), (std::vector<std::string>{"mine.txt", "saved.zip"}));
  }
}

// What a hostile server sends for a package link: a metalink or a torrent
// naming files of its own choosing, one of them the user's, on `base`.
std::string AnswerNamingFiles(const std::string& kind, const std::string& base) {
  if (kind == "meta") return test::Metalink({"mine.txt", "fresh.txt"}, base + "/payload");
  const std::string announce = base + "/announce";
  return "d8:announce" + std::to_string(announce.size()) + ":" + announce +
         "4:infod6:lengthi17e4:name8:mine.txt12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "ee";
}

// Such an answer is saved as the package and never followed: no file of the
// user's is written and aria2 runs nothing the list does not show.
TEST_F(TrackerFilesTest, AnAnswerThatNamesFurtherFilesIsSavedNotFollowed) {
  struct AnswerCase {
    const char* kind;
    const char* type;
  };
  const AnswerCase cases[] = {{"meta", "application/metalink4+xml"}, {"torrent", "application/x-bittorrent"}};
  // A server of the test's own, its pages set before it serves; they name
  // its port, known once it has started.
  test::LoopbackServer answers;
  answers.Page("/payload", "SERVER WROTE THIS", "application/octet-stream");
  for (const AnswerCase& c : cases)
    answers.server().Get(std::string("/answer/") + c.kind,
                         [&answers, c](const httplib::Request&, httplib::Response& res) {
                           res.set_content(AnswerNamingFiles(c.kind, answers.Url()), c.type);
                         });
  answers.Start();
  tracker_ = Started(Options());
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.kind);
    test::WriteFile(downloads_ / "mine.txt", "THE USER'S OWN");
    const std::string id = HandOver(answers.Url(std::string("/answer/") + c.kind), std::string(c.kind) + ".zip");
    ASSERT_FALSE(id.empty());
    const auto ended = WaitFor(id, Ended);
    ASSERT_TRUE(ended);
    // Not a package either: kept under the row's partial name, and failed.
    EXPECT_EQ(ended->state, TaskState::Complete);
    EXPECT_EQ(ended->check, CheckState::Failed);
    EXPECT_EQ(test::ReadFile(ended->Path()), AnswerNamingFiles(c.kind, answers.Url()));
    EXPECT_EQ(test::ReadFile(downloads_ / "mine.txt"), "THE USER'S OWN");
    EXPECT_FALSE(std::filesystem::exists(downloads_ / "fresh.txt"));
  }
  for (const auto& request : answers.Requests()) EXPECT_NE(request.path, "/payload");
  std::set<std::string> shown;
  for (const TrackedTask& t : tracker_->Snapshot()) shown.insert(t.gid);
  for (const auto& task : Aria2Tasks()) EXPECT_TRUE(shown.count(task["gid"])) << task.dump();
}

// A package downloaded again goes to a partial file of its own and takes the
// old file's place only once complete and checked: a download again that
// fails its check leaves the old, good file as it was.
TEST_F(TrackerFilesTest, ADownloadAgainReplacesTheOldFileOnlyOnceItIsChecked) {
  *broken_ = false;
  const std::string name = TokenName(*small_);
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/flaky/damaged"), name);
  ASSERT_FALSE(id.empty());
  std::optional<TrackedTask> first = WaitFor(id, Ended);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->check, CheckState::Passed);
  const std::string path = downloads_ / name;

  const HandOffResult listed = tracker_->HandOff(server_.Url("/flaky/damaged"), Utf8ToAnsi(name));
  EXPECT_EQ(listed.outcome, HandOffResult::Outcome::AlreadyListed);
  EXPECT_EQ(listed.rowId, id);

  *broken_ = true;
  ASSERT_EQ(tracker_->HandOff(server_.Url("/flaky/damaged"), Utf8ToAnsi(name), true).outcome,
            HandOffResult::Outcome::Added);
  std::optional<TrackedTask> damaged =
      WaitFor(id, [&](const TrackedTask& t) { return t.gid != first->gid && Ended(t); });
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->check, CheckState::Failed);
  EXPECT_TRUE(test::ReadFile(path) == *small_) << "the old file stays whole";
  EXPECT_NE(damaged->Path(), path) << "the damaged copy is kept under its partial name";

  *broken_ = false;
  tracker_->Retry(id);
  std::optional<TrackedTask> again =
      WaitFor(id, [&](const TrackedTask& t) { return t.gid != damaged->gid && Ended(t); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->check, CheckState::Passed);
  EXPECT_EQ(again->Path(), path);
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{name});
  EXPECT_EQ(tracker_->Snapshot().size(), 1u) << "one row, one file";
}

// A complete download keeps its partial name until its check ends. Removed
// while it is checked, it asks whether its file goes; the file goes when the
// user says so and stays as it was when not, and either way the check ends
// with the row: the next file's check is not held up behind a file no one
// wants, and a deleted file's room is not held by a read of it.
TEST_F(TrackerFilesTest, ARowRemovedWhileItsFileIsCheckedEndsTheCheck) {
  // A check that would read for minutes; sparse, so it costs no disk.
  const std::string big = "big_7a1b2c3d4e.zip";
  const std::int64_t bigSize = std::int64_t{128} << 30;
  const std::string next = TokenName(*small_);
  const auto row = [&](const std::string& id, const std::string& name, std::int64_t bytes) {
    return nlohmann::json{{"id", id},
                          {"gid", "00000000000000" + id},
                          {"link", "http://127.0.0.1/" + name},
                          {"fileName", name},
                          {"partName", name + ".part"},
                          {"ownsPart", true},
                          {"folder", downloads_.path()},
                          {"state", "complete"},
                          {"check", "pending"},
                          {"totalBytes", bytes},
                          {"addedAtMs", 1}};
  };
  for (const bool deletePartial : {true, false}) {
    SCOPED_TRACE(deletePartial ? "the file goes too" : "the file is kept");
    test::WriteFile(downloads_ / (big + ".part"), std::string("PK\x03\x04", 4));
    std::filesystem::resize_file(downloads_ / (big + ".part"), bigSize);
    test::WriteFile(downloads_ / (next + ".part"), *small_);
    std::filesystem::create_directories(state_.path());
    test::WriteFile(StateFile(),
                    nlohmann::json{{"version", 1}, {"tasks", {row("c1", big, bigSize), row("c2", next, 0)}}}.dump());
    tracker_ = Started(Options());
    const std::optional<TrackedTask> checked =
        WaitFor("c1", [](const TrackedTask& t) { return t.check == CheckState::Checking && t.checkPercent > 0; });
    ASSERT_TRUE(checked);
    EXPECT_TRUE(RemoveAsks(*checked));

    tracker_->Forget("c1", deletePartial);
    const std::optional<TrackedTask> after = WaitFor("c2", Ended);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->check, CheckState::Passed);
    EXPECT_TRUE(test::ReadFile(downloads_ / next) == *small_);
    if (deletePartial) {
      EXPECT_TRUE(test::WaitUntil([&] { return !std::filesystem::exists(downloads_ / (big + ".part")); }));
      EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{next});
    } else {
      EXPECT_EQ(std::filesystem::file_size(downloads_ / (big + ".part")), static_cast<std::uintmax_t>(bigSize));
      EXPECT_EQ(test::FileNames(downloads_.path()), (std::vector<std::string>{big + ".part", next}));
    }
    tracker_->Shutdown();
    tracker_.reset();
    for (const std::string& name : test::FileNames(downloads_.path())) std::filesystem::remove(downloads_ / name);
  }
}

// aria2 killed moments after the hand-off, and its session lost with it: the
// row's own partial file and control file bring the download back under the
// same name, resumed by Range.
TEST_F(TrackerFilesTest, ADownloadAria2ForgotResumesFromItsPartialFile) {
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    return t.doneBytes > 256 * 1024 && std::filesystem::exists(downloads_ / "slow.zip.part.aria2");
  }));
  KillAria2();
  std::ofstream(state_ / "aria2.session", std::ios::trunc).flush();

  std::optional<TrackedTask> ended = WaitFor(id, Ended, 60000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  EXPECT_TRUE(test::ReadFile(downloads_ / "slow.zip") == *slow_);
  const std::vector<std::string> ranges = SlowRanges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not started over: " << ranges.back();
}

// Killed between saving its row and handing it to aria2: the next start
// hands the saved row over, under the gid and name it saved.
TEST_F(TrackerFilesTest, ARowSavedBeforeAria2GotItIsHandedOverOnTheNextStart) {
  std::filesystem::create_directories(state_.path());
  test::WriteFile(downloads_ / "saved.zip.part", "");
  test::WriteFile(StateFile(),
                  R"({"version": 1, "tasks": [{"id": "r1", "gid": "00000000000000c1", "link": ")" +
                      server_.Url("/pkg/small") + R"(", "fileName": "saved.zip", "partName": "saved.zip.part",
      "ownsPart": true, "folder": ")" +
                      downloads_.path() + R"(", "state": "waiting", "check": "pending", "addedAtMs": 1}]})");
  tracker_ = Started(Options());
  std::optional<TrackedTask> ended = WaitFor("r1", Ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  EXPECT_EQ(ended->gid, "00000000000000c1");
  EXPECT_TRUE(test::ReadFile(downloads_ / "saved.zip") == *small_);
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{"saved.zip"});
}

// A checked download that could not take its name when it ended (the folder
// read-only then, say) takes it on the next start, or once it can.
TEST_F(TrackerFilesTest, ACheckedDownloadStillUnderItsPartialNameTakesItsNameOnceItCan) {
  std::filesystem::create_directories(state_.path());
  const auto row = [&](const std::string& id, const std::string& name, const std::string& state,
                       const std::string& check) {
    return R"({"id": ")" + id + R"(", "gid": "00000000000000)" + id + R"(", "link": ")" + server_.Url("/pkg/small") +
           R"(", "fileName": ")" + name + R"(", "partName": ")" + name + R"(.part", "ownsPart": true, "folder": ")" +
           downloads_.path() + R"(", "state": ")" + state + R"(", "check": ")" + check + R"(", "addedAtMs": 1})";
  };
  // c1 can take its name at the start; c3's partial file comes back only once
  // c2, a download, has ended, when nothing else makes the tracker look.
  test::WriteFile(StateFile(), R"({"version": 1, "tasks": [)" + row("c1", "one.zip", "complete", "passed") + "," +
                                   row("c2", "two.zip", "waiting", "pending") + "," +
                                   row("c3", "three.zip", "complete", "unchecked") + "]}");
  test::WriteFile(downloads_ / "one.zip.part", *small_);
  test::WriteFile(downloads_ / "two.zip.part", "");
  tracker_ = Started(Options());
  const auto named = [](const TrackedTask& t) { return t.partName.empty(); };
  std::optional<TrackedTask> one = WaitFor("c1", named);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->fileName, "one.zip");
  // c2 named and its row saved: the tracker has nothing more to do.
  ASSERT_TRUE(WaitFor("c2", named));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ReadFile(StateFile()).value_or("two.zip.part").find("two.zip.part") == std::string::npos; }));
  EXPECT_EQ(Task("c3")->partName, "three.zip.part");

  test::WriteFile(downloads_ / "three.zip.part", *small_);
  std::optional<TrackedTask> three = WaitFor("c3", named);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->fileName, "three.zip");
  EXPECT_EQ(three->state, TaskState::Complete);
  EXPECT_EQ(test::FileNames(downloads_.path()), (std::vector<std::string>{"one.zip", "three.zip", "two.zip"}));
  for (const char* name : {"one.zip", "three.zip", "two.zip"})
    EXPECT_TRUE(test::ReadFile(downloads_ / name) == *small_);
}

// A second instance reads the list but never writes over it, and says so.
TEST_F(TrackerFilesTest, ASecondTrackerOnTheSameListIsReadOnly) {
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/pkg/small"), "one.zip");
  ASSERT_TRUE(WaitFor(id, Ended));
  EXPECT_TRUE(tracker_->Notice().empty());
  // The row's end is saved a moment after it shows.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return test::ReadFile(StateFile()).value_or("").find(R"("state": "complete")") != std::string::npos; }));
  const std::string before = test::ReadFile(StateFile()).value_or("");

  std::shared_ptr<DownloadTracker> second = Started(Options());
  EXPECT_FALSE(second->Notice().empty());
  ASSERT_EQ(second->Snapshot().size(), 1u);
  second->Forget(id);
  EXPECT_EQ(second->HandOff(server_.Url("/pkg/slow"), "two.zip").outcome, HandOffResult::Outcome::NotSaved);
  second->Shutdown();
  EXPECT_EQ(test::ReadFile(StateFile()).value_or(""), before);
}

// A second instance only shows the list: a row the first one removes, its
// partial file kept for the user, is not handed to aria2 again by the
// second, nor its file written or renamed.
TEST_F(TrackerFilesTest, ASecondTrackerNeverHandsOverARowTheFirstRemoved) {
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "kept.zip");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Active && t.doneBytes > 0; }));
  // Polling seldom: none of its polls falls between aria2 reporting the
  // removal and forgetting it.
  TrackerOptions seldom = Options();
  seldom.idlePollMs = seldom.watchedPollMs = 1500;
  std::shared_ptr<DownloadTracker> second = Started(std::move(seldom));
  ASSERT_FALSE(second->Notice().empty());
  ASSERT_EQ(second->Snapshot().size(), 1u);

  tracker_->Forget(id, false);
  ASSERT_TRUE(test::WaitUntil([&] { return Aria2Tasks().empty(); }));
  ASSERT_TRUE(std::filesystem::exists(downloads_ / "kept.zip.part"));
  const std::size_t before = Requests("/pkg/slow");
  EXPECT_FALSE(test::WaitUntil([&] { return !Aria2Tasks().empty(); }, 3000)) << Aria2Tasks().dump();
  EXPECT_EQ(Requests("/pkg/slow"), before);
  second->Shutdown();
  EXPECT_EQ(test::FileNames(downloads_.path()), (std::vector<std::string>{"kept.zip.part", "kept.zip.part.aria2"}));
}

// Nor does it check or rename the first one's complete download: the row of
// the list's owner ends checked under the package's own name.
TEST_F(TrackerFilesTest, ASecondTrackerLeavesAFinishedDownloadToTheFirst) {
  TrackerOptions seldom = Options();
  seldom.idlePollMs = seldom.watchedPollMs = 3000;
  tracker_ = Started(std::move(seldom));
  const std::string name = TokenName(*slow_);
  const HandOffResult handed = tracker_->HandOff(server_.Url("/pkg/slow"), Utf8ToAnsi(name));
  ASSERT_EQ(handed.outcome, HandOffResult::Outcome::Added);
  std::shared_ptr<DownloadTracker> second = Started(Options());
  ASSERT_FALSE(second->Notice().empty());

  std::optional<TrackedTask> ended = WaitFor(handed.rowId, Ended, 60000);
  second->Shutdown();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->check, CheckState::Passed);
  EXPECT_EQ(ended->Path(), downloads_ / name);
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{name});
}

// Nor does it drop from aria2, as no row of its own, a download the first
// one handed over after the second had read the list.
TEST_F(TrackerFilesTest, ASecondTrackerLeavesTheFirstsNewerDownloadsInAria2) {
  TrackerOptions seldom = Options();
  seldom.idlePollMs = seldom.watchedPollMs = 3000;
  tracker_ = Started(std::move(seldom));
  std::shared_ptr<DownloadTracker> second = Started(Options());
  ASSERT_FALSE(second->Notice().empty());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "newer.zip");
  ASSERT_FALSE(id.empty());
  const std::string gid = Task(id)->gid;

  // The user tries a download in the second window: it finds aria2.
  EXPECT_EQ(second->HandOff(server_.Url("/pkg/small"), "other.zip").outcome, HandOffResult::Outcome::NotSaved);
  std::set<std::string> held;
  for (const auto& task : Aria2Tasks()) held.insert(task["gid"].get<std::string>());
  EXPECT_TRUE(held.count(gid));
  second->Shutdown();
}

// A list that cannot be saved hands nothing over, and says why.
TEST_F(TrackerFilesTest, AListThatCannotBeSavedHandsNothingOverAndSaysWhy) {
  test::WriteFile(state_ / "not-a-folder", "a file where the state folder should be");
  TrackerOptions options = Options();
  options.stateFile = state_ / "not-a-folder/downloads.json";
  tracker_ = Started(std::move(options));
  const HandOffResult result = tracker_->HandOff(server_.Url("/pkg/small"), "small.zip");
  EXPECT_EQ(result.outcome, HandOffResult::Outcome::NotSaved);
  EXPECT_FALSE(result.cause.empty());
  EXPECT_TRUE(tracker_->Snapshot().empty());
  EXPECT_TRUE(test::FileNames(downloads_.path()).empty()) << "not even the partial file it claimed";
  EXPECT_EQ(Requests("/pkg/small"), 0u);
  EXPECT_TRUE(Aria2Tasks().empty());
}

// A row paused on a full disk can be cancelled, and its partial file,
// as large as the package, goes with its control file.
TEST_F(TrackerFilesTest, CancellingARowPausedOnAFullDiskDeletesItsPartialFile) {
  TempFolder mountPoint;
  if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  tracker_ = Started(Options(mountPoint.path()));
  const std::string id = HandOver(server_.Url("/pkg/slow"), "big.zip");
  ASSERT_FALSE(id.empty());
  std::optional<TrackedTask> task = WaitFor(id, [](const TrackedTask& t) { return t.diskFull || Ended(t); });
  ASSERT_TRUE(task);
  ASSERT_EQ(task->state, TaskState::Paused);
  EXPECT_EQ(task->errorCode, 9) << task->errorMessage;
  EXPECT_TRUE(CanCancel(*task));
  tracker_->Cancel(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  EXPECT_TRUE(test::FileNames(mountPoint.path()).empty());
}

}  // namespace
}  // namespace kestrune
