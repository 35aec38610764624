// SPDX-License-Identifier: MIT
// The work put off until the first frame, and the descriptors the window
// thread watches.
#include <sys/eventfd.h>

#include <QObject>
#include <QWidget>

#include "app/qt/qt_toolkit_testing.h"
#include "qt_toolkit_test_support.h"

namespace kestrune {
namespace {

using namespace qt_toolkit_test_support;

// Counts the paints of one widget, seen before the widget itself sees them.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

TEST_F(QtToolkitTest, AfterFirstFrameRunsOnceTheFirstWindowIsPainted) {
  std::vector<int> paintsSeen;
  PaintCounter counter;
  tk->AfterFirstFrame([&] {
    EXPECT_TRUE(tk->IsWindowThread());
    paintsSeen.push_back(counter.paints);
  });
  QCoreApplication::processEvents();
  EXPECT_TRUE(paintsSeen.empty()) << "ran before any window was drawn";

  tk->LoadWindow(kWindow, false);
  Testing(tk).WindowWidget(kWindow)->installEventFilter(&counter);
  ASSERT_TRUE(PumpUntil([&] { return !paintsSeen.empty(); }));
  EXPECT_GE(paintsSeen[0], 1);

  // Once drawn, later work is queued rather than run inside the call.
  tk->AfterFirstFrame([&] { paintsSeen.push_back(-1); });
  EXPECT_EQ(paintsSeen.size(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return paintsSeen.size() == 2; }));
  QTest::qWait(50);
  EXPECT_EQ(paintsSeen.size(), 2u) << "a routine ran twice";
}

// Downloads left unfinished must be followed even when the window is never
// drawn, as when the program starts minimised.
TEST_F(QtToolkitTest, AfterFirstFrameRunsAnywayWhenNoWindowIsDrawn) {
  bool ran = false;
  tk->AfterFirstFrame([&] { ran = true; });
  EXPECT_TRUE(PumpUntil([&] { return ran; }));
}

TEST_F(QtToolkitTest, WatchReadableRunsOnTheWindowThreadWhileThereIsSomethingToRead) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<int> reads{0};
  tk->WatchReadable(fd, [&] {
    EXPECT_TRUE(tk->IsWindowThread());
    std::uint64_t count = 0;
    if (::read(fd, &count, sizeof count) == sizeof count) reads += static_cast<int>(count);
  });
  ASSERT_TRUE(OnWorker([&] {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }));
  EXPECT_TRUE(PumpUntil([&] { return reads == 1; }));
  const std::uint64_t two = 2;
  ASSERT_EQ(::write(fd, &two, sizeof two), static_cast<ssize_t>(sizeof two));
  EXPECT_TRUE(PumpUntil([&] { return reads == 3; }));
  tk->ExitProgram(0);
  ::close(fd);
}

}  // namespace
}  // namespace kestrune
