// SPDX-License-Identifier: MIT
// A pick against a slow site, on the real main window (Qt offscreen): a 2 MB
// list page that arrives in 50 pieces over 5 s. Reports the longest gap
// between two ticks of the notice's 20 ms timer while the page arrives
// (max_tick_gap_ms; a frozen window shows the whole read here) beside the
// time from the pick to the last caption (the manual time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/context.h"
#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/shared_state.h"
#include "catalogue/catalogue.h"
#include "support/loopback_server.h"
#include "text/codepage.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

// The page grows until it reaches at least this 2 MiB, so its size can run slightly past it.
constexpr std::size_t kPageBytes = 2u << 20;
constexpr int kPieces = 50;
// Fifty pieces with this pause before each give the 5 s the page takes to arrive.
constexpr auto kPause = std::chrono::milliseconds(100);

std::string ListPage() {
  std::string page = "<html><head><title>ROM</title></head><body><ul>\r\n";
  for (int i = 0; page.size() < kPageBytes; ++i) {
    // The version numbers come from i, for example i = 123 gives "5.1.23". Only the caption part
    // goes through Ansi; the link markup is appended unconverted.
    const std::string v = "5." + std::to_string(i / 100) + "." + std::to_string(i % 100);
    page += Ansi("<li><em>MIUI 7 " + v + " 开发版 线刷包大小：1.2 GB     卡刷包大小：620 MB</em>\r\n") +
            "<div><a href=\"http://127.0.0.1/" + v + "/images_" + v + ".tgz\"><img alt=x></a>&nbsp;<a href=\"" +
            "http://127.0.0.1/" + v + "/miui_" + v + ".zip\"><img alt=y></a></div></span></li>\r\n";
  }
  return page + "</ul></body></html>\r\n";
}

void BM_PickAgainstASlowSite(benchmark::State& state) {
  test::LoopbackServer server;
  const std::string page = ListPage();
  server.server().Get(".*", [&page](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(page.size(), "text/html",
                             [&page](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The +1 keeps 50 pieces enough for the whole page when its size is
                               // not a multiple of 50. For example, a size of 2097200 gives pieces
                               // of 41945 bytes, and 50 of those reach 2097250.
                               const std::size_t piece = page.size() / kPieces + 1;
                               std::this_thread::sleep_for(kPause);
                               // The last piece is clamped to what is left after offset.
                               sink.write(page.data() + offset, std::min(piece, page.size() - offset));
                               return true;
                             });
  });
  server.Start();

  // Holds the worst gap over all iterations, reported once as the counter.
  double worstGap = 0;
  for (auto _ : state) {
    auto toolkit = QtToolkit::Create();
    AppContext ctx{toolkit, CreateSharedState(), {}};
    ctx.endpoints.catalogueBaseUrl = server.Url();
    toolkit->DefineWindow(MainWindowDefinition(CatalogueItems()));
    InstallMainWindow(ctx);
    InstallCatalogue(ctx);
    // A zero time point means no tick yet, so the first tick only records its time.
    Clock::time_point lastTick{};
    double gap = 0;
    bool reading = false;
    // The notice's own tick, timed.
    toolkit->SetHandler(names::kMainWindow, main_window::kNoticeTimer, Event::Tick, [&] {
      const auto now = Clock::now();
      if (reading && lastTick != Clock::time_point{})
        gap = std::max(gap, std::chrono::duration<double, std::milli>(now - lastTick).count());
      lastTick = now;
      // Each tick moves the notice one step left, so the timed handler also does the notice's
      // work.
      toolkit->SetProperty(names::kMainWindow, main_window::kNotice, Property::Left,
                           toolkit->GetInt(names::kMainWindow, main_window::kNotice, Property::Left) - 1);
    });
    toolkit->LoadWindow(names::kMainWindow, false);
    auto* list = qobject_cast<QComboBox*>(Testing(toolkit).ControlWidget(names::kMainWindow, main_window::kModelList));
    // Lets the window come up and the timer start ticking before the pick.
    QTest::qWait(100);
    list->setFocus();
    reading = true;
    // Restarted at the pick, so a freeze that begins at once still counts from here.
    lastTick = Clock::now();
    const auto start = Clock::now();
    QTest::keyClick(list, Qt::Key_Down);  // returns once the last caption is written
    const auto end = Clock::now();
    reading = false;
    // With manual time, this pick-to-last-caption span is the reported time.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    worstGap = std::max(worstGap, gap);
    // An empty first version caption means no entry was read from the page.
    if (toolkit->GetText(names::kMainWindow, main_window::kVersionLabels[0], Property::Caption).empty())
      state.SkipWithError("no entry shown");
    toolkit->ExitProgram(0);
    // Runs the deferred deletes so this iteration's widgets are gone before the next toolkit is
    // made.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  state.counters["max_tick_gap_ms"] = worstGap;
}
// Three iterations only, since each waits about 5 s for the page.
BENCHMARK(BM_PickAgainstASlowSite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The zero flag keeps any platform the caller already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
