// SPDX-License-Identifier: MIT
// The work put off until the first frame, the fonts read ahead of it, and the
// descriptors the window thread watches.
#include <sys/eventfd.h>

#include <QObject>
#include <QPlainTextEdit>
#include <QWidget>

#include "app/qt/qt_font_preload.h"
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
  // Work put off once the frame is drawn, but before the waiting work ran,
  // comes after it, and once.
  ASSERT_TRUE(PumpUntil([&] { return counter.paints > 0; }));
  tk->AfterFirstFrame([&] { paintsSeen.push_back(-2); });
  ASSERT_TRUE(PumpUntil([&] { return paintsSeen.size() == 2; }));
  EXPECT_GE(paintsSeen[0], 1);
  EXPECT_EQ(paintsSeen[1], -2);

  // Once drawn, later work is queued rather than run inside the call.
  tk->AfterFirstFrame([&] { paintsSeen.push_back(-1); });
  EXPECT_EQ(paintsSeen.size(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return paintsSeen.size() == 3; }));
  QTest::qWait(50);
  EXPECT_EQ(paintsSeen.size(), 3u) << "a routine ran twice";
}

// The preload's thread waits to hear whether the application was made: told
// or not, and told twice, its end must neither hang nor throw.
TEST(FontPreloadTest, EndsWhetherTheApplicationWasMadeOrNot) {
  { qt_detail::FontPreload untold; }
  qt_detail::FontPreload told;
  told.ApplicationMade();
  told.ApplicationMade();
}

// Downloads left unfinished must be followed even when the window is never
// drawn, as when the program starts minimised.
TEST_F(QtToolkitTest, AfterFirstFrameRunsAnywayWhenNoWindowIsDrawn) {
  bool ran = false;
  tk->AfterFirstFrame([&] { ran = true; });
  EXPECT_TRUE(PumpUntil([&] { return ran; }));
}

// A text editor is slow to make, and edit boxes outside a fixed window are
// never seen: they are made after the first frame, unless something asks for
// one before, which then finds it as defined.
TEST_F(QtToolkitTest, EditBoxesOutsideAFixedWindowAreMadeAfterTheFirstFrameOrWhenAskedFor) {
  constexpr const char kScratch[] = "草稿";
  constexpr const char kAsked[] = "问过";
  WindowDef def = TestWindow();
  def.name = "Scratch";
  def.controls.push_back(MakeControl(kScratch, ControlKind::EditBox, 10, 300, 32, 32));
  def.controls.push_back(MakeControl(kAsked, ControlKind::EditBox, 50, 300, 32, 32));
  tk->DefineWindow(def);
  tk->LoadWindow("Scratch", false);
  QWidget* window = Testing(tk).WindowWidget("Scratch");
  ASSERT_NE(window, nullptr);
  const auto made = [window](const char* name) { return window->findChild<QPlainTextEdit*>(name) != nullptr; };
  EXPECT_TRUE(made(kEditBox)) << "an edit box in the window waits for nothing";
  EXPECT_FALSE(made(kScratch));
  EXPECT_FALSE(made(kAsked));

  EXPECT_EQ(tk->GetText("Scratch", kAsked, Property::Text), "");
  EXPECT_TRUE(made(kAsked));
  tk->SetProperty("Scratch", kAsked, Property::Text, Ansi("第一行\r\n第二行"));
  EXPECT_EQ(tk->GetText("Scratch", kAsked, Property::Text), Ansi("第一行\r\n第二行"));
  EXPECT_FALSE(made(kScratch));

  ASSERT_TRUE(PumpUntil([&] { return made(kScratch); }));
  QWidget* scratch = Testing(tk).ControlWidget("Scratch", kScratch);
  EXPECT_EQ(scratch->geometry(), QRect(10, 300, 32, 32));
  EXPECT_FALSE(scratch->isVisible());
  EXPECT_EQ(scratch->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(tk->GetInt("Scratch", kScratch, Property::Visible), 1);
  EXPECT_EQ(tk->GetText("Scratch", kAsked, Property::Text), Ansi("第一行\r\n第二行"));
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
