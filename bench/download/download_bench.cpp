// SPDX-License-Identifier: MIT
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "download/engine/aria2_test_support.h"
#include "download/engine/download_manager.h"

// How fast a package arrives from a server that holds every connection to a
// fixed rate, as the maker's mirrors do: the aria2c command line with one
// connection, the hand-over as Kestrune makes it (DownloadAgent::Create,
// AddTask, CommitTasks2, to an aria2c of the bench's own on a free loopback
// port), and the command line with a few split settings, so that the settings
// the hand-over should use can be read off the table.
//
//   kestrune_bench_download   DOWNLOAD_ROUNDS=3 DOWNLOAD_MB=32 RATE_KB=1024 (per connection)
//                             SPLITS="4/4/1M 8/8/1M 8/8/4M 16/16/1M 16/16/4M"
//                             (split/max-connection-per-server/min-split-size)

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace test = kestrune::test;

int EnvInt(const char* name, int fallback) {
  const char* value = ::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

std::string EnvText(const char* name, const char* fallback) {
  const char* value = ::getenv(name);
  return value && *value ? value : fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Serves one file with ranges; every answer is paced to `bytesPerSecond`.
// A connection carries one answer at a time, so this holds each connection
// to the rate, however many the client opens.
class ThrottledServer {
 public:
  ThrottledServer(std::string content, double bytesPerSecond) : content_(std::move(content)) {
    // The library's pool has as few as eight threads: a 16-connection
    // download would queue half its connections.
    server_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    server_.Get("/package.tgz", [this, bytesPerSecond](const httplib::Request&, httplib::Response& res) {
      auto start = std::make_shared<std::pair<Clock::time_point, std::size_t>>(Clock::now(), 0);
      res.set_content_provider(
          content_.size(), "application/octet-stream",
          [this, start, bytesPerSecond](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            auto& [begun, sent] = *start;
            std::this_thread::sleep_until(
                begun + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(sent) / bytesPerSecond)));
            const std::size_t n = std::min<std::size_t>(length, std::size_t{16} * 1024);
            if (!sink.write(content_.data() + offset, n)) return false;
            sent += n;
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ThrottledServer() {
    server_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package.tgz"; }
  const std::string& content() const { return content_; }

 private:
  std::string content_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::string RandomContent(std::size_t bytes) {
  std::string content(bytes, '\0');
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  for (char& c : content) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state);
  }
  return content;
}

bool Arrived(const std::string& path, const std::string& content) { return test::ReadFile(path) == content; }

struct Run {
  double seconds = -1;  // from the start of the hand-over (or the process) to the whole file
  int connections = 0;  // most seen at once; 0 when not known
};

// One aria2c command-line download: from its start to its exit.
Run CommandLine(const std::string& url, const std::string& folder, const std::vector<std::string>& options,
                const std::string& content) {
  std::vector<std::string> args = {"aria2c", "--no-conf=true", "--quiet=true", "--dir=" + folder, "--out=package.tgz"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "aria2c", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Arrived(folder + "/package.tgz", content)) return {};
  return {Seconds(t1 - t0), 0};
}

json Ask(int port, const std::string& secret, const std::string& method, json params) {
  params.insert(params.begin(), "token:" + secret);
  json reply = test::RawRpc(port, method, std::move(params));
  return reply.is_object() && reply.contains("result") ? reply["result"] : json();
}

// The hand-over as the download window makes it, timed from AddTask to the
// manager's "complete"; the manager's own start is left out, as a running
// manager is the usual case.
Run HandOver(const std::string& url, const std::string& folder, const std::string& content) {
  kestrune::DownloadManagerConfig config;
  config.rpcPort = test::DeadPort();
  config.downloadFolder = folder;
  config.secretFile = folder + "-secret/aria2.conf";  // beside the downloads, in the bench's folder
  config.extraArguments = {"--stop-with-process=" + std::to_string(::getpid())};
  int started = 0;
  config.started = [&](int pid) { started = pid; };
  struct Ender {
    int& pid;
    ~Ender() { test::KillStarted(pid); }
  } ender{started};

  std::unique_ptr<kestrune::DownloadAgent> agent = kestrune::DownloadAgent::Create(config);
  if (!agent) return {};
  const auto t0 = Clock::now();
  agent->AddTask(url, "package.tgz", "");
  agent->CommitTasks2(0);

  const int port = config.rpcPort;
  const std::string& secret = agent->secret();
  const json keys = json::array({"gid"});
  std::string gid;
  for (const auto& list : {Ask(port, secret, "aria2.tellActive", json::array({keys})),
                           Ask(port, secret, "aria2.tellWaiting", json::array({0, 10, keys})),
                           Ask(port, secret, "aria2.tellStopped", json::array({0, 10, keys}))})
    for (const auto& task : list)
      if (gid.empty()) gid = task.value("gid", "");
  if (gid.empty()) return {};

  Run run;
  const auto end = t0 + std::chrono::minutes(5);
  while (Clock::now() < end) {
    const json status =
        Ask(port, secret, "aria2.tellStatus", json::array({gid, json::array({"status", "connections"})}));
    const std::string state = status.is_object() ? status.value("status", "") : "";
    if (state == "complete") {
      run.seconds = Seconds(Clock::now() - t0);
      break;
    }
    if (state == "error" || state == "removed") return {};
    if (status.is_object())
      run.connections = std::max(run.connections, std::atoi(status.value("connections", "0").c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (run.seconds < 0 || !Arrived(folder + "/package.tgz", content)) return {};
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> Words(const std::string& text, char separator) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, separator);)
    if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

// A bench that cannot set itself up ends there, with the exception's text.
int main() {  // NOLINT(bugprone-exception-escape)
  const int rounds = std::max(1, EnvInt("DOWNLOAD_ROUNDS", 3));
  const int megabytes = std::max(1, EnvInt("DOWNLOAD_MB", 32));
  const int rateKb = std::max(1, EnvInt("RATE_KB", 1024));
  const std::vector<std::string> splits = Words(EnvText("SPLITS", "4/4/1M 8/8/1M 8/8/4M 16/16/1M 16/16/4M"), ' ');

  // The environment is set while this is the only thread. Neither aria2 may
  // go through a proxy from it.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
  test::TempFolder folder;
  // Nor may an aria2 configuration of the user's reach the hand-over: the
  // bench's home is its own empty folder.
  const std::string home = folder / "home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);                            // NOLINT(concurrency-mt-unsafe)
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  ThrottledServer server(RandomContent(std::size_t(megabytes) << 20), rateKb * 1024.0);
  std::printf("%d MiB over loopback, each connection held to %d KiB/s, %d rounds\n", megabytes, rateKb, rounds);

  // Label, then how to run it; the first is the yardstick.
  struct Method {
    std::string label;
    std::vector<std::string> options;  // of the command line
    bool handOver = false;
    std::vector<double> seconds{};
    int connections = 0;
  };
  std::vector<Method> methods;
  methods.push_back(Method{"aria2c -x1 -s1", {"-x1", "-s1"}, false});
  methods.push_back(Method{"Kestrune hand-over", {}, true});
  for (const std::string& split : splits) {
    const std::vector<std::string> parts = Words(split, '/');
    if (parts.size() != 3) return std::fprintf(stderr, "SPLITS entry %s is not s/x/k\n", split.c_str()), 2;
    methods.push_back(
        {"aria2c -s" + parts[0] + " -x" + parts[1] + " -k" + parts[2],
         {"--split=" + parts[0], "--max-connection-per-server=" + parts[1], "--min-split-size=" + parts[2]},
         false});
  }

  int attempt = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (Method& method : methods) {
      const std::string where = folder / ("run" + std::to_string(++attempt));
      const Run run = method.handOver ? HandOver(server.Url(), where, server.content())
                                      : CommandLine(server.Url(), where, method.options, server.content());
      if (run.seconds < 0) return std::fprintf(stderr, "%s failed in round %d\n", method.label.c_str(), round), 1;
      method.seconds.push_back(run.seconds);
      method.connections = std::max(method.connections, run.connections);
      std::printf("  round %d: %-28s %6.2f s\n", round, method.label.c_str(), run.seconds);
      std::fflush(stdout);
      std::error_code ec;
      std::filesystem::remove_all(where, ec);
    }
  }

  const double base = Median(methods.front().seconds);
  std::printf("\n  %-28s %9s %9s %12s\n", "method", "median s", "MB/s", "vs -x1 -s1");
  for (const Method& method : methods) {
    const double s = Median(method.seconds);
    std::printf("  %-28s %9.2f %9.2f %11.2fx", method.label.c_str(), s, (double(megabytes) * 1048576 / 1e6) / s,
                base / s);
    if (method.handOver) std::printf("   (at most %d connections seen)", method.connections);
    std::printf("\n");
  }
  return 0;
}
