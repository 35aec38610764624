// SPDX-License-Identifier: MIT
// Closing the main window while Kestrune's own aria2 downloads: each answer
// to the question does in aria2 what it says.
#include "download/download_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/main_window.h"
#include "app/names.h"
#include "download/engine/tracker_test_support.h"
#include "support/memory_toolkit.h"

namespace kestrune {
namespace {

class ClosingWithDownloadsTest : public test::DownloadTrackerTest {
 protected:
  // aria2's own word on the download of row `id`.
  std::string StatusInAria2(const std::string& id) {
    const std::optional<TrackedTask> task = Task(id);
    if (!task) return {};
    for (const auto& held : Aria2Tasks())
      if (held["gid"] == task->gid) return held["status"];
    return {};
  }
};

TEST_F(ClosingWithDownloadsTest, EachAnswerDoesInAria2WhatItSays) {
  struct Case {
    const char* name;
    MessageAnswer answer;
    bool ends;
    const char* status;
  };
  // Pausing last: it pauses every running download, the earlier cases' too.
  const Case cases[] = {
      {"stay", MessageAnswer::Cancel, false, "active"},
      {"go on in the background", MessageAnswer::Yes, true, "active"},
      {"pause them", MessageAnswer::No, true, "paused"},
  };
  tracker_ = Started(Options());
  ASSERT_TRUE(tracker_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = HandOver(server_.Url("/pkg/slow") + "?" + std::to_string(++n), c.name + std::string(".zip"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(WaitFor(id, [](const TrackedTask& t) { return t.state == TaskState::Active && t.doneBytes > 0; }));
    ASSERT_TRUE(tracker_->OwnManager()) << "the aria2 the engine started";

    auto tk = std::make_shared<test::MemoryToolkit>();
    tk->DefineWindow(MainWindowDefinition());
    const AppContext ctx{tk, CreateSharedState(), Endpoints{}};
    EndProgramWithMainWindow(ctx, Downloads{tracker_, InstallDownloadList(ctx, tracker_)});
    tk->LoadWindow(names::kMainWindow, false);
    tk->QueueAnswer(c.answer);

    EXPECT_EQ(tk->UserClose(names::kMainWindow), c.ends);
    ASSERT_EQ(tk->Messages().size(), 1u);
    EXPECT_EQ(tk->Messages()[0].style, MessageStyle::QuestionYesNoCancel);
    // Paused before the program may end: the answer has already reached aria2.
    EXPECT_EQ(StatusInAria2(id), c.status);
  }
}

}  // namespace
}  // namespace kestrune
