// SPDX-License-Identifier: MIT
#include "download/engine/download_tracker.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/tracker_test_support.h"
#include "support/no_threads.h"

namespace kestrune {
namespace {

using test::DownloadTrackerTest;
using test::Package;
using test::RangeStart;
using test::TempFolder;
using test::TokenName;

// One row of the outcome table: the link path to fetch, the name handed over, and the state, check
// result and error code the row must end with.
struct OutcomeCase {
  const char* what;
  std::string path;
  std::string fileName;  // as handed over
  TaskState state;
  CheckState check;
  int errorCode;
  // Set only where the tracker must pick another name because the handed-over one is already on
  // disk.
  std::string savedAs = {};  // empty: fileName
};

TEST_F(DownloadTrackerTest, EachDownloadEndsInItsOutcomeOnceAndARestartShowsItWithoutHashingAgain) {
  const std::string good = TokenName(*small_);
  // TokenName puts "pkg_" (four bytes) before the ten-digit token, so the search starts at index
  // 4. A token made only of digits is not taken as a token, and then "token matches" would end
  // Unchecked instead of Passed.
  ASSERT_NE(good.find_first_of("abcdef", 4), std::string::npos) << "a token of digits only would be none";
  const std::vector<OutcomeCase> cases = {
      {"token matches", "/pkg/small", good, TaskState::Complete, CheckState::Passed, 0},
      {"token differs", "/pkg/small", "pkg_abcdef0123.zip", TaskState::Complete, CheckState::Failed, 0},
      {"no token", "/pkg/small", "pkg.zip", TaskState::Complete, CheckState::Unchecked, 0},
      {"not found", "/pkg/none", "gone_abcdef0123.zip", TaskState::Error, CheckState::Pending, 3},
      {"name taken", "/pkg/small", "taken.zip", TaskState::Complete, CheckState::Unchecked, 0, "taken (2).zip"},
  };
  // A file the user already has under the "name taken" case's name, so that download must be saved
  // as "taken (2).zip" and leave this one alone.
  test::WriteFile(downloads_ / "taken.zip", "the user's own file");
  tracker_ = Started(Options());
  // Keyed by row id so each wait below can find its case. The loop then visits rows in id order,
  // which does not matter since all downloads run at once.
  std::map<std::string, const OutcomeCase*> byId;
  int n = 0;
  for (const OutcomeCase& c : cases) {
    // Links of their own: the list takes a package once.
    const std::string id = HandOver(server_.Url(c.path) + "?case=" + std::to_string(++n), c.fileName);
    ASSERT_FALSE(id.empty()) << c.what;
    byId[id] = &c;
  }
  for (const auto& [id, c] : byId) {
    SCOPED_TRACE(c->what);
    // Ended counts a complete row only once its check has left Pending and Checking, so the check
    // result compared below is final.
    std::optional<TrackedTask> task = WaitFor(id, Ended);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state, c->state);
    EXPECT_EQ(task->check, c->check);
    EXPECT_EQ(task->errorCode, c->errorCode);
    EXPECT_EQ(task->fileName, c->savedAs.empty() ? c->fileName : c->savedAs) << "the name Kestrune chose";
    if (c->state == TaskState::Complete) {
      // ReadFile gives an optional; comparing it to the package bytes fails both when the file is
      // missing and when it differs.
      EXPECT_TRUE(test::ReadFile(task->Path()) == *small_) << "the file is kept whatever the check says";
      EXPECT_EQ(task->totalBytes, static_cast<std::int64_t>(small_->size()));
    } else {
      EXPECT_FALSE(task->errorMessage.empty()) << "aria2's own words";
    }
  }
  // Checked after every row has ended: the renamed download never wrote over the user's file.
  EXPECT_EQ(test::ReadFile(downloads_ / "taken.zip"), "the user's own file");
  // The finished callback runs on the tracker's threads and can trail the snapshot, so the count
  // is waited for before it is read.
  ASSERT_TRUE(test::WaitUntil([&] { return recorder_->Finished().size() >= cases.size(); }));
  std::map<std::string, int> told;
  // Counts reports per row id, so a row reported twice shows as 2 instead of hiding behind a
  // correct total.
  for (const TrackedTask& task : recorder_->Finished()) ++told[task.id];
  for (const auto& [id, c] : byId) EXPECT_EQ(told[id], 1) << c->what;

  // Taken before the restart. After it, rows are compared index by index, so the reloaded list
  // must come back in the same order.
  const std::vector<TrackedTask> before = tracker_->Snapshot();
  // The results reach the state file on the tracker thread, a moment later.
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string text = test::ReadFile(StateFile()).value_or("");
    return text.find("\"passed\"") != std::string::npos && text.find("\"failed\"") != std::string::npos &&
           text.find("\"unchecked\"") != std::string::npos;
  }));
  // The second tracker reads the same state file and talks to the same aria2 port, so what it
  // shows comes from the saved list rather than from new downloads.
  tracker_->Shutdown();
  tracker_ = Started(Options());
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
  // The "not found" case was the fourth handed over, so ++n gave it "?case=4"; after the restart
  // its row is still found by that exact link.
  EXPECT_EQ(tracker_->FindByLink(server_.Url("/pkg/none") + "?case=4")->state, TaskState::Error);
  // A link never handed over finds no row.
  EXPECT_FALSE(tracker_->FindByLink(server_.Url("/pkg/other")));
  // Still one report per case: reloading the list reported none of the ended rows again.
  EXPECT_EQ(recorder_->Finished().size(), cases.size()) << "no outcome told twice";
}

TEST_F(DownloadTrackerTest, APausedDownloadResumesFromWhereItStopped) {
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  // Waits until bytes have arrived, so the pause interrupts a transfer in progress rather than one
  // not yet begun.
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Active && t.doneBytes > 0; }));

  tracker_->Pause(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Paused; }));
  // Asks aria2 directly through an agent of the test's own, so the pause is shown to reach aria2
  // and not only the tracker's row.
  const nlohmann::json inAria2 = Aria2Tasks();
  ASSERT_EQ(inAria2.size(), 1u);
  EXPECT_EQ(inAria2[0]["status"], "paused");

  tracker_->Resume(id);
  std::optional<TrackedTask> ended = WaitFor(id, Ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  EXPECT_TRUE(test::ReadFile(downloads_ / "slow.zip") == *slow_);
  // The Range header of each request for the slow package, in order. A request without one gives
  // an empty string, which RangeStart turns into -1.
  const std::vector<std::string> ranges = SlowRanges();
  ASSERT_GE(ranges.size(), 2u);
  // The last request, made after the resume, asks from a non-zero offset, so the bytes fetched
  // before the pause were kept.
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not from the start: " << ranges.back();
}

TEST_F(DownloadTrackerTest, CancelRemovesThePartialFileAndItsControlFileButNeverACompleteOne) {
  tracker_ = Started(Options());
  const std::string done = HandOver(server_.Url("/pkg/small"), "done.zip");
  ASSERT_TRUE(WaitFor(done, Ended));
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    // The ".part.aria2" file shows the download is written under a partial name with aria2's
    // control file beside it; these are what Cancel must clear away.
    return t.doneBytes > 0 && std::filesystem::exists(downloads_ / "slow.zip.part.aria2");
  }));

  // Actions run in order: once the second is done, so is the first.
  tracker_->Cancel(done);
  // The complete row is cancelled first and the active one second, so waiting on the second covers
  // both.
  tracker_->Cancel(id);
  ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  // Only the completed file is left: the partial file and its control file are both gone.
  EXPECT_EQ(test::FileNames(downloads_.path()), std::vector<std::string>{"done.zip"});
  EXPECT_TRUE(test::ReadFile(downloads_ / "done.zip") == *small_);
  // Cancel on a complete row leaves its state Complete.
  EXPECT_EQ(Task(done)->state, TaskState::Complete);
  // The cancelled download's result is also gone from aria2's own list.
  for (const auto& task : Aria2Tasks()) EXPECT_NE(task["gid"], Task(id)->gid) << "aria2 keeps no result of it";

  // The row goes, but the file stays even with true passed.
  tracker_->Forget(done, true);
  EXPECT_FALSE(Task(done)) << "gone from the list at once";
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "done.zip"));
}

// With no thread to be had (memory or the limit of processes run out), a
// hand-off says aria2 could not be started, and why, instead of throwing
// through the window thread; the next hand-off, with threads again, goes
// ahead.
TEST_F(DownloadTrackerTest, AHandOffWithoutAThreadSaysWhyAndTheNextGoesAhead) {
  tracker_ = Started(Options());
  {
    // While this object lives no new thread can be had. It ends at the closing brace, before the
    // next hand-off.
    test::NoThreads none;
    HandOffResult failed;
    EXPECT_NO_THROW(failed = tracker_->HandOff(server_.Url("/pkg/small"), Utf8ToAnsi("small.zip")));
    EXPECT_EQ(failed.outcome, HandOffResult::Outcome::WouldNotStart);
    // The text the C library gives for EAGAIN, which a thread start reports when it runs out of
    // resources.
    EXPECT_EQ(failed.cause, "Resource temporarily unavailable");
  }
  // The failed hand-off left no row behind.
  EXPECT_TRUE(tracker_->Snapshot().empty());
  const std::string id = HandOver(server_.Url("/pkg/small"), "small.zip");
  ASSERT_FALSE(id.empty());
  const std::optional<TrackedTask> ended = WaitFor(id, Ended);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
}

TEST_F(DownloadTrackerTest, AUsersFileOfThePackagesNameStaysAsItWasThroughDownloadRetryAndCancel) {
  // The user's own file, under the name every hand-off below asks for.
  test::WriteFile(downloads_ / "user.zip", "the user's own file");
  tracker_ = Started(Options());
  // Cancelled before the server has answered, when aria2 still reports the
  // name it was asked for.
  const std::string early = HandOver(server_.Url("/pkg/slow"), "user.zip");
  ASSERT_FALSE(early.empty());
  // Cancelled right after the hand-off, before the slow server has answered.
  tracker_->Cancel(early);
  ASSERT_TRUE(WaitFor(early, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  // The cancel removed none of the user's bytes, even though aria2 still reported the user's
  // file's name.
  EXPECT_EQ(test::ReadFile(downloads_ / "user.zip"), "the user's own file");

  // /flaky/missing answers 404 while broken_ is set, so this row ends in Error.
  const std::string id = HandOver(server_.Url("/flaky/missing"), "user.zip");
  ASSERT_FALSE(id.empty());
  std::optional<TrackedTask> failed = WaitFor(id, Ended);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, TaskState::Error);
  // The failed row was given a copy name of its own rather than the user's file's name.
  EXPECT_NE(failed->FinalPath(), downloads_ / "user.zip");
  *broken_ = false;
  // With broken_ now false, the same link serves the good package.
  tracker_->Retry(id);
  // Retry starts a new aria2 download in the same row, so a changed gid tells the new run from the
  // failed one.
  std::optional<TrackedTask> done = WaitFor(id, [&](const TrackedTask& t) { return t.gid != failed->gid && Ended(t); });
  ASSERT_TRUE(done);
  // "user.zip" is the user's and "user (2).zip" stays with the cancelled early row, so the retried
  // row ends with copy number 3.
  EXPECT_EQ(done->state, TaskState::Complete);
  // The cancelled row keeps its name for a start again.
  EXPECT_EQ(done->fileName, "user (3).zip");
  EXPECT_TRUE(test::ReadFile(downloads_ / "user (3).zip") == *small_);
  // Restarting the cancelled row and cancelling it again once it is active must again leave the
  // user's file as it was.
  tracker_->Retry(early);
  ASSERT_TRUE(WaitFor(early, [](const TrackedTask& t) { return t.state == TaskState::Active; }));
  tracker_->Cancel(early);
  ASSERT_TRUE(WaitFor(early, [](const TrackedTask& t) { return t.state == TaskState::Cancelled; }));
  EXPECT_EQ(test::ReadFile(downloads_ / "user.zip"), "the user's own file");
  // Only the retried download and the user's file remain; nothing is left of the early row's two
  // runs.
  EXPECT_EQ(test::FileNames(downloads_.path()), (std::vector<std::string>{"user (3).zip", "user.zip"}));
}

TEST_F(DownloadTrackerTest, Aria2KilledMidDownloadIsStartedAgainAndResumesWithARange) {
  tracker_ = Started(Options());
  const std::string id = HandOver(server_.Url("/pkg/slow"), "slow.zip");
  ASSERT_FALSE(id.empty());
  // Kept to show after the restart that the download came back from aria2's session rather than as
  // a new one.
  const std::string gid = Task(id)->gid;
  // Far enough that aria2 has saved its session and its control file.
  ASSERT_TRUE(WaitFor(id, [&](const TrackedTask& t) {
    // Past 1 MiB, with the gid in aria2.session. The session is saved every second under these
    // options, so the restarted aria2 can find the download.
    return t.doneBytes > 1024 * 1024 && test::ReadFile(state_ / "aria2.session")->find(gid) != std::string::npos;
  }));
  ASSERT_EQ(recorder_->Started().size(), 1u);
  // Kills the aria2 the tracker started, whose pid the started callback recorded.
  ASSERT_EQ(::kill(recorder_->Started()[0], SIGKILL), 0);

  // A longer wait than the 30 s default, leaving time for the tracker to notice and start aria2
  // again.
  std::optional<TrackedTask> ended = WaitFor(id, Ended, 60000);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, TaskState::Complete);
  EXPECT_EQ(ended->gid, gid) << "the same download, back from the session";
  // The second start was made by the tracker itself.
  EXPECT_EQ(recorder_->Started().size(), 2u);
  EXPECT_TRUE(test::ReadFile(downloads_ / "slow.zip") == *slow_);
  const std::vector<std::string> ranges = SlowRanges();
  ASSERT_GE(ranges.size(), 2u);
  // The last request asked from a non-zero offset, so the bytes fetched before the kill were kept.
  EXPECT_GT(RangeStart(ranges.back()), 0) << "not started over: " << ranges.back();
}

TEST_F(DownloadTrackerTest, RetryFetchesAFailedOrDamagedDownloadAgainInTheSameRow) {
  const std::shared_ptr<const std::string> good = small_;
  tracker_ = Started(Options());
  const std::string name = TokenName(*good);
  // Both rows ask for the same name, which carries the good package's token, so one of them is
  // saved under a copy number.
  const std::string damagedId = HandOver(server_.Url("/flaky/damaged"), name);
  const std::string missingId = HandOver(server_.Url("/flaky/missing"), name);
  ASSERT_FALSE(damagedId.empty());
  ASSERT_FALSE(missingId.empty());
  std::optional<TrackedTask> failed = WaitFor(damagedId, Ended);
  std::optional<TrackedTask> missing = WaitFor(missingId, Ended);
  ASSERT_TRUE(failed && missing);
  // /flaky/damaged serves 'x' bytes of the right size while broken, so the download completes and
  // the token check fails.
  ASSERT_EQ(failed->check, CheckState::Failed);
  ASSERT_EQ(missing->state, TaskState::Error);

  *broken_ = false;
  tracker_->Retry(damagedId);
  tracker_->Retry(missingId);
  // Each row must come back through a new gid, with the good bytes, a passed check and its earlier
  // path.
  for (const TrackedTask* before : {&*failed, &*missing}) {
    std::optional<TrackedTask> again =
        WaitFor(before->id, [&](const TrackedTask& t) { return t.gid != before->gid && Ended(t); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, TaskState::Complete);
    EXPECT_EQ(again->check, CheckState::Passed);
    EXPECT_EQ(again->FinalPath(), before->FinalPath()) << "the row's own name, its copy number kept";
    // With the check passed, the file is no longer under a partial name.
    EXPECT_TRUE(again->partName.empty());
    EXPECT_EQ(again->errorCode, 0);
    EXPECT_TRUE(test::ReadFile(again->Path()) == *good);
  }
  // Retry reused both rows and added none.
  EXPECT_EQ(tracker_->Snapshot().size(), 2u);
}

TEST_F(DownloadTrackerTest, ADownloadAria2NoLongerKnowsIsJudgedByTheDisk) {
  // A file that starts with a zip local header, as a finished package would.
  test::WriteFile(downloads_ / "done.zip", std::string("PK\x03\x04", 4) + "complete bytes");
  test::WriteFile(downloads_ / "partial.zip", "part");
  // An aria2 control file beside it marks partial.zip as unfinished.
  test::WriteFile(downloads_ / "partial.zip.aria2", "control");
  tracker_ = Started(Options());
  struct Case {
    const char* gid;
    const char* name;
    TaskState state;
    CheckState check;
  };
  // Gids the test's aria2 was never given, so the tracker can judge each row only by what it finds
  // on disk.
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
  // Even the unfinished download's control file is kept.
  EXPECT_TRUE(std::filesystem::exists(downloads_ / "partial.zip.aria2")) << "nothing deleted on a guess";
}

// A disk that fills up pauses the download with the bytes fetched kept;
// resumed once there is room, it completes from them.
TEST_F(DownloadTrackerTest, AFullDiskPausesTheDownloadAndItCompletesOnceThereIsRoom) {
  TempFolder mountPoint;
  // Mounting needs privileges; without them the test is skipped rather than failed.
  if (::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  // Detaches the tmpfs when the test ends, also when an assertion returns early. MNT_DETACH lets
  // it go even while files there are still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  // Downloads go to the 1 MiB tmpfs, too small for the 2 MiB slow package.
  tracker_ = Started(Options(mountPoint.path()));
  // A name carrying the package's token, so the check after completion can pass.
  const std::string name = "big_" + test::Md5Hex(*slow_).substr(0, 10) + ".zip";
  const std::string id = HandOver(server_.Url("/pkg/slow"), name);
  ASSERT_FALSE(id.empty());
  // Also stops on an ended row, so a download that fails instead of pausing is seen at once, not
  // after the full wait.
  std::optional<TrackedTask> task = WaitFor(id, [](const TrackedTask& t) { return t.diskFull || Ended(t); });
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, TaskState::Paused);
  EXPECT_TRUE(task->diskFull);
  EXPECT_EQ(task->errorCode, 9) << task->errorMessage;
  EXPECT_TRUE(CanResume(*task));
  // ReadFile gives no value for a missing file; value_or("") makes that fail the size check.
  EXPECT_GT(test::ReadFile(task->Path()).value_or("").size(), 0u);
  EXPECT_TRUE(recorder_->Finished().empty()) << "a pause is no failure";

  // Grows the same mount to 8 MiB, room for the whole package, without losing the bytes already on
  // it.
  ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
  // The count of requests so far, so a request made after the resume shows at the end.
  const std::size_t requests = server_.Requests().size();
  tracker_->Resume(id);
  task = WaitFor(id, Ended);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->state, TaskState::Complete) << task->errorCode << " " << task->errorMessage;
  EXPECT_EQ(task->check, CheckState::Passed);
  EXPECT_FALSE(task->diskFull);
  EXPECT_TRUE(test::ReadFile(task->FinalPath()) == *slow_);
  EXPECT_GT(server_.Requests().size(), requests);
}

// A server that answers with a web page, or a file that is not the archive
// its name says, fails the check whatever the name's token says, and the
// file is kept under its partial name for the user to look at.
TEST_F(DownloadTrackerTest, WhatIsNotThePackageFailsItsCheckAndIsKept) {
  const std::string page = "<!DOCTYPE html><html><body>\xe8\xaf\xb7\xe7\x99\xbb\xe5\xbd\x95</body></html>";
  // 300 KiB of one repeated byte, served as a zip although it is not one.
  const std::string notZip(300 * 1024, '\x33');
  // A site of the test's own: its routes are all set before it serves.
  test::LoopbackServer site;
  site.Page("/login", page, "text/html");
  site.Page("/notzip", notZip, "application/zip");
  site.Start();
  struct Case {
    const char* path;
    std::string name;
    std::string bytes;
  };
  // The first name has no token and the second has one that matches its bytes, so the failed check
  // cannot come from the token.
  const Case cases[] = {
      {"/login", "cancro_images_6.1.7_4.4.tgz", page},
      {"/notzip", "miui_" + test::Md5Hex(notZip).substr(0, 10) + "_4.4.zip", notZip},
  };
  tracker_ = Started(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = HandOver(site.Url(c.path), c.name);
    ASSERT_FALSE(id.empty());
    const std::optional<TrackedTask> task = WaitFor(id, Ended);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state, TaskState::Complete);
    EXPECT_EQ(task->check, CheckState::Failed);
    EXPECT_TRUE(task->notPackage);
    // The file stays under its partial name and is never renamed to the package's.
    EXPECT_FALSE(task->partName.empty());
    EXPECT_TRUE(test::ReadFile(task->Path()) == c.bytes) << "kept as it came";
    EXPECT_FALSE(std::filesystem::exists(task->FinalPath())) << "never under the package's own name";
  }
}

// Asked for more room than the download folder has, the engine hands
// nothing over and claims no file, and says how much there is.
TEST_F(DownloadTrackerTest, AHandOffNeedingMoreRoomThanThereIsDoesNothing) {
  tracker_ = Started(Options());
  const HandOffResult result =
      tracker_->HandOff(server_.Url("/pkg/small"), Utf8ToAnsi(TokenName(*small_)), false, std::int64_t{1} << 60);
  EXPECT_EQ(result.outcome, HandOffResult::Outcome::NoRoom);
  // The reply carries the folder's free room, which is used below.
  EXPECT_GT(result.roomFree, 0);
  EXPECT_TRUE(tracker_->Snapshot().empty());
  // No file was claimed: the folder is still empty.
  EXPECT_TRUE(test::FileNames(downloads_.path()).empty());
  const HandOffResult enough =
      tracker_->HandOff(server_.Url("/pkg/small"), Utf8ToAnsi(TokenName(*small_)), false, result.roomFree / 2);
  EXPECT_EQ(enough.outcome, HandOffResult::Outcome::Added);
}

}  // namespace
}  // namespace kestrune
