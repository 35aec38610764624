// SPDX-License-Identifier: MIT
#include "download/engine/download_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/engine/aria2_test_support.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

using test::Aria2Process;
using test::ScopedEnv;
using test::TempFolder;

// A package with every byte value, NULs included, large enough to come in
// several pieces.
std::string PackageBytes() {
  std::string bytes;
  // Each run of 256 consecutive i with the same i/256 covers every byte value, because 7 is odd
  // and so i*7 modulo 256 hits all residues. For example, i=0 gives 0 (a NUL), i=255 gives
  // 1785&0xFF=249, and i=256 gives (1792+1)&0xFF=1. There are 307200 bytes in all.
  for (int i = 0; i < 300 * 1024; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// Each test gets its own package server, download folder and secrets folder. That lets file
// listings and manager task lists be checked for exact contents.
class DownloadAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page is registered before Start, so the server serves it from its first request.
    server_.Page("/rom/pkg.tgz", package_, "application/octet-stream");
    server_.Start();
  }

  // Builds a config that only looks for a manager already answering on `port`. Tests that want one
  // started set startIfMissing themselves.
  DownloadManagerConfig Config(int port, const std::string& folder) const {
    DownloadManagerConfig config;
    config.rpcPort = port;
    config.downloadFolder = folder;
    config.startIfMissing = false;
    // Both files sit in the per-test secrets folder, so no real home or state folder is read or
    // written. The user config file does not exist unless a test writes it.
    config.secretFile = secrets_ / "aria2.conf";
    config.userConfigFile = secrets_ / "no-user-aria2.conf";  // the real user's stays out
    config.startTimeoutMs = 8000;                             // generous under sanitizers
    return config;
  }

  std::string Link() const { return server_.Url("/rom/pkg.tgz"); }

  const std::string package_ = PackageBytes();
  test::LoopbackServer server_;
  TempFolder folder_;
  TempFolder secrets_;
};

TEST_F(DownloadAgentTest, NoAgentWithoutAManagerThatAnswersAndTheResultSaysWhy) {
  using Outcome = DownloadAgentResult::Outcome;
  // Nothing is expected to answer on this port, so the lookup fails with a cause that names the
  // port number.
  const int dead = test::DeadPort();
  DownloadAgentResult result = FindDownloadAgent(Config(dead, folder_.path()));
  EXPECT_EQ(result.outcome, Outcome::Unavailable);
  EXPECT_EQ(result.agent, nullptr);
  EXPECT_EQ(result.cause, "端口 " + std::to_string(dead) + " 上没有 aria2 应答");
  // Create gives no agent in the same case where FindDownloadAgent reports Unavailable.
  EXPECT_EQ(DownloadAgent::Create(Config(dead, folder_.path())), nullptr);

  DownloadManagerConfig missing = Config(test::DeadPort(), folder_.path());
  missing.startIfMissing = true;
  // Starting is allowed, but the executable path does not exist. That is reported as NotInstalled
  // rather than Unavailable.
  missing.executable = "/nonexistent/aria2c";
  EXPECT_EQ(FindDownloadAgent(missing).outcome, Outcome::NotInstalled);

  test::LoopbackServer other;
  // Answers /jsonrpc with JSON that is not an aria2 reply. It must be told apart from a manager,
  // and a cause must be given.
  other.Page("/jsonrpc", R"({"hello":"world"})", "application/json");
  other.Start();
  result = FindDownloadAgent(Config(other.port(), folder_.path()));
  EXPECT_EQ(result.outcome, Outcome::Unavailable) << "another server on the port";
  EXPECT_FALSE(result.cause.empty());

  // A real aria2 that wants a secret the config does not hold also counts as Unavailable, not
  // Connected.
  Aria2Process locked(folder_.path(), 0, "someone-elses-secret");
  ASSERT_TRUE(locked.answering());
  EXPECT_EQ(FindDownloadAgent(Config(locked.port(), folder_.path())).outcome, Outcome::Unavailable)
      << "a secret we do not know";
}

TEST_F(DownloadAgentTest, HandsTheLinkToARunningManagerUnderTheGivenName) {
  Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  auto agent = DownloadAgent::Create(Config(manager.port(), folder_.path()));
  ASSERT_NE(agent, nullptr);

  // The name is passed in the ANSI code page. The file on disk carries the UTF-8 spelling checked
  // below.
  agent->AddTask(Link(), Ansi("线刷包_V7.0.5.tgz"), "");
  agent->CommitTasks2(1);

  EXPECT_TRUE(test::WaitForDownload(folder_ / "线刷包_V7.0.5.tgz", package_));
  // The listing holds exactly one name, so no partial or control file remains beside the download.
  EXPECT_EQ(test::FileNames(folder_.path()), std::vector<std::string>{"线刷包_V7.0.5.tgz"});
}

TEST_F(DownloadAgentTest, TasksWaitForTheCommitAndGoWithAnAgentReleasedBeforeIt) {
  Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  auto agent = DownloadAgent::Create(Config(manager.port(), folder_.path()));
  ASSERT_NE(agent, nullptr);

  agent->AddTask(Link(), "pkg.tgz", "");
  // Before CommitTasks2, the added task sits paused in the manager, and the package server has not
  // been asked for anything.
  nlohmann::json tasks = test::AllTasks(manager.port());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["status"], "paused");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Destroying an agent before it commits removes its tasks from the manager, so nothing is
  // fetched or written.
  agent.reset();
  for (const auto& task : test::AllTasks(manager.port())) EXPECT_EQ(task["status"], "removed");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "pkg.tgz"));
}

TEST_F(DownloadAgentTest, AnExistingFileIsKeptAndTheDownloadTakesANumberedName) {
  // Even by a manager whose owner told it to overwrite.
  Aria2Process manager(folder_.path(), 0, "",
                       {"--allow-overwrite=true", "--auto-file-renaming=false", "--continue=true"});
  ASSERT_TRUE(manager.answering());
  // The file already present must survive, even though the manager was told to overwrite and not
  // to rename.
  test::WriteFile(folder_ / "pkg.tgz", "the user's own file");
  auto agent = DownloadAgent::Create(Config(manager.port(), folder_.path()));
  ASSERT_NE(agent, nullptr);

  agent->AddTask(Link(), "pkg.tgz", "");
  agent->CommitTasks2(1);

  // The number goes before the extension: pkg.tgz becomes pkg.1.tgz.
  EXPECT_TRUE(test::WaitForDownload(folder_ / "pkg.1.tgz", package_));
  EXPECT_EQ(test::ReadFile(folder_ / "pkg.tgz"), "the user's own file");
}

// A metalink answer names files of the server's choosing; it is saved as the
// package asked for, even by the user's own manager, which follows metalinks.
TEST_F(DownloadAgentTest, AMetalinkAnswerIsSavedAsItComes) {
  Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  // A server of the test's own, its pages set before it serves; the answer
  // names its port, known once it has started.
  test::LoopbackServer hostile;
  // Captures the server by reference, so the metalink built after Start names the real port. The
  // handler and the expectation call the same lambda and compare identical bytes.
  const auto metalink = [&hostile] { return test::Metalink({"fresh.txt"}, hostile.Url("/payload")); };
  hostile.Page("/payload", "SERVER WROTE THIS", "application/octet-stream");
  hostile.server().Get("/rom/meta.tgz", [metalink](const httplib::Request&, httplib::Response& res) {
    res.set_content(metalink(), "application/metalink4+xml");
  });
  hostile.Start();
  auto agent = DownloadAgent::Create(Config(manager.port(), folder_.path()));
  ASSERT_NE(agent, nullptr);

  agent->AddTask(hostile.Url("/rom/meta.tgz"), "meta.tgz", "");
  agent->CommitTasks2(1);

  // The saved file holds the metalink XML itself, so the manager did not follow it.
  EXPECT_TRUE(test::WaitForDownload(folder_ / "meta.tgz", metalink()));
  const nlohmann::json tasks = test::AllTasks(manager.port());
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  // There is a single task whose file is meta.tgz, so no second task for fresh.txt was started.
  EXPECT_EQ(tasks[0]["files"][0]["path"], folder_ / "meta.tgz");
}

TEST_F(DownloadAgentTest, OnlyWebLinksAreHandedOver) {
  Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  test::WriteFile(folder_ / "secret.txt", "private");
  auto agent = DownloadAgent::Create(Config(manager.port(), folder_.path()));
  ASSERT_NE(agent, nullptr);

  // The list covers local files in either case of scheme, non-web schemes, an empty link and a
  // leading space. Each is refused before it reaches the manager.
  const std::vector<std::string> links = {"file://" + (folder_ / "secret.txt"),
                                          "FILE://" + (folder_ / "secret.txt"),
                                          "ftp://127.0.0.1/x.tgz",
                                          "magnet:?xt=urn:btih:0",
                                          "",
                                          " http://127.0.0.1/x.tgz"};
  for (const std::string& link : links) {
    agent->AddTask(link, "copy.tgz", "");
    agent->CommitTasks2(1);
  }
  EXPECT_TRUE(test::AllTasks(manager.port()).empty());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "copy.tgz"));
}

TEST_F(DownloadAgentTest, ANameThatIsAPathOrAnExpansionIsSavedAsAPlainName) {
  Aria2Process manager(folder_.path());
  ASSERT_TRUE(manager.answering());
  // Each pair maps a requested name to the name saved. Every '.', '/', '$', '{' and '}' in a
  // path-like name becomes '_', so "../escape.tgz" gives "___escape.tgz" and "${HOME}.tgz" gives
  // "__HOME_.tgz". ".." and "" fall back to "download".
  const std::pair<std::string, std::string> names[] = {
      {"../escape.tgz", "___escape.tgz"}, {"..", "download"}, {"", "download"}, {"a/b.tgz", "a_b.tgz"},
      {"${HOME}.tgz", "__HOME_.tgz"},
  };
  for (const auto& [name, saved] : names) {
    SCOPED_TRACE("name \"" + name + "\"");
    // A fresh folder per name keeps the listing check to that case's single file. The same manager
    // serves every case.
    TempFolder target;
    auto agent = DownloadAgent::Create(Config(manager.port(), target.path()));
    ASSERT_NE(agent, nullptr);
    agent->AddTask(Link(), name, "");
    agent->CommitTasks2(1);
    EXPECT_TRUE(test::WaitForDownload(target / saved, package_));
    EXPECT_EQ(test::FileNames(target.path()), std::vector<std::string>{saved});
  }
  // Nothing was written one level up from the download folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "escape.tgz"));
}

TEST_F(DownloadAgentTest, StartsAManagerOfItsOwnBehindASecretAndFindsItAgain) {
  // Proxies in the environment must not reach the manager or the client.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(test::DeadPort());
  // Every proxy variable points at a port nothing answers on. Any download or RPC call routed
  // through one would fail, so success shows they were bypassed.
  ScopedEnv p1("http_proxy", deadProxy), p2("HTTP_PROXY", deadProxy), p3("all_proxy", deadProxy),
      p4("ALL_PROXY", deadProxy);

  DownloadManagerConfig config = Config(test::DeadPort(), folder_.path());
  config.startIfMissing = true;
  config.secretFile = secrets_ / "kestrune/aria2.conf";
  // aria2's --stop-with-process makes the started manager exit when this test process does.
  config.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
  std::vector<int> started;
  // Records the process id of each manager that FindDownloadAgent starts.
  config.started = [&](int pid) { started.push_back(pid); };

  DownloadAgentResult found = FindDownloadAgent(config);
  ASSERT_EQ(started.size(), 1u);
  // Its destructor kills the started manager even when a later ASSERT leaves the test early. It is
  // built only after started is known to hold one id.
  struct Cleanup {
    int pid;
    ~Cleanup() { test::KillStarted(pid); }
  } cleanup{started[0]};
  ASSERT_EQ(found.outcome, DownloadAgentResult::Outcome::Connected) << found.cause;
  EXPECT_TRUE(found.own);
  const std::unique_ptr<DownloadAgent>& agent = found.agent;
  // The configured port was free, so the started manager takes it rather than another one.
  EXPECT_EQ(agent->port(), config.rpcPort) << "the configured port, free";

  // The secret file holds exactly one line. The pid file records the manager's process id and
  // port, which is what lets it be found again below.
  EXPECT_EQ(agent->secret().size(), 32u);
  EXPECT_EQ(test::ReadFile(config.secretFile), "rpc-secret=" + agent->secret() + "\n");
  EXPECT_EQ(test::ReadFile(secrets_ / "kestrune/aria2.pid"),
            "pid=" + std::to_string(started[0]) + "\nport=" + std::to_string(agent->port()) + "\n");
  // What is in the state folder is the user's alone.
  for (const auto& [path, mode] :
       {std::pair{secrets_ / "kestrune", 0700u}, std::pair{config.secretFile, 0600u},
        std::pair{secrets_ / "kestrune/aria2.session", 0600u}, std::pair{secrets_ / "kestrune/aria2.pid", 0600u}}) {
    // Checks each state path's permission bits: 0700 for the folder and 0600 for the secret,
    // session and pid files.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  // A call without the secret must get no result from the started manager.
  nlohmann::json intruder = test::RawRpc(agent->port(), "aria2.getVersion");
  EXPECT_FALSE(intruder.contains("result")) << intruder.dump();

  agent->AddTask(Link(), "pkg.tgz", "");
  agent->CommitTasks2(1);
  EXPECT_TRUE(test::WaitForDownload(folder_ / "pkg.tgz", package_));

  // Found again by its record, even when the configured port has moved on.
  config.rpcPort = test::DeadPort();
  DownloadAgentResult again = FindDownloadAgent(config);
  ASSERT_NE(again.agent, nullptr);
  EXPECT_TRUE(again.own);
  EXPECT_EQ(again.agent->port(), agent->port());
  EXPECT_EQ(again.agent->secret(), agent->secret());
  EXPECT_EQ(started.size(), 1u) << "the running manager is used, not a second one";
}

// The user's aria2.conf, as people write it: comments, spaces, other keys.
std::string UserConf(int port, const std::string& secret) {
  // Contains a comment line, a leading space and spaces around '=', and unrelated keys, so parsing
  // must skip or trim all of these.
  return "# my aria2\ncontinue=true\n rpc-listen-port = " + std::to_string(port) + "\nrpc-secret=" + secret +
         "\nmax-concurrent-downloads=3\n";
}

TEST_F(DownloadAgentTest, TheUsersOwnManagerIsFoundOnItsConfiguredPortWithItsSecret) {
  Aria2Process users(folder_.path(), 0, "users-own-secret");
  ASSERT_TRUE(users.answering());
  DownloadManagerConfig config = Config(test::DeadPort(), folder_.path());
  // The config's own port is dead, so only the user's config file can lead to the user's manager.
  test::WriteFile(config.userConfigFile, UserConf(users.port(), "users-own-secret"));

  DownloadAgentResult found = FindDownloadAgent(config);
  const std::unique_ptr<DownloadAgent>& agent = found.agent;
  ASSERT_NE(agent, nullptr);
  EXPECT_FALSE(found.own) << "the user's, not Kestrune's";
  EXPECT_EQ(agent->port(), users.port());
  EXPECT_EQ(agent->secret(), "users-own-secret");
  agent->AddTask(Link(), "pkg.tgz", "");
  agent->AddTask(Link(), "again.tgz", "");
  // committed() is empty until CommitTasks2. After it, it holds one gid per added task.
  EXPECT_TRUE(agent->committed().empty()) << "nothing committed yet";
  agent->CommitTasks2(1);
  ASSERT_EQ(agent->committed().size(), 2u);
  nlohmann::json tasks = test::AllTasks(users.port(), "users-own-secret");
  std::vector<std::string> gids;
  for (const auto& task : tasks) gids.push_back(task["gid"]);
  // Each committed gid must be one the user's manager actually lists.
  for (const std::string& gid : agent->committed()) EXPECT_NE(std::find(gids.begin(), gids.end(), gid), gids.end());
  EXPECT_TRUE(test::WaitForDownload(folder_ / "pkg.tgz", package_));
}

TEST_F(DownloadAgentTest, AManagerStartedForTheUserTakesTheirPortAndSecretButNeverOnItsCommandLine) {
  DownloadManagerConfig config = Config(test::DeadPort(), folder_.path());
  config.startIfMissing = true;
  config.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
  const int userPort = test::DeadPort();
  // The user's file names an unused port, so a manager is started for the user on that port with
  // that secret.
  test::WriteFile(config.userConfigFile, UserConf(userPort, "users-own-secret"));
  int pid = 0;
  config.started = [&](int p) { pid = p; };

  auto agent = DownloadAgent::Create(config);
  // Holds a reference, so it kills whatever pid the started callback stored.
  struct Cleanup {
    int& pid;
    ~Cleanup() { test::KillStarted(pid); }
  } cleanup{pid};
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->port(), userPort);
  EXPECT_EQ(agent->secret(), "users-own-secret");
  EXPECT_EQ(test::ReadFile(config.secretFile), "rpc-secret=users-own-secret\n");
  // /proc/<pid>/cmdline separates arguments with NULs. They become spaces so the whole command
  // line can be searched.
  std::string commandLine = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
  EXPECT_EQ(commandLine.find("users-own-secret"), std::string::npos) << commandLine;
  // Its unfinished downloads survive it.
  const std::string session = secrets_ / "aria2.session";
  EXPECT_NE(commandLine.find("--input-file=" + session), std::string::npos) << commandLine;
  EXPECT_NE(commandLine.find("--save-session=" + session), std::string::npos) << commandLine;
  EXPECT_TRUE(std::filesystem::exists(session));
}

// A program that holds the port Kestrune would use, and passes for an aria2
// that wants a secret; the state folder even records it as Kestrune's own
// manager (a process id of a program that has the port open, this test's).
// It never receives a secret: Kestrune starts its own elsewhere.
TEST_F(DownloadAgentTest, AProgramOnThePortNeverReceivesTheSecret) {
  test::LoopbackServer occupant;
  // Every RPC call gets an Unauthorized error, as an aria2 missing its secret would answer.
  occupant.Page("/jsonrpc", R"({"id":"k","jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})",
                "application/json");
  occupant.Start();
  DownloadManagerConfig config = Config(occupant.port(), folder_.path());
  config.startIfMissing = true;
  config.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
  // Both the old secret and the pid record claim the occupant's port, the recorded pid being this
  // very test process.
  test::WriteFile(config.secretFile, "rpc-secret=old-secret-of-ours\n");
  test::WriteFile(secrets_ / "aria2.pid",
                  "pid=" + std::to_string(::getpid()) + "\nport=" + std::to_string(occupant.port()) + "\n");
  int pid = 0;
  config.started = [&](int p) { pid = p; };

  DownloadAgentResult found = FindDownloadAgent(config);
  struct Cleanup {
    int& pid;
    ~Cleanup() { test::KillStarted(pid); }
  } cleanup{pid};
  ASSERT_NE(found.agent, nullptr) << found.cause;
  EXPECT_TRUE(found.own);
  EXPECT_NE(found.agent->port(), occupant.port());
  // The occupant was probed, but no request carried an aria2 "token:" parameter or the new secret.
  ASSERT_FALSE(occupant.Requests().empty()) << "it was asked, without a secret";
  for (const test::RecordedRequest& request : occupant.Requests()) {
    EXPECT_EQ(request.body.find("token:"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find(found.agent->secret()), std::string::npos) << request.body;
  }
}

TEST_F(DownloadAgentTest, AStartedManagerThatNeverAnswersIsEnded) {
  // Stands in for a manager that hangs before it listens.
  const std::string hanging = secrets_ / "hanging-manager";
  // The script sleeps without ever listening, so the start timeout of 300 ms runs out.
  test::WriteFile(hanging, "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(::chmod(hanging.c_str(), 0700), 0);
  DownloadManagerConfig config = Config(test::DeadPort(), folder_.path());
  config.startIfMissing = true;
  config.executable = hanging;
  config.startTimeoutMs = 300;
  int pid = 0;
  config.started = [&](int p) { pid = p; };

  // Create fails once the timeout passes, but the callback still reports the process it started.
  EXPECT_EQ(DownloadAgent::Create(config), nullptr);
  ASSERT_GT(pid, 0);
  // The hanging process must end by itself after the failed start. KillStarted then cleans up
  // whatever is left.
  EXPECT_TRUE(test::WaitUntil([pid] { return test::ProcessEnded(pid); }));
  test::KillStarted(pid);
}

TEST(DefaultSecretFileTest, LivesInTheUsersStateFolder) {
  ScopedEnv home("HOME", "/home/someone");
  {
    // With XDG_STATE_HOME unset, the path falls back to HOME plus .local/state. The inner braces
    // restore the variable before the next case sets it.
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(DefaultSecretFile(), "/home/someone/.local/state/kestrune/aria2.conf");
  }
  // When XDG_STATE_HOME is set, it replaces HOME/.local/state, and kestrune/aria2.conf is appended
  // to it.
  ScopedEnv state("XDG_STATE_HOME", "/var/state/someone");
  EXPECT_EQ(DefaultSecretFile(), "/var/state/someone/kestrune/aria2.conf");
}

}  // namespace
}  // namespace kestrune
