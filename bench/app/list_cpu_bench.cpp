// SPDX-License-Identifier: MIT
// What the open download list costs the processor: the real main window, the
// real tracker following ten active downloads, and the list refreshing them
// every second, against the same program with the list closed. The download
// manager is a stand-in in a process of its own (so that its work is not
// counted), answering every poll with ten downloads that move on.
//
//   kestrune_bench_list_cpu [seconds a phase, default 30] [rounds, default 3]
//
// Prints the processor time of this process (all its threads) a second of
// wall time, per phase and round, and the medians; the goal is under 1 % of a
// core more with the list open.
#include <QApplication>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/context.h"
#include "app/main_window.h"
#include "app/names.h"
#include "app/qt/qt_toolkit.h"
#include "app/shared_state.h"
#include "download/download_list.h"
#include "download/engine/download_tracker.h"

namespace {

using namespace kestrune;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDownloads = 10;

std::string Gid(int i) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016x", 0x1000 + i);
  return buffer;
}

// The download manager's stand-in: ten downloads of 2 GB, each 1 MB further
// on at every poll. Never returns.
[[noreturn]] void ServeStandIn(int port, const std::string& folder) {
  httplib::Server server;
  auto polls = std::make_shared<long>(0);
  server.Post("/jsonrpc", [polls, folder](const httplib::Request& req, httplib::Response& res) {
    const json call = json::parse(req.body, nullptr, false);
    const std::string method = call.value("method", "");
    json result;
    if (method == "aria2.getVersion") {
      result = {{"version", "1.36.0"}};
    } else if (method == "system.multicall") {
      ++*polls;
      result = json::array();
      for (const json& one : call["params"][0]) {
        const std::string gid =
            one["params"].back().is_array() ? one["params"][one["params"].size() - 2] : one["params"].back();
        result.push_back(json::array({{
            {"gid", gid},
            {"status", "active"},
            {"totalLength", std::to_string(2LL << 30)},
            {"completedLength", std::to_string(*polls * (1LL << 20))},
            {"downloadSpeed", std::to_string(1 << 20)},
            {"errorCode", "0"},
            {"errorMessage", ""},
            {"files", json::array({{{"path", folder + "/package_" + gid + ".zip"}}})},
        }}));
      }
    } else {
      result = "OK";
    }
    res.set_content(json{{"jsonrpc", "2.0"}, {"id", call.value("id", json())}, {"result", result}}.dump(),
                    "application/json");
  });
  server.listen("127.0.0.1", port);
  std::_Exit(0);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `seconds`; the share of a core used meanwhile.
double CoreShare(double seconds) {
  const double cpuBefore = CpuSeconds();
  const auto wallBefore = Clock::now();
  QTimer::singleShot(static_cast<int>(seconds * 1000), qApp, [] { QApplication::exit(0); });
  QApplication::exec();
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  return (CpuSeconds() - cpuBefore) / wall;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string scratch =
      std::filesystem::temp_directory_path() / ("kestrune-list-cpu-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);

  int port = 0;
  {
    httplib::Server probe;
    port = probe.bind_to_any_port("127.0.0.1");
  }
  const pid_t standIn = fork();
  if (standIn == 0) ServeStandIn(port, scratch);

  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  QApplication application(argc, argv);
  auto toolkit = QtToolkit::Create();
  AppContext ctx{toolkit, CreateSharedState(), {}};
  toolkit->DefineWindow(MainWindowDefinition());
  InstallMainWindow(ctx);

  TrackerOptions options;
  options.manager.rpcPort = port;
  options.manager.startIfMissing = false;
  options.manager.secretFile = scratch + "/aria2.conf";
  options.manager.userConfigFile = scratch + "/none.conf";
  options.stateFile = scratch + "/downloads.json";
  std::shared_ptr<DownloadTracker> tracker = DownloadTracker::Create(options);
  for (int i = 0; i < kDownloads; ++i)
    tracker->Track(Gid(i), "http://127.0.0.1/package.zip", "package_" + Gid(i) + ".zip", scratch);
  std::shared_ptr<DownloadListWindow> list = InstallDownloadList(ctx, tracker);
  toolkit->LoadWindow(names::kMainWindow, false);

  std::vector<double> alone, withList;
  for (int round = 0; round < rounds; ++round) {
    toolkit->DestroyWindow(names::kDownloadList);
    // The tracker notices within a few seconds that nobody looks.
    CoreShare(4);
    alone.push_back(CoreShare(seconds));
    list->Show();
    withList.push_back(CoreShare(seconds));
    std::printf("round %d: main window alone %.3f %% of a core, with the list open %.3f %%\n", round + 1,
                alone.back() * 100, withList.back() * 100);
    std::fflush(stdout);
  }
  const double a = Median(alone), b = Median(withList);
  std::printf("median: alone %.3f %%, with the list %.3f %%, the list costs %.3f %% of a core\n", a * 100, b * 100,
              (b - a) * 100);

  tracker->Shutdown();
  toolkit->ExitProgram(0);
  kill(standIn, SIGKILL);
  waitpid(standIn, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
