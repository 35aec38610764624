// SPDX-License-Identifier: MIT
// The program's threads under stress, on the in-memory toolkit and on real
// widgets offscreen, where requests from workers cross to the window thread:
// the user's picks and clicks while background chains and other workers ask
// for list page reads, and the end of the program (the main window closed, or
// an exit asked for by a worker) while a task is in flight, many times over.
// The test's thread is the window thread. Meant to run under ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window_names.h"
#include "both_toolkits.h"
#include "hardening_support.h"
#include "hostile_pages.h"
#include "hostile_server.h"
#include "net_disk.h"

namespace kestrune::test {
namespace {

using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::StartsWith;

template <typename Program>
class ThreadStress : public ::testing::Test {};
TYPED_TEST_SUITE(ThreadStress, BothToolkits);

TYPED_TEST(ThreadStress, PicksAndClicksWhileChainsAndWorkersReadListPages) {
  TypeParam p;
  ServeEverything(p.server);
  const std::string host = p.server.Url();
  std::mt19937 random(7);

  // Another worker reads list pages too, through the entry points meant for
  // any thread.
  std::atomic<bool> stop{false};
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      if (i % 3 == 0)
        ClickTestButton1(p.ctx);
      else if (i % 3 == 1)
        ReadListPage(p.ctx);
      else
        CutEntries(p.ctx);
    }
    readerDone = true;
  });

  // Any row, the prompt included; now and then a test button, 按钮12 walking
  // on down the page it holds.
  const int rows = static_cast<int>(CatalogueRows().size());
  const std::array<const char*, 3> testButtons = {main_window::kTestButton1, main_window::kTestButton100,
                                                  main_window::kCutButton};
  int chains = 0;
  std::size_t clicksTaken = 0;
  for (int i = 0; i < 150; ++i) {
    if (i % 15 == 0) {
      p.StartChain();
      ++chains;
    }
    p.Pick(static_cast<int>(random() % rows));
    if (i % 7 == 0) p.ClickTestButton(testButtons[random() % testButtons.size()]);
    if (p.ClickPackage(kButtons[random() % kButtons.size()])) ++clicksTaken;
    p.LetTimePass(i % 10 == 0 ? static_cast<int>(random() % 40) : 1);
  }
  stop = true;
  // On Qt the reader waits for the window thread: it is served until done.
  const bool settled = p.Until([&] { return readerDone && p.WorkersDone(); }, 60000);
  if (!settled) p.toolkit->ExitProgram(1);  // lets a waiting reader go
  reader.join();
  ASSERT_TRUE(settled);

  // Every chain asked its question; every package that went out was a link
  // of the page, handed to the browser and the download manager alike.
  EXPECT_EQ(static_cast<int>(p.Messages().size()), chains);
  // In real time the server check that each chain starts, 1.5 s on, has
  // written over the status by now.
  if constexpr (TypeParam::kTestOwnsTheClock) {
    EXPECT_EQ(p.Status(), Ansi("发现软件有新版本！！"));
  }
  EXPECT_GT(clicksTaken, 100u) << "a click finds a link unless the prompt row came first";
  EXPECT_TRUE(p.Until([&] { return p.Opened().size() == clicksTaken; }, 5000))
      << p.Opened().size() << " opened for " << clicksTaken << " clicks";
  const auto opened = p.Opened();
  EXPECT_THAT(opened, Each(StartsWith(host + "/pkg/")));
  if constexpr (requires { p.AskedToOpen(); }) {
    EXPECT_EQ(p.AskedToOpen(), opened);
  }
  // The download list takes a package once: each link the browser was asked
  // to open went to the download manager, and only once.
  const std::vector<std::string> handed = p.manager.Handed();
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), std::set<std::string>(opened.begin(), opened.end()));
  EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());
  p.Pick(kNormalRow);
  ExpectNormalPage(p.Read(), host);
}

TYPED_TEST(ThreadStress, EndWhileATaskIsInFlightCleansUpOnceAndNothingIsTouchedAfter) {
  std::vector<Stage> stages = {Stage::ConfigRead, Stage::FolderRead, Stage::FileListRead, Stage::UpdatePageRead};
  // Only where a question waits for its answer can the end come while it is
  // open.
  if (TypeParam::kQuestionsWait) stages.push_back(Stage::Question);
  const int kinds = static_cast<int>(stages.size());
  for (int i = 0; i < 10 * kinds; ++i) {
    const Stage stage = stages[static_cast<std::size_t>(i % kinds)];
    const bool close = (i / kinds) % 2 == 0;
    SCOPED_TRACE(std::string(StageName(stage)) + (close ? ", window closed" : ", exit from a worker") + ", round " +
                 std::to_string(i));
    const int code = close ? 0 : 10 + i;
    Gate gate;
    TypeParam p;
    HoldAt(p.server, stage, gate);
    // At Question the question stays open until the end closes it.
    p.StartChain(stage != Stage::Question);

    // The update browser's load of the update file ("/d/...") may have been
    // started before the end and land after it; the chain's own reads may not.
    const auto chainRequests = [&] { return p.server.RequestCount() - p.server.RequestsFor("/d/"); };
    std::size_t requests = 0;
    // The user (or the update check) ends the program while the task waits.
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      if (stage == Stage::Question) {
        EXPECT_TRUE(WaitUntil([&] { return !p.Messages().empty(); }, 20000));
      } else {
        EXPECT_TRUE(gate.WaitForArrival());
      }
      std::thread ender([&] {
        if (close)
          p.CloseMainWindow();
        else
          p.toolkit->ExitProgram(code);
        ended = true;
      });
      // While the window thread reads 按钮1's page, the end can only come
      // after it; everywhere else it comes first.
      if (stage != Stage::UpdatePageRead) {
        EXPECT_TRUE(WaitUntil([&] { return p.Ending(); }, 20000));
      }
      requests = chainRequests();
      gate.Open();
      ender.join();
    });
    const int result = p.RunUntilTheEnd();
    driver.join();

    EXPECT_TRUE(ended);
    if (stage == Stage::Question) {
      EXPECT_EQ(p.Messages().size(), 1u);
    } else {
      EXPECT_EQ(gate.Arrived(), 1) << "the task was in flight";
    }
    EXPECT_EQ(result, code);
    EXPECT_EQ(p.ExitCode(), code);
    EXPECT_EQ(p.CleanupRuns(), 1);
    ASSERT_TRUE(p.Until([&] { return p.WorkersDone(); }, 15000));
    EXPECT_EQ(chainRequests(), requests) << "a task went on after the end";
    SharedState& state = *p.ctx.state;
    EXPECT_TRUE(state.released);
    EXPECT_TRUE(state.ListPageHtml.empty());
    EXPECT_THAT(state.PackageLinks, Each(IsEmpty()));
    std::lock_guard<std::mutex> lock(state.backgroundLock);
    EXPECT_TRUE(state.RemoteText.empty());
    EXPECT_TRUE(state.FolderId.empty());
    EXPECT_TRUE(state.UpdateLink.empty());
  }
}

}  // namespace
}  // namespace kestrune::test
