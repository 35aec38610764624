// SPDX-License-Identifier: MIT
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>

#include "download/engine/aria2_test_support.h"
#include "download/engine/download_tracker.h"
#include "text/codepage.h"

// A download carried to its end through dropped connections: the engine
// (DownloadTracker, with the aria2c it starts) fetches a package from a
// loopback server that, in one mode, cuts the connection it is writing at a
// random point once in every 8 MiB it serves, and in the other serves it
// whole. Rounds alternate the two; each is timed from the hand-off to the row
// complete and checked, with no action of anyone's in between.
//
//   kestrune_bench_recovery   RECOVERY_MB=256 RECOVERY_ROUNDS=3 DROP_EVERY_MB=8

namespace {

using Clock = std::chrono::steady_clock;
namespace test = kestrune::test;

int EnvInt(const char* name, int fallback) {
  const char* value = ::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// A zip's local header, then pseudo-random bytes.
std::string Package(std::size_t bytes) {
  std::string content(bytes, '\0');
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  for (char& c : content) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state);
  }
  content.replace(0, 4, std::string("PK\x03\x04", 4));
  return content;
}

// Serves the package with ranges; while `dropping`, the connection being
// written to is cut once the bytes served pass the next drop point, one
// random point in each `dropEvery` bytes.
class DroppingServer {
 public:
  DroppingServer(const std::string& content, std::size_t dropEvery) : content_(content), dropEvery_(dropEvery) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    server_.Get("/package.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(content_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min<std::size_t>(length, std::size_t{64} * 1024);
                                 if (dropping_ && Served(n)) {
                                   ++drops_;
                                   return false;
                                 }
                                 return sink.write(content_.data() + offset, n);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DroppingServer() {
    server_.stop();
    thread_.join();
  }

  void Start(bool dropping) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropping_ = dropping;
    served_ = 0;
    nextDrop_ = DropPointIn(0);
    drops_ = 0;
  }
  int drops() const { return drops_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package.zip"; }

 private:
  // Counts `n` bytes as served; true when they pass the drop point (and the
  // next one is drawn).
  bool Served(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    served_ += n;
    if (served_ < nextDrop_) return false;
    nextDrop_ = DropPointIn((served_ / dropEvery_ + 1) * dropEvery_);
    return true;
  }
  std::size_t DropPointIn(std::size_t from) { return from + random_() % dropEvery_; }

  const std::string& content_;
  const std::size_t dropEvery_;
  std::mutex mutex_;
  std::mt19937_64 random_{42};
  std::atomic<bool> dropping_{false};
  std::size_t served_ = 0, nextDrop_ = 0;
  std::atomic<int> drops_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

struct Run {
  double seconds = -1;
  int tries = 0;  // the engine's own tries after aria2 gave up
};

Run Download(DroppingServer& server, const std::string& content, const std::string& name) {
  test::TempFolder downloads, state;
  kestrune::TrackerOptions options;
  options.manager.rpcPort = test::DeadPort();
  options.manager.downloadFolder = downloads.path();
  options.manager.secretFile = state / "aria2.conf";
  options.manager.userConfigFile = state / "no-user-aria2.conf";
  options.manager.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
  int started = 0;
  options.manager.started = [&](int pid) { started = pid; };
  options.stateFile = state / "downloads.json";
  auto tracker = kestrune::DownloadTracker::Create(options);
  struct Ender {
    std::shared_ptr<kestrune::DownloadTracker> tracker;
    int& pid;
    ~Ender() {
      tracker->Shutdown();
      test::KillStarted(pid);
    }
  } ender{tracker, started};

  const auto t0 = Clock::now();
  const kestrune::HandOffResult handed = tracker->HandOff(server.Url(), kestrune::Utf8ToAnsi(name));
  if (handed.outcome != kestrune::HandOffResult::Outcome::Added) return {};
  Run run;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const kestrune::TrackedTask& task : tracker->Snapshot()) {
      if (task.id != handed.rowId) continue;
      run.tries = std::max(run.tries, task.tries);
      if (task.state == kestrune::TaskState::Error || task.state == kestrune::TaskState::Missing ||
          task.state == kestrune::TaskState::Cancelled)
        return {};
      if (task.state != kestrune::TaskState::Complete) continue;
      if (task.check == kestrune::CheckState::Failed) return {};
      if (task.check != kestrune::CheckState::Passed) continue;
      run.seconds = Seconds(Clock::now() - t0);
      return test::ReadFile(task.FinalPath()) == content ? run : Run{};
    }
  }
}

}  // namespace

int main() {
  const int megabytes = EnvInt("RECOVERY_MB", 256);
  const int rounds = EnvInt("RECOVERY_ROUNDS", 3);
  const int dropEveryMb = EnvInt("DROP_EVERY_MB", 8);
  const std::string content = Package(static_cast<std::size_t>(megabytes) << 20);
  const std::string name = "rom_" + Md5Hex(content).substr(0, 10) + ".zip";
  DroppingServer server(content, static_cast<std::size_t>(dropEveryMb) << 20);
  std::printf(
      "%d MiB over loopback, handed to the engine; with drops: one cut at a random point in every %d MiB "
      "served; %d rounds\n",
      megabytes, dropEveryMb, rounds);
  double total[2] = {0, 0};
  for (int round = 1; round <= rounds; ++round) {
    for (const bool dropping : {false, true}) {
      server.Start(dropping);
      const Run run = Download(server, content, name);
      if (run.seconds < 0)
        return std::fprintf(stderr, "round %d (%s) did not complete intact\n", round, dropping ? "drops" : "whole"), 1;
      total[dropping] += run.seconds;
      std::printf("  round %d: %-12s %7.2f s  (%d connections cut, %d tries of the engine's own)\n", round,
                  dropping ? "with drops" : "whole", run.seconds, server.drops(), run.tries);
    }
  }
  std::printf("mean: whole %.2f s, with drops %.2f s (%.2fx)\n", total[0] / rounds, total[1] / rounds,
              total[1] / total[0]);
  return 0;
}
