// SPDX-License-Identifier: MIT
#include "download/download_list.h"
#include "download/package_room.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "download/download_list_names.h"
#include "download/fake_tracker.h"
#include "support/memory_toolkit.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

// All controls checked in this file belong to the download list window.
constexpr const char* kWindow = names::kDownloadList;
using namespace download_list;

// Builds one tracker row. Every row shares a single file name and folder, so the expected texts do
// not depend on the id. 5 MB done of 20 MB gives 25%, and a complete row has every byte, giving
// 100%.
TrackedTask Task(std::string id, TaskState state, CheckState check = CheckState::Pending) {
  TrackedTask t;
  t.id = t.gid = std::move(id);
  t.fileName = "cancro_images_6.1.7_4.4_cn_7a1b2c3d4e.tgz";
  t.folder = "/home/user/下载";
  t.link = "http://bigota.example.com/" + t.fileName;
  t.state = state;
  t.check = check;
  t.totalBytes = 20 * 1024 * 1024;
  t.doneBytes = state == TaskState::Complete ? t.totalBytes : 5 * 1024 * 1024;
  return t;
}

// A row with a partial file of its own on disk: removing it asks about the file.
TrackedTask WithPartial(TrackedTask t) {
  // The partial name is the final name plus .part, and ownsPart marks that partial file as this
  // row's own.
  t.partName = t.fileName + ".part";
  t.ownsPart = true;
  return t;
}

class DownloadListTest : public ::testing::Test {
 protected:
  // Each test gets a fresh memory toolkit and fake tracker. The main window is defined so tests
  // can load it, and the list is installed before any test shows it.
  void SetUp() override {
    toolkit_->DefineWindow(MainWindowDefinition());
    window_ = InstallDownloadList(AppContext{toolkit_, CreateSharedState(), Endpoints{}}, tracker_);
  }

  std::vector<ListRow> Rows() const { return toolkit_->Rows(kWindow, kTaskList); }
  // The toolkit reports Disabled as an integer, where zero means the control is on.
  bool Enabled(const char* control) { return toolkit_->GetInt(kWindow, control, Property::Disabled) == 0; }
  // Selects one row by index; tests that need several rows use SelectRows.
  void SelectRow(int index) { toolkit_->Select(kWindow, kTaskList, index); }

  std::shared_ptr<test::MemoryToolkit> toolkit_ = std::make_shared<test::MemoryToolkit>();
  std::shared_ptr<test::FakeTracker> tracker_ = std::make_shared<test::FakeTracker>();
  std::shared_ptr<DownloadListWindow> window_;
};

// Builds one task per state and checks all seven cells, the progress value and the accessible name
// that DownloadListRows gives it.
TEST(DownloadListRowsTest, EachStateReadsAsTheUserExpects) {
  TrackedTask active = Task("a", TaskState::Active);
  // 300 KB/s over the 15 MB left takes 51.2 seconds, which the row shows rounded up as 52秒.
  active.speed = 300 * 1024;
  TrackedTask error = Task("e", TaskState::Error);
  error.errorCode = 3;
  error.errorMessage = "Resource not found";
  TrackedTask checking = Task("k", TaskState::Complete, CheckState::Checking);
  checking.checkPercent = 37;
  TrackedTask gone = Task("g", TaskState::Error);
  gone.errorCode = 22;
  gone.linkGone = true;
  TrackedTask retrying = Task("r", TaskState::Retrying);
  retrying.tries = 3;
  // 44001 ms appears rounded up to 45 seconds in the retry text.
  retrying.retryInMs = 44001;

  struct Case {
    TrackedTask task;
    const char* state;
    const char* check;
    const char* percent;
    int progress;
    const char* speed;
    const char* timeLeft;
  };
  const std::vector<Case> cases = {
      {Task("w", TaskState::Waiting), "等待中", "", "25%", 25, "", ""},
      {active, "下载中", "", "25%", 25, "300 KB/s", "52秒"},
      {Task("p", TaskState::Paused), "已暂停", "", "25%", 25, "", ""},
      {Task("c", TaskState::Complete, CheckState::Passed), "已完成", "校验通过", "100%", 100, "", ""},
      {Task("f", TaskState::Complete, CheckState::Failed), "已完成", "校验失败", "100%", 100, "", ""},
      {Task("u", TaskState::Complete, CheckState::Unchecked), "已完成", "未校验", "100%", 100, "", ""},
      {checking, "已完成", "校验中 37%", "100%", 100, "", ""},
      {error, "出错：文件不存在", "", "25%", 25, "", ""},
      {retrying, "等待重试（45 秒后，第 3 次）", "", "25%", 25, "", ""},
      {gone, "出错：下载地址已失效", "", "25%", 25, "", ""},
      {Task("x", TaskState::Cancelled), "已取消", "", "", -1, "", ""},
      {Task("m", TaskState::Missing), "出错：文件已丢失", "", "", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task.id);
    // One task in gives one row, keyed by the task id.
    const std::vector<ListRow> rows = DownloadListRows({c.task});
    ASSERT_EQ(rows.size(), 1u);
    const ListRow& row = rows[0];
    EXPECT_EQ(row.key, c.task.id);
    // The cells are in this order: name, size, percent, speed, time left, state, check.
    ASSERT_EQ(row.cells.size(), 7u);
    EXPECT_EQ(row.cells[0], "cancro_images_6.1.7_4.4_cn_7a1b2c3d4e.tgz");
    EXPECT_EQ(row.cells[1], "20.0 MB");
    EXPECT_EQ(row.cells[2], c.percent);
    // Cancelled and missing rows show no percent text and a progress of -1.
    EXPECT_EQ(row.progress, c.progress);
    EXPECT_EQ(row.cells[3], Ansi(c.speed));
    EXPECT_EQ(row.cells[4], Ansi(c.timeLeft));
    EXPECT_EQ(row.cells[5], Ansi(c.state));
    EXPECT_EQ(row.cells[6], Ansi(c.check));
    // A screen reader hears the name, the state and the percent drawn.
    EXPECT_EQ(row.accessibleName.rfind(row.cells[0] + Ansi("，") + Ansi(c.state), 0), 0u);
    // Rows with an empty percent text skip the percent check on the accessible name.
    if (*c.percent != '\0') {
      EXPECT_NE(row.accessibleName.find(c.percent), Text::npos);
    }
  }
  // An error row's tooltip carries aria2's own message, while the cell shows the text for its code
  // 3.
  EXPECT_EQ(DownloadListRows({error})[0].tooltip, "Resource not found");
  // The short form in the cell, the whole reason where it is read in full.
  EXPECT_EQ(FailureText(gone), Ansi("下载地址已失效，官网已不再提供该文件"));
  // A gone link shows the short form in its cell; the full reason is in both the tooltip and the
  // accessible name.
  EXPECT_NE(DownloadListRows({gone})[0].tooltip.find(FailureText(gone)), Text::npos);
  EXPECT_NE(DownloadListRows({gone})[0].accessibleName.find(FailureText(gone)), Text::npos);
  TrackedTask notPackage = Task("n", TaskState::Complete, CheckState::Failed);
  notPackage.notPackage = true;
  // A file that is not a package still shows only the failed check in its cell; the reason comes
  // from FailureText.
  EXPECT_EQ(DownloadListRows({notPackage})[0].cells[6], Ansi("校验失败"));
  EXPECT_EQ(FailureText(notPackage), Ansi("文件内容不是安装包（可能是网页）"));
  // With no error, the tooltip is the full path of the file.
  EXPECT_EQ(DownloadListRows({active})[0].tooltip, Ansi("/home/user/下载/") + active.fileName);
}

// Each case sets total, done and speed on one active task. For example, 512 MB of 1.5 GB is 33.3%,
// shown as 33%, and the 1 GB left at 1 MB/s takes 1024 s, shown as 17分4秒.
TEST(DownloadListRowsTest, SizesSpeedsAndTimesStayReadableAtEveryScale) {
  TrackedTask t = Task("a", TaskState::Active);
  struct Case {
    std::int64_t total, done, speed;
    const char* size;
    const char* percent;
    int progress;
    const char* speedText;
    const char* timeLeft;
  };
  // 100 of 900 B is 11.1%, shown as 11%, and the 800 B left at 100 B/s take 8 s. 3 GB at 10 KB/s
  // take 314572.8 s, shown in hours and minutes. 2^50 bytes is 1048576 GB and at 1 B/s passes the
  // 100-hour cap.
  const std::vector<Case> cases = {
      {0, 0, 0, "", "0%", 0, "", ""},  // size not known yet
      // A server that gives no size: aria2 says 0 while the bytes come in,
      // which is no share of anything.
      {0, 1024 * 1024, 340 * 1024, "", "—", -1, "340 KB/s", ""},
      {900, 100, 100, "900 B", "11%", 11, "100 B/s", "8秒"},
      {1536LL * 1024 * 1024, 512LL * 1024 * 1024, 1024 * 1024, "1.50 GB", "33%", 33, "1.0 MB/s", "17分4秒"},
      {3LL * 1024 * 1024 * 1024, 0, 10 * 1024, "3.00 GB", "0%", 0, "10 KB/s", "87小时22分"},
      {1LL << 50, 0, 1, "1048576.00 GB", "0%", 0, "1 B/s", "超过100小时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    t.totalBytes = c.total;
    t.doneBytes = c.done;
    t.speed = c.speed;
    // Only the first row is read, since one task is passed.
    const ListRow row = DownloadListRows({t})[0];
    EXPECT_EQ(row.cells[1], c.size);
    EXPECT_EQ(row.cells[2], Ansi(c.percent));
    EXPECT_EQ(row.progress, c.progress);
    EXPECT_EQ(row.cells[3], Ansi(c.speedText));
    EXPECT_EQ(row.cells[4], Ansi(c.timeLeft));
  }
}

// Codes 3, 6, 9 and 13 have texts of their own; 1 and an unknown 999 both fall back to the generic
// failure text.
TEST(DownloadListRowsTest, CommonErrorCodesHaveTextsOfTheirOwn) {
  EXPECT_EQ(DownloadErrorText(3), Ansi("文件不存在"));
  EXPECT_EQ(DownloadErrorText(6), Ansi("网络错误"));
  EXPECT_EQ(DownloadErrorText(9), Ansi("磁盘空间不足"));
  EXPECT_EQ(DownloadErrorText(13), Ansi("文件已存在"));
  EXPECT_EQ(DownloadErrorText(1), Ansi("下载失败"));
  EXPECT_EQ(DownloadErrorText(999), Ansi("下载失败"));
}

// Rows keep the tracker's order, so the task keyed 2 comes first. The first open counts no raise;
// a second click on the menu item raises the open window instead of opening another.
TEST_F(DownloadListTest, TheMenuItemOpensTheListOnceAndRaisesItAfter) {
  tracker_->Set({Task("2", TaskState::Active), Task("1", TaskState::Complete, CheckState::Passed)});
  toolkit_->LoadWindow(names::kMainWindow, false);
  toolkit_->Click(names::kMainWindow, main_window::kDownloadListItem);
  ASSERT_TRUE(toolkit_->IsOpen(kWindow));
  ASSERT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Rows()[0].key, "2");
  EXPECT_EQ(toolkit_->Raises(), 0);

  toolkit_->Click(names::kMainWindow, main_window::kDownloadListItem);
  EXPECT_TRUE(toolkit_->IsOpen(kWindow));
  EXPECT_EQ(toolkit_->Raises(), 1);
}

TEST_F(DownloadListTest, RefreshesEverySecondWhileOpenAndKeepsTheSelectedRow) {
  tracker_->Set({Task("1", TaskState::Active)});
  // Show with a key selects that row as the window opens.
  window_->Show("1");
  EXPECT_EQ(toolkit_->GetInt(kWindow, kTaskList, Property::CurrentSelection), 0);

  tracker_->Set({Task("2", TaskState::Waiting), Task("1", TaskState::Complete, CheckState::Checking)});
  // The refresh is due after a full second: at 999 ms the old single row still shows, and at 1000
  // ms the new snapshot is read.
  toolkit_->AdvanceTime(999);
  EXPECT_EQ(Rows().size(), 1u);
  toolkit_->AdvanceTime(1);
  ASSERT_EQ(Rows().size(), 2u);
  // The selection follows key 1 to its new index 1 after row 2 is inserted before it.
  EXPECT_EQ(toolkit_->GetInt(kWindow, kTaskList, Property::CurrentSelection), 1);
  // The finished row's buttons now: no pause, no cancel.
  EXPECT_FALSE(Enabled(kPauseButton));
  EXPECT_FALSE(Enabled(kCancelButton));
  EXPECT_TRUE(Enabled(kForgetButton));

  // Once the window is destroyed, its timer must stop: five more seconds take no snapshot from the
  // tracker.
  toolkit_->DestroyWindow(kWindow);
  const int snapshots = tracker_->snapshots;
  toolkit_->AdvanceTime(5000);
  EXPECT_EQ(tracker_->snapshots, snapshots);
}

TEST_F(DownloadListTest, TheButtonsOfferWhatTheSelectedRowAllows) {
  struct Case {
    TrackedTask task;
    const char* pauseCaption;
    bool pause, cancel, retry, forget;
  };
  // Pause is allowed for waiting, active and paused rows. Cancel is allowed for those and for
  // error rows. Retry is allowed for failed-check, error, missing and cancelled rows. Forget is
  // always allowed.
  const std::vector<Case> cases = {
      {Task("w", TaskState::Waiting), "暂停", true, true, false, true},
      {Task("a", TaskState::Active), "暂停", true, true, false, true},
      {Task("p", TaskState::Paused), "继续", true, true, false, true},
      {Task("c", TaskState::Complete, CheckState::Passed), "暂停", false, false, false, true},
      {WithPartial(Task("f", TaskState::Complete, CheckState::Failed)), "暂停", false, false, true, true},
      {Task("e", TaskState::Error), "暂停", false, true, true, true},
      {Task("m", TaskState::Missing), "暂停", false, false, true, true},
      {Task("x", TaskState::Cancelled), "暂停", false, false, true, true},
  };
  std::vector<TrackedTask> tasks;
  for (const Case& c : cases) tasks.push_back(c.task);
  tracker_->Set(tasks);
  window_->Show();
  // With nothing selected, the row buttons are off.
  EXPECT_FALSE(Enabled(kPauseButton));
  EXPECT_FALSE(Enabled(kFolderButton));
  EXPECT_FALSE(Enabled(kForgetButton));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.task.id);
    SelectRow(static_cast<int>(i));
    // The row menu's items say and allow what the buttons do.
    for (const char* pause : {kPauseButton, kPauseItem}) {
      // The pause item and the pause button share one caption, which reads resume for a paused
      // row.
      EXPECT_EQ(toolkit_->GetText(kWindow, pause, Property::Caption), Ansi(c.pauseCaption));
      EXPECT_EQ(Enabled(pause), c.pause);
    }
    EXPECT_EQ(Enabled(kCancelButton), c.cancel);
    EXPECT_EQ(Enabled(kCancelItem), c.cancel);
    EXPECT_EQ(Enabled(kRetryButton), c.retry);
    EXPECT_EQ(Enabled(kRetryItem), c.retry);
    EXPECT_TRUE(Enabled(kFolderButton));
    EXPECT_EQ(Enabled(kForgetButton), c.forget);
    // Only the complete row with a passed check can be opened; the failed-check row f cannot.
    EXPECT_EQ(Enabled(kOpenFileItem), c.task.id == "c");
  }
}

TEST_F(DownloadListTest, ActionsReachTheTrackerForTheSelectedRow) {
  tracker_->Set({Task("a", TaskState::Active), Task("p", TaskState::Paused), Task("e", TaskState::Error)});
  window_->Show();
  SelectRow(0);
  toolkit_->Click(kWindow, kPauseButton);
  SelectRow(1);
  toolkit_->Click(kWindow, kPauseButton);
  SelectRow(2);
  toolkit_->Click(kWindow, kRetryButton);
  toolkit_->Click(kWindow, kFolderButton);
  toolkit_->Click(kWindow, kForgetButton);
  // The same pause button pauses the active row and resumes the paused one. The folder button goes
  // to the toolkit, not the tracker, so it is absent from the recorded actions.
  EXPECT_EQ(tracker_->actions, (std::vector<std::string>{"pause a", "resume p", "retry e", "forget e"}));
  // No partial file of its own on disk: removing it asked nothing.
  EXPECT_TRUE(toolkit_->Messages().empty());
  // The folder opened is the row's folder, not its file.
  EXPECT_EQ(toolkit_->OpenedFolders(), std::vector<std::string>{"/home/user/下载"});
  // The forgotten row is gone at once, and nothing is selected.
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(toolkit_->GetInt(kWindow, kTaskList, Property::CurrentSelection), -1);
}

TEST_F(DownloadListTest, CancellingAsksFirst) {
  tracker_->Set({Task("a", TaskState::Active)});
  // Show("a") selects the row so Cancel acts on it; each click asks once, and the queued answer
  // decides.
  window_->Show("a");
  toolkit_->QueueAnswer(MessageAnswer::No);
  toolkit_->Click(kWindow, kCancelButton);
  // Answering No leaves the tracker untouched.
  EXPECT_TRUE(tracker_->actions.empty());
  toolkit_->QueueAnswer(MessageAnswer::Yes);
  toolkit_->Click(kWindow, kCancelButton);
  EXPECT_EQ(tracker_->actions, std::vector<std::string>{"cancel a"});
  const auto messages = toolkit_->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].style, MessageStyle::QuestionYesNo);
  // The question names the file that would be cancelled.
  EXPECT_NE(messages[0].text.find("cancro_images_6.1.7_4.4_cn_7a1b2c3d4e.tgz"), Text::npos);
}

TEST_F(DownloadListTest, AFolderTheDesktopCannotOpenIsNamedToTheUser) {
  tracker_->Set({Task("c", TaskState::Complete, CheckState::Passed)});
  window_->Show("c");
  // FailOpenUrl makes the toolkit's open fail, so the list has to tell the user the folder's path
  // in a message.
  toolkit_->FailOpenUrl(true);
  toolkit_->Click(kWindow, kFolderButton);
  const auto messages = toolkit_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].text.find(Ansi("/home/user/下载")), Text::npos);
  EXPECT_EQ(messages[0].style, MessageStyle::InformationOk);
}

TEST_F(DownloadListTest, ActionsOnSeveralRowsReachEachRowThatAllowsThem) {
  tracker_->Set({Task("a", TaskState::Active), Task("p", TaskState::Paused), Task("e", TaskState::Error),
                 Task("c", TaskState::Complete, CheckState::Passed)});
  window_->Show();
  // All four rows are selected: a is active, p paused, e in error and c complete.
  toolkit_->SelectRows(kWindow, kTaskList, {0, 1, 2, 3});
  // A mixed selection pauses: the running rows only.
  EXPECT_EQ(toolkit_->GetText(kWindow, kPauseButton, Property::Caption), Ansi("暂停"));
  // Pause reaches only a and retry only e. Cancel reaches a, p and e but not the finished c, after
  // one question.
  toolkit_->Click(kWindow, kPauseItem);
  toolkit_->Click(kWindow, kRetryButton);
  toolkit_->Click(kWindow, kCancelItem);
  EXPECT_EQ(tracker_->actions, (std::vector<std::string>{"pause a", "retry e", "cancel a", "cancel p", "cancel e"}));
  ASSERT_EQ(toolkit_->Messages().size(), 1u);
  // The question counts the 3 rows that cancel will reach, not the 4 selected.
  EXPECT_NE(toolkit_->Messages()[0].text.find(Ansi(" 3 个下载")), Text::npos);
  // With several rows selected, the label shows the selection count instead of a path.
  EXPECT_EQ(toolkit_->GetText(kWindow, kPathLabel, Property::Caption), Ansi("已选择 4 个任务"));
  toolkit_->Click(kWindow, kCopyLinkItem);
  // Copy link takes every selected row's link, joined by CRLF in row order; the state passed to
  // Task does not change the link.
  EXPECT_EQ(toolkit_->Clipboard(), Task("a", TaskState::Active).link + "\r\n" + Task("p", TaskState::Active).link +
                                       "\r\n" + Task("e", TaskState::Active).link + "\r\n" +
                                       Task("c", TaskState::Active).link);

  tracker_->actions.clear();
  // With p and c selected, the only row that pause could reach is paused, so the caption becomes
  // resume and only p is resumed.
  toolkit_->SelectRows(kWindow, kTaskList, {1, 3});
  EXPECT_EQ(toolkit_->GetText(kWindow, kPauseItem, Property::Caption), Ansi("继续"));
  toolkit_->Click(kWindow, kPauseButton);
  EXPECT_EQ(tracker_->actions, std::vector<std::string>{"resume p"});

  // One row: the full path of its file under the list, and why it failed.
  toolkit_->SelectRows(kWindow, kTaskList, {2});
  // For the error row e, the reason in parentheses after the path is the generic failure text.
  EXPECT_EQ(toolkit_->GetText(kWindow, kPathLabel, Property::Caption),
            Ansi("/home/user/下载/cancro_images_6.1.7_4.4_cn_7a1b2c3d4e.tgz（下载失败）"));
  toolkit_->SelectRows(kWindow, kTaskList, {});
  // An empty selection empties the label.
  EXPECT_EQ(toolkit_->GetText(kWindow, kPathLabel, Property::Caption), "");
}

TEST_F(DownloadListTest, RemovingARowWithItsPartialFileAsksWhetherTheFileGoes) {
  struct Case {
    MessageAnswer answer;
    std::vector<std::string> actions;
  };
  // Yes forgets e and deletes its partial file, and No forgets e but keeps the file. Cancel or a
  // closed box removes nothing, not even c, which has no partial file. Each case asks one
  // three-way question.
  const Case cases[] = {
      {MessageAnswer::Yes, {"forget and delete e", "forget c"}},
      {MessageAnswer::No, {"forget e", "forget c"}},
      {MessageAnswer::Cancel, {}},
      {MessageAnswer::Closed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    tracker_->actions.clear();
    // Each case resets the tracker and shows the list again, so a removal in one case does not
    // carry into the next.
    tracker_->Set({WithPartial(Task("e", TaskState::Error)), Task("c", TaskState::Complete, CheckState::Passed)});
    window_->Show();
    toolkit_->SelectRows(kWindow, kTaskList, {0, 1});
    toolkit_->QueueAnswer(c.answer);
    toolkit_->Click(kWindow, kForgetItem);
    EXPECT_EQ(tracker_->actions, c.actions);
    EXPECT_EQ(toolkit_->Messages().back().style, MessageStyle::QuestionYesNoCancel);
  }
}

TEST_F(DownloadListTest, DeleteRemovesFinishedRowsAndCancelsRunningOnesAfterAsking) {
  tracker_->Set({Task("a", TaskState::Active), Task("c", TaskState::Complete, CheckState::Passed),
                 Task("x", TaskState::Cancelled)});
  window_->Show();
  toolkit_->SelectRows(kWindow, kTaskList, {0, 1});
  toolkit_->QueueAnswer(MessageAnswer::No);
  // Delete is pressed with a running row and a finished one selected; the No answer concerns
  // cancelling a only.
  toolkit_->Click(kWindow, kDeleteKey);
  // The finished row goes without a word; the running one was asked about.
  EXPECT_EQ(tracker_->actions, std::vector<std::string>{"forget c"});
  ASSERT_EQ(toolkit_->Messages().size(), 1u);
  EXPECT_EQ(toolkit_->Messages()[0].title, Ansi("取消下载"));
  toolkit_->Click(kWindow, kDeleteKey);
  // The second press ends with a cancelled.
  EXPECT_EQ(tracker_->actions, (std::vector<std::string>{"forget c", "cancel a"}));

  // 清除已完成: every finished row, selected or not.
  tracker_->actions.clear();
  toolkit_->SelectRows(kWindow, kTaskList, {});
  // Clear is on even with nothing selected, because it acts on every finished row.
  EXPECT_TRUE(Enabled(kClearButton));
  toolkit_->Click(kWindow, kClearButton);
  // Only x is forgotten here; after that Clear has nothing left and turns off.
  EXPECT_EQ(tracker_->actions, std::vector<std::string>{"forget x"});
  EXPECT_FALSE(Enabled(kClearButton));
}

// A complete file is still under its partial name until its check ends:
// removed then, its row would go without a word and leave the download on
// disk under a name nothing will ever give back. 移除记录 asks first.
TEST_F(DownloadListTest, ARowWhoseCheckIsYetToEndIsNotClearedAsFinished) {
  // A check not yet started and one under way both keep the row out of Clear and Delete.
  for (CheckState check : {CheckState::Pending, CheckState::Checking}) {
    SCOPED_TRACE(static_cast<int>(check));
    tracker_->actions.clear();
    tracker_->Set(
        {WithPartial(Task("k", TaskState::Complete, check)), Task("c", TaskState::Complete, CheckState::Passed)});
    window_->Show();
    // Clear forgets only c, the row with a passed check; k stays as the single row, and Clear
    // turns off.
    toolkit_->Click(kWindow, kClearButton);
    EXPECT_EQ(tracker_->actions, std::vector<std::string>{"forget c"});
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_FALSE(Enabled(kClearButton));
    toolkit_->SelectRows(kWindow, kTaskList, {0});
    // Delete on k neither forgets it nor cancels it; `asked` then counts the messages so far, so
    // remove must add exactly one.
    toolkit_->Click(kWindow, kDeleteKey);
    EXPECT_EQ(tracker_->actions, std::vector<std::string>{"forget c"});
    const std::size_t asked = toolkit_->Messages().size();
    toolkit_->QueueAnswer(MessageAnswer::Yes);
    // With Yes, remove forgets k and deletes its partial file.
    toolkit_->Click(kWindow, kForgetItem);
    EXPECT_EQ(toolkit_->Messages().size(), asked + 1);
    EXPECT_EQ(tracker_->actions, (std::vector<std::string>{"forget c", "forget and delete k"}));
  }
}

TEST_F(DownloadListTest, EnterOpensOnlyAFileThatIsWhole) {
  // k is complete, but its check is running and its file is still under the partial name.
  TrackedTask checking = WithPartial(Task("k", TaskState::Complete, CheckState::Checking));
  tracker_->Set({Task("c", TaskState::Complete, CheckState::Passed), checking, Task("a", TaskState::Active)});
  window_->Show();
  // Opening is tried on k, then on the active a, and last on c. All rows share one file name, so
  // the single opened path is c's, the only whole file.
  for (int row : {1, 2, 0}) {
    toolkit_->SelectRows(kWindow, kTaskList, {row});
    toolkit_->Click(kWindow, kOpenFileItem);
  }
  EXPECT_EQ(toolkit_->OpenedFiles(), std::vector<std::string>{"/home/user/下载/" + checking.fileName});
  // With opening made to fail, the still selected c gives a message instead.
  toolkit_->FailOpenUrl(true);
  toolkit_->Click(kWindow, kOpenFileItem);
  ASSERT_EQ(toolkit_->Messages().size(), 1u);
  EXPECT_NE(toolkit_->Messages()[0].text.find(Ansi("无法打开文件")), Text::npos);
}

TEST_F(DownloadListTest, ANoticeAboutTheWholeListIsShownUnderIt) {
  // A notice about the whole list from the tracker goes to its own label, not to any row.
  tracker_->notice = Ansi("下载列表无法保存：磁盘已满");
  window_->Show();
  EXPECT_EQ(toolkit_->GetText(kWindow, kNoticeLabel, Property::Caption), tracker_->notice);
  tracker_->notice.clear();
  // The next one-second refresh clears the label once the tracker has dropped the notice.
  toolkit_->AdvanceTime(1000);
  EXPECT_EQ(toolkit_->GetText(kWindow, kNoticeLabel, Property::Caption), "");
}

TEST(DownloadListGeometryTest, ThePlaceTheUserLeftItInOutlivesTheProgramAndADamagedFileIsIgnored) {
  // A state folder per process, emptied first, so no geometry kept by another run is read.
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("list-geometry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  Endpoints endpoints;
  endpoints.stateFolder = folder.string();
  auto tracker = std::make_shared<test::FakeTracker>();
  // Each run builds a new toolkit and list over the same state folder and tracker, as a restart of
  // the program would.
  auto run = [&](const std::function<void(test::MemoryToolkit&)>& act) {
    auto tk = std::make_shared<test::MemoryToolkit>();
    tk->DefineWindow(MainWindowDefinition());
    auto window = InstallDownloadList(AppContext{tk, CreateSharedState(), endpoints}, tracker);
    window->Show();
    act(*tk);
  };
  const WindowGeometry moved{300, 200, 900, 500};
  run([&](test::MemoryToolkit& tk) {
    tk.SetWindowGeometry(kWindow, moved);
    // The user closing the list keeps its geometry in the folder.
    EXPECT_TRUE(tk.UserClose(kWindow));
  });
  run([&](test::MemoryToolkit& tk) {
    const auto g = tk.GetWindowGeometry(kWindow);
    ASSERT_TRUE(g);
    // The second run reads back all four numbers.
    EXPECT_EQ(std::tie(g->left, g->top, g->width, g->height),
              std::tie(moved.left, moved.top, moved.width, moved.height));
  });
  // Empty text, too few numbers, a zero width, non-numbers and an extra number are all refused,
  // and the list opens at its default width of 776.
  for (const char* damaged : {"", "300 200 900", "300 200 0 500", "a b c d", "300 200 900 500 7"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(folder / "download-list-geometry", std::ios::trunc) << damaged;
    run([&](test::MemoryToolkit& tk) { EXPECT_EQ(tk.GetWindowGeometry(kWindow)->width, 776); });
  }
  std::filesystem::remove_all(folder);
}

// Closing the main window, with the list open or not, ends the program once
// the user knows what becomes of the downloads still running.
TEST(ClosingTheMainWindowTest, AsksWhatBecomesOfRunningDownloads) {
  struct Case {
    const char* name;
    bool ownManager;
    std::vector<TaskState> states;
    MessageAnswer answer;
    std::optional<MessageStyle> asked;
    bool ends;
    std::vector<std::string> actions;
  };
  // Active and waiting count as running and paused does not, so these three rows give a count of
  // 2.
  const std::vector<TaskState> running = {TaskState::Active, TaskState::Waiting, TaskState::Paused};
  // Yes leaves the downloads going, No pauses them all, and Cancel or a closed box keeps the
  // program open. An aria2 the program did not start gets only an information box, and with
  // nothing running no question is asked.
  const Case cases[] = {
      {"go on in the background", true, running, MessageAnswer::Yes, MessageStyle::QuestionYesNoCancel, true, {}},
      {"pause them", true, running, MessageAnswer::No, MessageStyle::QuestionYesNoCancel, true, {"pause all"}},
      {"stay", true, running, MessageAnswer::Cancel, MessageStyle::QuestionYesNoCancel, false, {}},
      {"the box closed: stay", true, running, MessageAnswer::Closed, MessageStyle::QuestionYesNoCancel, false, {}},
      {"the user's own aria2 goes on", false, running, MessageAnswer::Ok, MessageStyle::InformationOk, true, {}},
      {"nothing running", true, {TaskState::Paused, TaskState::Complete}, MessageAnswer::Yes, std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tk = std::make_shared<test::MemoryToolkit>();
    auto tracker = std::make_shared<test::FakeTracker>();
    tracker->ownManager = c.ownManager;
    std::vector<TrackedTask> tasks;
    // The ids are the positions 0, 1 and 2, read before each push.
    for (TaskState state : c.states) tasks.push_back(Task(std::to_string(tasks.size()), state));
    tracker->Set(tasks);
    tk->DefineWindow(MainWindowDefinition());
    const AppContext ctx{tk, CreateSharedState(), Endpoints{}};
    // The list is open while the main window closes, so whether it stays open follows whether the
    // program ends.
    Downloads downloads{tracker, InstallDownloadList(ctx, tracker)};
    EndProgramWithMainWindow(ctx, downloads);
    tk->LoadWindow(names::kMainWindow, false);
    downloads.list->Show();
    tk->QueueAnswer(c.answer);

    // UserClose returns whether the close went through, which must agree with Ending.
    EXPECT_EQ(tk->UserClose(names::kMainWindow), c.ends);
    EXPECT_EQ(tk->Ending(), c.ends);
    EXPECT_EQ(tk->IsOpen(kWindow), !c.ends);
    EXPECT_EQ(tracker->actions, c.actions);
    const auto messages = tk->Messages();
    ASSERT_EQ(messages.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(messages[0].style, *c.asked);
      // Two of three are running; the paused one goes nowhere either way.
      EXPECT_NE(messages[0].text.find(Ansi("还有 2 个下载未完成")), Text::npos);
    }
  }
}

TEST(DownloadNotificationTest, TellsTheOutcomeWithTheFileName) {
  TrackedTask error = Task("e", TaskState::Error);
  error.errorCode = 9;
  struct Case {
    TrackedTask task;
    const char* title;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {Task("p", TaskState::Complete, CheckState::Passed), "下载完成", "校验通过"},
      {Task("f", TaskState::Complete, CheckState::Failed), "下载完成", "校验失败"},
      {Task("u", TaskState::Complete, CheckState::Unchecked), "下载完成", "未校验"},
      {error, "下载失败", "磁盘空间不足"},
  };
  for (const Case& c : cases) {
    test::MemoryToolkit tk;
    // Each case uses a fresh toolkit, so exactly one notification is recorded.
    NotifyDownloadEnded(tk, c.task);
    const auto sent = tk.Notifications();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, Ansi(c.title));
    // The body starts with the file name, then a new line and the outcome: the check result for a
    // finished file, or the text for error code 9.
    EXPECT_EQ(sent[0].second.rfind(c.task.fileName + "\n" + Ansi(c.outcome), 0), 0u) << c.task.id;
  }
}

TEST(PackageRoomTest, TheSizeThePageGivesAndTheRoomItNeeds) {
  // kM and kG are binary units, so 1.2G is 1.2 × 2^30 rounded to the nearest byte.
  constexpr std::int64_t kM = std::int64_t{1} << 20, kG = std::int64_t{1} << 30;
  struct Case {
    const char* caption;
    std::optional<std::int64_t> bytes;
  };
  // The size follows the full-width colon. Leftovers of HTML spaces are ignored, units are
  // case-insensitive and KB means 1024 bytes. A missing, empty or zero size gives no value.
  const Case cases[] = {
      {"线刷包大小：1.2G", std::llround(1.2 * kG)},
      {"线刷包大小：1.2G&nbsp;&nbsp;", std::llround(1.2 * kG)},
      {"线刷包大小：1.2Gnbsp;nbsp", std::llround(1.2 * kG)},
      {"卡刷包大小：575M", 575 * kM},
      {"卡刷包大小：800 KB", 800 * 1024},
      {"卡刷包大小：3g", 3 * kG},
      {"官网未发现该ROM", std::nullopt},
      {"线刷包大小：", std::nullopt},
      {"线刷包大小：0M", std::nullopt},
      {"", std::nullopt},
      // Beyond any disk: no size, rather than one that overflows.
      {"线刷包大小：1048576G", 1024 * 1024 * kG},
      {"线刷包大小：1048577G", std::nullopt},
      {"线刷包大小：4000000000G", std::nullopt},
      {"线刷包大小：999999999999G", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PackageBytesFromCaption(Ansi(c.caption)), c.bytes) << c.caption;
  // 1048576G is 2^50 bytes, the largest size accepted; 1048577G and above give no value. A .tgz
  // needs three times its size, and 3 × 2^50 still fits in int64; a .zip needs just its own size.
  EXPECT_EQ(RoomNeeded(1024 * 1024 * kG, "a.tgz"), 3 * 1024 * 1024 * kG) << "the largest size, unpacked";
  EXPECT_EQ(RoomNeeded(kG, "a.tgz"), 3 * kG) << "a fastboot package is unpacked";
  EXPECT_EQ(RoomNeeded(kG, "a.zip"), kG);
  // The question states both the needed room and the free room in whole megabytes.
  EXPECT_EQ(AnsiToUtf8(NoRoomQuestion(575 * kM, "a.zip", 100 * kM)),
            "磁盘空间不足：需要约 575M，可用 100M。仍然下载？");
}

}  // namespace
}  // namespace kestrune
