// SPDX-License-Identifier: MIT
// The claim on the session, within one process: flock locks belong to the
// open file, so two claims here contend as two programs would.
#include "startup/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrune {
namespace {

using Outcome = SingleInstance::Outcome;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-instance-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string folder_;
};

TEST_F(SingleInstanceTest, TheFirstAnswersALaterStartAndTheLockGoesWithIt) {
  std::optional<SingleInstance> first = SingleInstance::Claim(folder_);
  ASSERT_EQ(first->outcome(), Outcome::First);
  ASSERT_GE(first->ListenFd(), 0);

  int raises = 0;
  std::thread answering([&] {
    // Stands in for the window thread's watch of the socket.
    while (raises == 0) {
      first->AnswerWaitingStarts([&] { ++raises; });
      std::this_thread::yield();
    }
  });
  const SingleInstance later = SingleInstance::Claim(folder_);
  answering.join();
  EXPECT_EQ(later.outcome(), Outcome::Raised);
  EXPECT_EQ(raises, 1);

  first.reset();
  EXPECT_EQ(SingleInstance::Claim(folder_).outcome(), Outcome::First);
}

TEST_F(SingleInstanceTest, AFirstThatNeverAnswersIsReportedNotDuplicated) {
  const SingleInstance first = SingleInstance::Claim(folder_);
  ASSERT_EQ(first.outcome(), Outcome::First);
  EXPECT_EQ(SingleInstance::Claim(folder_, 300).outcome(), Outcome::NoAnswer);
}

// A first whose window thread hangs accepts nobody: every start that gave up
// on it stays queued at its socket. Once the queue is full, a start that
// waited for room would wait for ever.
TEST_F(SingleInstanceTest, StartsThatKeepComingToAHungFirstEachGetTheirAnswer) {
  const SingleInstance first = SingleInstance::Claim(folder_);
  ASSERT_EQ(first.outcome(), Outcome::First);
  auto outcomes = std::make_shared<std::promise<std::vector<Outcome>>>();
  auto done = outcomes->get_future();
  std::thread([folder = folder_, outcomes] {
    std::vector<Outcome> seen;
    for (int start = 0; start < 24; ++start) seen.push_back(SingleInstance::Claim(folder, 5).outcome());
    outcomes->set_value(seen);
  }).detach();
  // The guard only keeps a fault from holding the run.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a later start hung";
  for (Outcome outcome : done.get()) EXPECT_EQ(outcome, Outcome::NoAnswer);
}

// aria2, started by the program, outlives it: were the lock inherited, no
// later start could ever run.
TEST_F(SingleInstanceTest, AProgramStartedByTheFirstDoesNotInheritTheLock) {
  std::optional<SingleInstance> first = SingleInstance::Claim(folder_);
  ASSERT_EQ(first->outcome(), Outcome::First);
  pid_t pid = 0;
  char sleepName[] = "sleep", seconds[] = "30";
  char* argv[] = {sleepName, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  first.reset();
  EXPECT_EQ(SingleInstance::Claim(folder_, 300).outcome(), Outcome::First);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(SingleInstanceTest, WithoutAUsableRuntimeFolderTheStartRunsUnguarded) {
  EXPECT_EQ(SingleInstance::Claim("").outcome(), Outcome::Unguarded);
  EXPECT_EQ(SingleInstance::Claim("/" + std::string(120, 'x')).outcome(), Outcome::Unguarded);
  EXPECT_EQ(SingleInstance::Claim(folder_ + "/missing").outcome(), Outcome::Unguarded);
}

}  // namespace
}  // namespace kestrune
