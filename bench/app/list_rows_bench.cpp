// SPDX-License-Identifier: MIT
// A refresh of the open download list over a long list (Qt offscreen), every
// row selected as Ctrl+A leaves it: a tick that only moves the figures on,
// and one that brings a new download to the top. A tick runs on the window
// thread, so its time is how long the window stands still once a second.
//
//   kestrune_bench_list_rows [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/main_window.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/shared_state.h"
#include "download/download_list.h"
#include "download/download_list_names.h"
#include "download/fake_tracker.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

TrackedTask Row(int i) {
  TrackedTask t;
  char id[17];
  std::snprintf(id, sizeof id, "%016x", 0x5a5a0000 + i);
  t.id = t.gid = id;
  t.fileName = "cancro_images_6.1." + std::to_string(i) + "_4.4_cn_7a1b2c3d4e.tgz";
  t.folder = "/home/user/Downloads";
  t.link = "http://bigota.example.com/" + t.fileName;
  // One in ten still running, the rest done: the list of a long-kept history.
  t.state = i % 10 == 0 ? TaskState::Active : TaskState::Complete;
  t.check = t.state == TaskState::Complete ? CheckState::Passed : CheckState::Pending;
  t.totalBytes = 1LL << 30;
  t.doneBytes = t.state == TaskState::Complete ? t.totalBytes : (std::int64_t{i} << 16);
  t.speed = t.state == TaskState::Active ? 1 << 20 : 0;
  return t;
}

// state.range(0): rows; state.range(1): 1 when each tick brings a new row.
void BM_RefreshEveryRowSelected(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool newRow = state.range(1) != 0;
  auto toolkit = QtToolkit::Create();
  toolkit->DefineWindow(MainWindowDefinition());
  auto tracker = std::make_shared<test::FakeTracker>();
  const AppContext ctx{toolkit, CreateSharedState(), {}};
  const Downloads downloads{tracker, InstallDownloadList(ctx, tracker)};
  toolkit->LoadWindow(names::kMainWindow, false);
  std::vector<TrackedTask> tasks;
  for (int i = 0; i < rows; ++i) tasks.insert(tasks.begin(), Row(i));
  tracker->Set(tasks);
  downloads.list->Show();
  auto* tree =
      qobject_cast<QTreeWidget*>(Testing(toolkit).ControlWidget(names::kDownloadList, download_list::kTaskList));
  tree->selectAll();
  int next = rows;
  for (auto _ : state) {
    state.PauseTiming();
    for (TrackedTask& t : tasks)
      if (t.state == TaskState::Active) t.doneBytes += 1 << 20;
    if (newRow) tasks.insert(tasks.begin(), Row(next++));
    tracker->Set(tasks);
    state.ResumeTiming();
    Testing(toolkit).FireEvent(names::kDownloadList, download_list::kRefreshTimer, Event::Tick);
  }
  if (toolkit->SelectedListKeys(names::kDownloadList, download_list::kTaskList).size() !=
      static_cast<std::size_t>(rows))
    state.SkipWithError("the selection did not stay on the rows");
  toolkit->ExitProgram(0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}
BENCHMARK(BM_RefreshEveryRowSelected)
    ->ArgsProduct({{1000, 3000, 6000}, {0, 1}})
    ->ArgNames({"rows", "new_row"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
