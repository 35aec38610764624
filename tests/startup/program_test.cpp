// SPDX-License-Identifier: MIT
// The whole program, in child processes of this test: its exit code, the
// clean-up run once, an end that does not wait for workers, and one instance
// per runtime folder.
#include "startup/program.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/build_config.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/qt_test_support.h"
#include "platform/user_folders.h"

extern char** environ;

namespace kestrune {
namespace {

constexpr const char* kMain = names::kMainWindow;
constexpr const char kChildFlag[] = "--program-child=";

// ---- The child: the program, driven by a thread standing in for the user ----

Endpoints LoopbackEndpoints() {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedPort());
  Endpoints endpoints;
  endpoints.catalogueBaseUrl = closed;
  endpoints.configPageUrl = closed + "/config";
  endpoints.netDiskLinkPrefix = closed + "/d";
  endpoints.promoPageUrl = closed + "/promo";
  endpoints.aria2RpcPort = test::ClosedPort();
  endpoints.downloadDir = std::filesystem::temp_directory_path().string();
  endpoints.startDownloadManager = false;
  // Never the machine's adb server, nor one started for it.
  endpoints.adbServerSocket = "tcp:127.0.0.1:" + std::to_string(test::ClosedPort());
  endpoints.startAdbServer = false;
  return endpoints;
}

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// The test's own runtime folder: the test environment, which runs in the
// child too, pins XDG_RUNTIME_DIR to the folder all tests share.
constexpr char kRuntimeVariable[] = "PROGRAM_TEST_RUNTIME_DIR";

[[noreturn]] void RunChild(const std::string& mode) {
  // The child is one thread until the program starts.
  if (const char* runtime = std::getenv(kRuntimeVariable)) {
    setenv("XDG_RUNTIME_DIR", runtime, 1);  // NOLINT(concurrency-mt-unsafe)
    setenv("XDG_STATE_HOME", runtime, 1);   // NOLINT(concurrency-mt-unsafe)
  }
  // As main() does it, with time to spare for a first start that is slow
  // under the sanitizers.
  SingleInstance instance = SingleInstance::Claim(RuntimeFolder(), 30000);
  if (instance.outcome() == SingleInstance::Outcome::Raised) {
    Say("raised-the-first");
    std::_Exit(0);
  }
  if (instance.outcome() != SingleInstance::Outcome::First) std::_Exit(101);
  auto toolkit = QtToolkit::CreateWithApplication();
  if (!toolkit) std::_Exit(100);
  std::thread([toolkit, mode] {
    while (!Testing(toolkit).IsOpen(kMain)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A worker that never finishes, busy with the window thread: the end
    // must neither wait for it nor leave it waiting.
    toolkit->StartThread([toolkit] {
      for (;;) toolkit->GetProperty(kMain, main_window::kVersionLabels[0], Property::Caption);
    });
    if (mode == "close") {
      toolkit->RunOnWindowThread([&] { Testing(toolkit).WindowWidget(kMain)->close(); });
    } else if (mode == "exit-from-worker") {
      toolkit->ExitProgram(3);
    } else if (mode == "until-raised") {
      Say("ready");
      while (Testing(toolkit).Raises() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Say("raised");
      toolkit->RunOnWindowThread([&] { Testing(toolkit).WindowWidget(kMain)->close(); });
    }
  }).detach();
  const int code = RunProgram(toolkit, LoopbackEndpoints(), &instance);
  std::printf("cleanup_runs=%d\n", Testing(toolkit).CleanupRuns());
  std::fflush(nullptr);
  std::_Exit(code);
}

// ---- The parent ----

struct ChildResult {
  bool ended = false;
  int exitCode = -1;
  std::string output;
};

// One start of the program, its standard output read as it comes.
class ProgramChild {
 public:
  explicit ProgramChild(const std::string& mode) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string flag = kChildFlag + mode;
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
      close(pipeFds[0]);
      pid_ = -1;
      return;
    }
    out_ = pipeFds[0];
  }
  ~ProgramChild() {
    if (!result_.ended && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads until the output holds `text` or the program ended.
  bool WaitForOutput(const std::string& text, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result_.output.find(text) == std::string::npos) {
      if (pid_ <= 0 || result_.ended || std::chrono::steady_clock::now() >= deadline) return false;
      ReadSome(10);
      Reap();
    }
    return true;
  }

  // Waits for the end; after the timeout the program is killed and counts as
  // not ended.
  const ChildResult& Wait(int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && !result_.ended && std::chrono::steady_clock::now() < deadline) {
      ReadSome(10);
      Reap();
    }
    if (result_.ended)
      while (ReadSome(0)) {
      }
    return result_;
  }

 private:
  bool ReadSome(int waitMs) {
    if (out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, waitMs) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    result_.output.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  void Reap() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return;
    result_.ended = true;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  ChildResult result_;
};

// Each test with a runtime folder of its own, as each user session has: the
// tests run side by side, and would otherwise find each other running.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    setenv(kRuntimeVariable, pattern, 1);  // NOLINT(concurrency-mt-unsafe): before the test starts anything
  }
  void TearDown() override { std::filesystem::remove_all(runtime_); }

  std::filesystem::path runtime_;
};

TEST_F(ProgramTest, ClosingTheMainWindowEndsWithCodeZeroAfterOneCleanUp) {
  ProgramChild program("close");
  const ChildResult& child = program.Wait();
  ASSERT_TRUE(child.ended) << "the program did not end";
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.output, "cleanup_runs=1\n");
}

TEST_F(ProgramTest, ExitFromAWorkerEndsWithItsCodeAfterOneCleanUp) {
  ProgramChild program("exit-from-worker");
  const ChildResult& child = program.Wait();
  ASSERT_TRUE(child.ended) << "the program did not end";
  EXPECT_EQ(child.exitCode, 3);
  EXPECT_EQ(child.output, "cleanup_runs=1\n");
}

// The socket of an instance that crashed is still there; only the lock,
// which went with it, says whether one runs.
TEST_F(ProgramTest, ASecondStartRaisesTheFirstAndExitsEvenOverAStaleSocket) {
  const std::string socketPath = (runtime_ / (std::string(build::kAppId) + ".socket")).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(stale);

  ProgramChild first("until-raised");
  ASSERT_TRUE(first.WaitForOutput("ready\n")) << first.Wait(0).output;
  ProgramChild second("until-raised");
  const ChildResult& later = second.Wait();
  ASSERT_TRUE(later.ended);
  EXPECT_EQ(later.exitCode, 0);
  EXPECT_EQ(later.output, "raised-the-first\n");
  const ChildResult& running = first.Wait();
  ASSERT_TRUE(running.ended) << "the first was not raised";
  EXPECT_EQ(running.output, "ready\nraised\ncleanup_runs=1\n");
}

TEST_F(ProgramTest, TwoStartsAtOnceEndWithOne) {
  ProgramChild a("until-raised"), b("until-raised");
  const ChildResult& first = a.Wait();
  const ChildResult& second = b.Wait();
  ASSERT_TRUE(first.ended && second.ended);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(second.exitCode, 0);
  const std::string ran = "ready\nraised\ncleanup_runs=1\n", raised = "raised-the-first\n";
  EXPECT_TRUE((first.output == ran && second.output == raised) || (first.output == raised && second.output == ran))
      << "first: " << first.output << "second: " << second.output;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], kestrune::kChildFlag, std::strlen(kestrune::kChildFlag)) == 0)
      kestrune::RunChild(argv[i] + std::strlen(kestrune::kChildFlag));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
