// SPDX-License-Identifier: MIT
// The catalogue on the real MainWindow, offscreen: a model picked in the
// drop-down list as a user picks it, the reader filling the real widgets, the
// test buttons, and a worker's read carried out by the window thread.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/main_window.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/qt_test_support.h"
#include "app/shared_state.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_harness.h"
#include "text/codepage.h"

namespace kestrune::test {
namespace {

using test::PumpUntil;

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())); }

class CatalogueOnQt : public ::testing::Test {
 protected:
  void SetUp() override {
    toolkit = QtToolkit::Create();
    ctx = AppContext{toolkit, CreateSharedState(), {}};
    ctx.endpoints.catalogueBaseUrl = site.Url();
    toolkit->DefineWindow(MainWindowDefinition(CatalogueItems()));
    InstallCatalogue(ctx);
    toolkit->LoadWindow(names::kMainWindow, false);
  }

  void TearDown() override {
    toolkit->DestroyWindow(names::kMainWindow);
    QCoreApplication::processEvents();
    toolkit.reset();
  }

  template <typename W>
  W* Widget(const char* control) {
    return dynamic_cast<W*>(Testing(toolkit).ControlWidget(names::kMainWindow, control));
  }
  Text Get(const char* control, Property p) { return toolkit->GetText(names::kMainWindow, control, p); }
  bool Disabled(const char* control) { return toolkit->GetInt(names::kMainWindow, control, Property::Disabled) != 0; }

  CatalogueSite site;
  std::shared_ptr<QtToolkit> toolkit;
  AppContext ctx;
};

TEST_F(CatalogueOnQt, PickingAModelFillsTheWindow) {
  std::string page = ListPageFixture("standard.html", Served::Ansi, site.Url());
  site.Serve("/list-169-1-18-21-1-1", {page});

  auto* list = Widget<QComboBox>(main_window::kModelList);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 89);
  EXPECT_EQ(list->itemText(7), Q("小米Note 顶配版-双网通-开发版 "));
  EXPECT_EQ(list->itemText(67), Q(" 红米手机 WCDMA台湾版-开发版"));

  // One step down from the prompt, as the keyboard does it.
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);

  EXPECT_EQ(site.Paths(), std::vector<std::string>{"/list-169-1-18-21-1-1"});
  EXPECT_EQ(Widget<QLabel>(main_window::kVersionLabels[0])->text(), Q("MIUI75.10.29开发版"));
  EXPECT_EQ(Widget<QLabel>(main_window::kVersionLabels[1])->text(), Q("MIUI7　5.10.22开发版"));
  EXPECT_EQ(Widget<QAbstractButton>(main_window::PackageButton(2))->text(), Q("线刷包大小：1.2GB"));
  EXPECT_EQ(Widget<QAbstractButton>(main_window::PackageButton(11))->text(), Q("卡刷包大小：610MB"));
  EXPECT_EQ(Widget<QAbstractButton>(main_window::kTestButton1)->text(), Q("小米Note双网通"));
  EXPECT_EQ(ctx.state->PackageLink(3), site.Url("/pkg/miui_5.10.29.zip"));
  for (const char* button : kPackageButtons) EXPECT_FALSE(Disabled(button)) << button;

  // The scratch boxes give back the entry's bytes, line ends included, so
  // each cut takes its entry out of the page.
  std::size_t first = page.find("<em>");
  std::string entry1 = page.substr(first, page.find("</span>", first) - first);
  ASSERT_NE(entry1.find("\r\n"), std::string::npos);
  EXPECT_EQ(Get(main_window::kScratchEditBoxes[0], Property::Text), entry1);
  EXPECT_EQ(ctx.state->ListPageHtml.find(entry1), std::string::npos);
  // Never seen, the box never lays the entry out; brought into the window, it
  // shows it.
  EXPECT_TRUE(Widget<QPlainTextEdit>(main_window::kScratchEditBoxes[0])->toPlainText().isEmpty());
  toolkit->SetProperty(names::kMainWindow, main_window::kScratchEditBoxes[0], Property::Top, 40);
  EXPECT_EQ(Widget<QPlainTextEdit>(main_window::kScratchEditBoxes[0])->toPlainText().left(4), "<em>");
  EXPECT_EQ(Get(main_window::kScratchEditBoxes[0], Property::Text), entry1);
  toolkit->SetProperty(names::kMainWindow, main_window::kScratchEditBoxes[0], Property::Top, 480);

  // 按钮12 walks on to the sixth entry, blanks kept.
  Widget<QAbstractButton>(main_window::kCutButton)->click();
  EXPECT_EQ(Get(main_window::kVersionLabels[0], Property::Caption), Ansi("MIUI 6 5.9.17 开发版 "));
  EXPECT_EQ(Get(main_window::PackageButton(4), Property::Caption), Ansi("官网未发现该ROM"));
  EXPECT_EQ(site.Paths().size(), 1u);
}

TEST_F(CatalogueOnQt, TestButtonsAndAWorkersReadShareTheWindowThread) {
  site.Serve("/list-169-1-15-14-1-1", {ListPageFixture("partial.html", Served::Ansi, site.Url())});
  site.Serve("/list-169-1-18-21-1-2", {ListPageFixture("second_try.html", Served::Ansi, site.Url()), 200, 200});

  Widget<QAbstractButton>(main_window::kTestButton100)->click();
  EXPECT_EQ(Get(main_window::kVersionLabels[3], Property::Caption), Ansi("Tenbytes"));
  EXPECT_TRUE(Disabled(main_window::PackageButton(3)));
  EXPECT_FALSE(Widget<QAbstractButton>(main_window::PackageButton(3))->isEnabled());

  // The update check's worker asks for 按钮1's read; the window thread does
  // it while it keeps serving its events.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    ClickTestButton1(ctx);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();

  EXPECT_EQ(ctx.state->ListPageUrl, site.Url("/list-169-1-18-21-1-2"));
  EXPECT_EQ(Widget<QLabel>(main_window::kVersionLabels[0])->text(), Q("Paragraph"));
  EXPECT_EQ(ctx.state->PackageLink(2), site.Url("/pkg/s1_images.tgz"));
  // Disabled by the first read, and a test-button read never enables.
  EXPECT_TRUE(Disabled(main_window::PackageButton(3)));
  EXPECT_EQ(site.MaxInFlight(), 1);
}

// ---- A slow site ----

// Counts the paint events of one widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// While a pick's page is held back by the site, the window keeps ticking and
// painting, takes no input, and a read that the update check's worker asks
// for waits for the pick's read to end.
TEST_F(CatalogueOnQt, WhileAPageIsReadTheWindowPaintsAndTicksTakesNoInputAndAWorkersReadWaits) {
  site.Serve("/list-169-1-18-21-1-1", {ListPageFixture("standard.html", Served::Ansi, site.Url())});
  site.Serve("/list-169-1-18-21-1-2", {ListPageFixture("second_try.html", Served::Ansi, site.Url())});
  site.Hold();
  int ticks = 0, clicks = 0;
  toolkit->SetHandler(names::kMainWindow, main_window::kNoticeTimer, Event::Tick, [&] {
    ++ticks;
    toolkit->SetProperty(names::kMainWindow, main_window::kNotice, Property::Caption, std::to_string(ticks));
  });
  toolkit->SetHandler(names::kMainWindow, main_window::PackageButton(2), Event::Clicked, [&] { ++clicks; });
  PaintCounter painted(Widget<QWidget>(main_window::kNotice));
  auto* list = Widget<QComboBox>(main_window::kModelList);
  std::atomic<bool> workerDone{false};
  std::thread worker;

  bool ranDuringRead = false;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(PumpUntil([&] { return site.Started() == 1; }));
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    const int ticksBefore = ticks, paintsBefore = painted.paints;
    EXPECT_TRUE(PumpUntil([&] { return ticks >= ticksBefore + 5 && painted.paints >= paintsBefore + 5; }));
    // Input goes nowhere: no click, no second pick.
    test::Click(Widget<QAbstractButton>(main_window::PackageButton(2)));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::mouseClick(list, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(list->currentIndex(), 1);
    // The update check's worker asks for 按钮1's page meanwhile.
    worker = std::thread([&] {
      ClickTestButton1(ctx);
      workerDone = true;
    });
    QTest::qWait(200);
    EXPECT_EQ(site.Started(), 1) << "a second read must wait for the first";
    ranDuringRead = true;
    site.Release();
  });
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_TRUE(ranDuringRead);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  ASSERT_TRUE(PumpUntil([&] { return workerDone.load(); }));
  worker.join();
  EXPECT_EQ(site.Paths(), (std::vector<std::string>{"/list-169-1-18-21-1-1", "/list-169-1-18-21-1-2"}));
  EXPECT_EQ(site.MaxInFlight(), 1);
  EXPECT_EQ(Widget<QLabel>(main_window::kVersionLabels[0])->text(), Q("Paragraph"));
  EXPECT_EQ(ctx.state->PackageLink(2), site.Url("/pkg/s1_images.tgz"));
  // After the read, input reaches the window again.
  test::Click(Widget<QAbstractButton>(main_window::PackageButton(2)));
  EXPECT_EQ(clicks, 1);
}

// Another top-level window of the program, as the download list is one: a
// button and a menu item with its own shortcut.
constexpr char kOtherWindow[] = "OtherWindow";
constexpr char kOtherButton[] = "OtherButton";
constexpr char kOtherItem[] = "OtherItem";

WindowDef OtherWindow() {
  WindowDef w;
  w.name = kOtherWindow;
  w.left = 900;
  w.top = 40;
  w.width = 200;
  w.height = 100;
  w.controls.push_back(MakeControl(kOtherButton, ControlKind::Button, 10, 10, 80, 24, "Pause"));
  ControlDef item = MakeControl(kOtherItem, ControlKind::MenuItem, 0, 0, 0, 0, "Item");
  item.shortcut = "Ctrl+J";
  w.controls.push_back(item);
  return w;
}

// From the pick until the read ends, the previous model's entries are not
// shown under the new model's name: the labels say the page is being read and
// the buttons are empty and cannot be clicked. The program's other windows
// stay in the user's hands meanwhile.
TEST_F(CatalogueOnQt, WhileAPageIsReadItsEntriesSaySoAndOtherWindowsStayLive) {
  const std::string standard = ListPageFixture("standard.html", Served::Ansi, site.Url());
  site.Serve("/list-169-1-18-21-1-1", {ListPageFixture("partial.html", Served::Ansi, site.Url())});
  site.ServeDefault({standard});
  auto* list = Widget<QComboBox>(main_window::kModelList);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(Get(main_window::kVersionLabels[0], Property::Caption), Ansi("Fastbootonly"));
  ASSERT_TRUE(Disabled(main_window::PackageButton(3)));

  toolkit->DefineWindow(OtherWindow());
  toolkit->LoadWindow(kOtherWindow, false);
  int otherClicks = 0, otherItems = 0;
  toolkit->SetHandler(kOtherWindow, kOtherButton, Event::Clicked, [&] { ++otherClicks; });
  toolkit->SetHandler(kOtherWindow, kOtherItem, Event::Clicked, [&] { ++otherItems; });
  QWidget* other = Testing(toolkit).WindowWidget(kOtherWindow);
  auto* otherButton = dynamic_cast<QAbstractButton*>(Testing(toolkit).ControlWidget(kOtherWindow, kOtherButton));
  ASSERT_NE(otherButton, nullptr);

  site.Hold();
  bool ranDuringRead = false;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(PumpUntil([&] { return site.Started() == 2; }));
    for (const char* label : main_window::kVersionLabels) {
      EXPECT_EQ(Get(label, Property::Caption), Ansi("正在读取…")) << label;
      EXPECT_EQ(Widget<QLabel>(label)->text(), Q("正在读取…")) << label;
    }
    for (const char* button : kPackageButtons) {
      EXPECT_EQ(Widget<QAbstractButton>(button)->text(), "") << button;
      EXPECT_FALSE(Widget<QAbstractButton>(button)->isEnabled()) << button;
    }
    // The other window takes a click and its shortcut.
    test::Click(otherButton);
    other->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(other));
    QTest::keyClick(otherButton, Qt::Key_J, Qt::ControlModifier);
    EXPECT_EQ(otherClicks, 1);
    EXPECT_EQ(otherItems, 1);
    ranDuringRead = true;
    site.Release();
  });
  Testing(toolkit).WindowWidget(names::kMainWindow)->activateWindow();
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_TRUE(ranDuringRead);

  // Afterwards: what the reader writes, from the buttons the pick enabled.
  EXPECT_EQ(Widget<QLabel>(main_window::kVersionLabels[0])->text(), Q("MIUI75.10.29开发版"));
  EXPECT_EQ(Widget<QAbstractButton>(main_window::PackageButton(3))->text(), Q("卡刷包大小：620MB"));
  for (const char* button : kPackageButtons) EXPECT_FALSE(Disabled(button)) << button;
  toolkit->DestroyWindow(kOtherWindow);
}

// Closing the window while the site holds the page back ends the program
// there and then: one clean-up, no wait for the read.
TEST_F(CatalogueOnQt, ClosingTheWindowDuringAReadEndsTheProgramAtOnce) {
  site.Serve("/list-169-1-18-21-1-1", {ListPageFixture("standard.html", Served::Ansi, site.Url())});
  site.Hold();
  int cleanups = 0;
  toolkit->SetCleanup([&] { ++cleanups; });
  auto* list = Widget<QComboBox>(main_window::kModelList);
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(PumpUntil([&] { return site.Started() == 1; }));
      Testing(toolkit).WindowWidget(names::kMainWindow)->close();
    });
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
  });
  // The site answers only after this returns: a program that waited for the
  // read would never get here.
  EXPECT_EQ(toolkit->RunMessageLoop(), 0);
  EXPECT_EQ(cleanups, 1);
  site.Release();
  EXPECT_TRUE(PumpUntil([&] { return Testing(toolkit).RunningThreads() == 0; }));
  EXPECT_EQ(cleanups, 1);
}

}  // namespace
}  // namespace kestrune::test
