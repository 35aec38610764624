// SPDX-License-Identifier: MIT
#include "app/main_window.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/build_config.h"
#include "app/main_window_names.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "device/fixed_phones.h"
#include "qt_test_support.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

using test::PumpUntil;
// Every toolkit call below names the main window through this one constant.
constexpr const char* kMain = names::kMainWindow;

// Builds a time point from local wall-clock fields through mktime, which counts the year from 1900
// and the month from 0: 2026-12-10 03:26:10 becomes tm_year 126 and tm_mon 11. A tm_isdst of -1
// lets mktime work out daylight saving itself, so the hours given are taken as local clock time in
// either season.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The prompt comes first and 88 numbered models follow, 89 entries in all. The model list test
// counts them and expects index 0, the prompt, to be selected.
std::vector<Text> ModelItems() {
  std::vector<Text> items{Ansi("请选择手机版本")};
  for (int i = 1; i <= 88; ++i) items.push_back(Ansi("型号 ") + std::to_string(i));
  return items;
}

class MainWindowTest : public ::testing::Test {
 protected:
  // The steps run in this order: the toolkit, then the shared state and catalogue address go into
  // the context, then the window definition, then the main window's installation, and only then is
  // the window loaded. The clock lambda reads the fixture's now on each call, so a test may change
  // now after Open and the next tick sees the new time.
  void Open(const Text& catalogueBaseUrl = "http://127.0.0.1:9", WindowDef def = MainWindowDefinition(ModelItems())) {
    tk = QtToolkit::Create();
    ASSERT_TRUE(tk);
    ctx.toolkit = tk;
    ctx.state = CreateSharedState();
    ctx.endpoints.catalogueBaseUrl = catalogueBaseUrl;
    tk->DefineWindow(def);
    InstallMainWindow(ctx, [this] { return now; });
    tk->LoadWindow(kMain, false);
  }

  // There is nothing to undo when a test never called Open. After ExitProgram the pump waits until
  // the toolkit reports no running threads. Then objects queued for deletion are deleted and
  // pending events are flushed before the next test creates its own toolkit.
  void TearDown() override {
    if (!tk) return;
    tk->ExitProgram(0);
    EXPECT_TRUE(PumpUntil([&] { return Testing(tk).RunningThreads() == 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // These are shorthands on the main window. Int reads an integer property through the toolkit.
  // Panel reads a status bar panel's stored text through the testing hooks. Tick fires a timer's
  // Tick event at once, without waiting for its period.
  int Int(const char* control, Property p) { return tk->GetInt(kMain, control, p); }
  Text Panel(int panel) { return Testing(tk).StatusText(kMain, main_window::kStatusBar, panel); }
  void Tick(const char* timer) { Testing(tk).FireEvent(kMain, timer, Event::Tick); }

  std::shared_ptr<QtToolkit> tk;
  AppContext ctx;
  // This default clock gives the 35-byte notice caption, so the notice is 210 pixels wide unless a
  // test sets another time.
  std::chrono::system_clock::time_point now = LocalTime(2026, 12, 10, 3, 26, 10);
};

// ---- The window as designed ----

TEST_F(MainWindowTest, WindowHasItsCaptionFixedFrameIconAndPlace) {
  Open();
  QWidget* window = Testing(tk).WindowWidget(kMain);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Kestrune（与官方同步）"));
  // Outer 841 x 235 less the frame; the status bar at 0,186 836 x 20 fits.
  EXPECT_EQ(window->size(), QSize(836, 206));
  // Equal minimum and maximum sizes keep the window from being resized.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  // The icon comes right after the first frame.
  EXPECT_TRUE(PumpUntil([&] { return !window->windowIcon().isNull(); }));
  EXPECT_TRUE(window->windowIcon().availableSizes().contains(QSize(32, 32)));
  // The position is the frame's corner, so the centre is taken with the outer size of 841 x 235.
  // It must match the centre of the screen's available area within 2 pixels.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_NEAR(window->x() + 841 / 2.0, screen.center().x(), 2);
  EXPECT_NEAR(window->y() + 235 / 2.0, screen.center().y(), 2);
}

// Installed, the icon is every size the package put under hicolor in the
// first data folder that has one: the user's own folder before the system's.
TEST_F(MainWindowTest, InstalledIconIsEverySizeUnderHicolorInTheFirstDataFolderThatHasIt) {
  test::TempFolder user;
  test::TempFolder system;
  // Writes a red PNG of the given size, named with the application id, under
  // icons/hicolor/NxN/apps in a data folder.
  const auto put = [](const test::TempFolder& data, int size) {
    const std::string folder = data / ("icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/apps");
    std::filesystem::create_directories(folder);
    QImage picture(size, size, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(QString::fromStdString(folder + "/" + build::kAppId + ".png")));
  };
  // The user folder holds sizes 22 and 128 plus an empty scalable folder, and the system folder
  // holds only 64. The expected list has just 128 and 22: the system's 64 is passed over because
  // the user folder has icons, and the empty scalable folder adds no size.
  put(user, 22);
  put(user, 128);
  put(system, 64);
  std::filesystem::create_directories(user / "icons/hicolor/scalable/apps");
  // Both variables are set before Open, so the icon lookup made while the window loads reads them.
  test::ScopedEnv home("XDG_DATA_HOME", user.path());
  test::ScopedEnv dirs("XDG_DATA_DIRS", system.path());

  Open();
  QWidget* window = Testing(tk).WindowWidget(kMain);
  ASSERT_TRUE(PumpUntil([&] { return !window->windowIcon().isNull(); }));
  // QList comparison is ordered, so this also pins 128 before 22.
  EXPECT_EQ(window->windowIcon().availableSizes(), (QList<QSize>{QSize(128, 128), QSize(22, 22)}));
}

TEST_F(MainWindowTest, ControlsHaveTheirPlaceSizeContentAndCursor) {
  Open();
  struct Case {
    const char* name;
    const char* className;
    QRect geometry;
    const char* caption;  // nullptr: not a captioned control
    // True for controls that show the pointing hand cursor; all the others expect the arrow.
    bool hand;
  };
  // Every package button starts with the same prompt text that the model list shows.
  const char* prompt = "请选择手机版本";
  const Case cases[] = {
      {main_window::kModelList, "QComboBox", {8, 8, 824, 20}, nullptr, true},
      {main_window::kVersionLabels[0], "QLabel", {16, 40, 152, 24}, "", false},
      {main_window::kVersionLabels[1], "QLabel", {176, 40, 152, 24}, "", false},
      {main_window::kVersionLabels[2], "QLabel", {336, 40, 152, 24}, "", false},
      {main_window::kVersionLabels[3], "QLabel", {496, 40, 152, 24}, "", false},
      {main_window::kVersionLabels[4], "QLabel", {664, 40, 152, 24}, "", false},
      {main_window::PackageButton(2), "QPushButton", {16, 72, 152, 32}, prompt, true},
      {main_window::PackageButton(3), "QPushButton", {16, 112, 152, 32}, prompt, true},
      {main_window::PackageButton(4), "QPushButton", {176, 72, 152, 32}, prompt, true},
      {main_window::PackageButton(5), "QPushButton", {176, 112, 152, 32}, prompt, true},
      {main_window::PackageButton(6), "QPushButton", {336, 72, 152, 32}, prompt, true},
      {main_window::PackageButton(7), "QPushButton", {336, 112, 152, 32}, prompt, true},
      {main_window::PackageButton(8), "QPushButton", {496, 72, 152, 32}, prompt, true},
      {main_window::PackageButton(9), "QPushButton", {496, 112, 152, 32}, prompt, true},
      {main_window::PackageButton(10), "QPushButton", {656, 72, 160, 32}, prompt, true},
      {main_window::PackageButton(11), "QPushButton", {656, 112, 160, 32}, prompt, true},
      {main_window::kNotice, "QLabel", {0, 160, 48, 24}, "测试版本", false},
      {main_window::kVersionCaption, "QLabel", {656, 160, 120, 20}, "v15.10.26", false},
      {main_window::kStatusBar, "QFrame", {0, 186, 836, 20}, nullptr, false},
      {main_window::kTestButton1, "QPushButton", {392, 472, 160, 32}, "小米Note 双网通", false},
      {main_window::kTestButton100, "QPushButton", {568, 464, 160, 32}, "小米Note顶配版-开发版", false},
      {main_window::kCutButton, "QPushButton", {856, 40, 80, 32}, "", false},
      {main_window::kScratchEditBoxes[0], "QPlainTextEdit", {128, 480, 32, 32}, "", false},
      {main_window::kScratchEditBoxes[1], "QPlainTextEdit", {168, 480, 32, 32}, "", false},
      {main_window::kScratchEditBoxes[2], "QPlainTextEdit", {208, 480, 32, 32}, "", false},
      {main_window::kScratchEditBoxes[3], "QPlainTextEdit", {248, 480, 32, 32}, "", false},
      {main_window::kScratchEditBoxes[4], "QPlainTextEdit", {288, 480, 32, 32}, "", false},
      {main_window::kScratchEditBoxes[5], "QPlainTextEdit", {328, 480, 32, 32}, "", false},
      {main_window::kUpdateBrowser, "QWidget", {248, 352, 100, 100}, nullptr, false},
      {main_window::kPromoBrowser, "QWidget", {600, 288, 100, 100}, nullptr, false},
  };
  // The client area is the window's own rectangle, 836 x 206 from the origin.
  const QRect client = Testing(tk).WindowWidget(kMain)->rect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = Testing(tk).ControlWidget(kMain, c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), c.className);
    EXPECT_EQ(w->geometry(), c.geometry);
    if (c.caption != nullptr) {
      EXPECT_EQ(tk->GetText(kMain, c.name, Property::Caption), Ansi(c.caption));
    }
    EXPECT_EQ(w->cursor().shape(), c.hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Visible and Disabled read as the definition gives them, even for controls the window keeps
    // out of sight.
    EXPECT_EQ(Int(c.name, Property::Visible), 1);
    EXPECT_EQ(Int(c.name, Property::Disabled), 0);
    // Test buttons, scratch boxes and browsers lie outside the client area.
    const std::string_view name = c.name;
    // These are the controls placed outside the client area. The cut button starts at x 856,
    // beyond the width of 836, and the test buttons and scratch boxes lie below row 206. The
    // status bar ends exactly at 206 and still counts as inside.
    const bool offWindow = std::find(main_window::kScratchEditBoxes.begin(), main_window::kScratchEditBoxes.end(),
                                     name) != main_window::kScratchEditBoxes.end() ||
                           name == main_window::kUpdateBrowser || name == main_window::kPromoBrowser ||
                           name == main_window::kTestButton1 || name == main_window::kTestButton100 ||
                           name == main_window::kCutButton;
    EXPECT_EQ(client.contains(c.geometry), !offWindow);
  }
}

// ---- Keyboard and screen readers ----

// Tab from the model list, with two package buttons disabled: only what the
// user can see and use, in the order of the definition, and round again.
TEST_F(MainWindowTest, TabCyclesTheModelListAndTheEnabledPackageButtonsOnly) {
  Open();
  // Package buttons 5 and 8 are disabled, so the tab order below must skip them.
  tk->SetProperty(kMain, main_window::PackageButton(5), Property::Disabled, 1);
  tk->SetProperty(kMain, main_window::PackageButton(8), Property::Disabled, 1);
  QWidget* window = Testing(tk).WindowWidget(kMain);
  QApplication::setActiveWindow(window);
  Testing(tk).ControlWidget(kMain, main_window::kModelList)->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), Testing(tk).ControlWidget(kMain, main_window::kModelList));
  // From the model list the order runs 2, 3, 4, 6, 7, 9, 10 and 11, then back to the model list
  // and on to 2 again, which shows the chain closes. None of the controls outside the client area
  // appears in it.
  const std::vector<std::string> expected = {main_window::PackageButton(2),  main_window::PackageButton(3),
                                             main_window::PackageButton(4),  main_window::PackageButton(6),
                                             main_window::PackageButton(7),  main_window::PackageButton(9),
                                             main_window::PackageButton(10), main_window::PackageButton(11),
                                             main_window::kModelList,        main_window::PackageButton(2)};
  for (const std::string& name : expected) {
    // Each Tab goes to whichever widget has focus now, so every step starts where the previous one
    // ended.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), name);
  }
}

// The test buttons and scratch boxes sit outside the client area: a key that
// reached them loaded another phone's ROM list behind the user's back.
TEST_F(MainWindowTest, ControlsOutsideTheClientAreaAreNeitherReachableNorAnnounced) {
  Open();
  // These are the three buttons and six scratch boxes that the definition places outside the
  // client area.
  for (const char* name :
       {main_window::kTestButton1, main_window::kTestButton100, main_window::kCutButton,
        main_window::kScratchEditBoxes[0], main_window::kScratchEditBoxes[1], main_window::kScratchEditBoxes[2],
        main_window::kScratchEditBoxes[3], main_window::kScratchEditBoxes[4], main_window::kScratchEditBoxes[5]}) {
    SCOPED_TRACE(name);
    QWidget* w = Testing(tk).ControlWidget(kMain, name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(w->isVisible());
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a11y, nullptr);
    EXPECT_TRUE(a11y->state().invisible);
    // The widget is hidden on screen, yet its Visible property still reads 1.
    EXPECT_EQ(Int(name, Property::Visible), 1) << "the property reads as the definition gives it";
  }
  // The program's own click still runs the handler, as the update check does.
  int clicks = 0;
  // A handler on the hidden test button still runs when the program clicks it in code, once per
  // click.
  tk->SetHandler(kMain, main_window::kTestButton1, Event::Clicked, [&] { ++clicks; });
  qobject_cast<QPushButton*>(Testing(tk).ControlWidget(kMain, main_window::kTestButton1))->click();
  EXPECT_EQ(clicks, 1);
  // Moved into the window, a control is there for the user again; hidden by
  // the program, it stays hidden.
  tk->SetProperty(kMain, main_window::kCutButton, Property::Left, 700);
  tk->SetProperty(kMain, main_window::kCutButton, Property::Top, 150);
  EXPECT_TRUE(Testing(tk).ControlWidget(kMain, main_window::kCutButton)->isVisible());
  EXPECT_EQ(Testing(tk).ControlWidget(kMain, main_window::kCutButton)->focusPolicy(), Qt::StrongFocus);
  // Once the program sets Visible to 0, a later move inside the window does not show the button
  // again, and the property reads 0.
  tk->SetProperty(kMain, main_window::kCutButton, Property::Visible, 0);
  tk->SetProperty(kMain, main_window::kCutButton, Property::Left, 710);
  EXPECT_FALSE(Testing(tk).ControlWidget(kMain, main_window::kCutButton)->isVisible());
  EXPECT_EQ(Int(main_window::kCutButton, Property::Visible), 0);
}

TEST_F(MainWindowTest, ModelListIsRedOnGreenWithThePromptSelected) {
  Open();
  auto* combo = qobject_cast<QComboBox*>(Testing(tk).ControlWidget(kMain, main_window::kModelList));
  ASSERT_NE(combo, nullptr);
  // The list cannot be typed into. It holds the prompt plus the 88 models, and selection 0 is the
  // prompt.
  EXPECT_FALSE(combo->isEditable());
  EXPECT_EQ(combo->count(), 89);
  EXPECT_EQ(combo->currentText(), QString::fromUtf8("请选择手机版本"));
  EXPECT_EQ(Int(main_window::kModelList, Property::CurrentSelection), 0);
  // The text is pure red on a pure green button face.
  EXPECT_EQ(combo->palette().color(QPalette::ButtonText), QColor(255, 0, 0));
  EXPECT_EQ(combo->palette().color(QPalette::Button), QColor(0, 255, 0));
  auto* notice = qobject_cast<QLabel*>(Testing(tk).ControlWidget(kMain, main_window::kNotice));
  // The notice fills its own background with pure red, which the version label test later looks
  // for.
  EXPECT_TRUE(notice->autoFillBackground());
  EXPECT_EQ(notice->palette().color(QPalette::Window), QColor(255, 0, 0));
}

TEST_F(MainWindowTest, StatusBarHasItsTwoPanelsAndThePhones) {
  Open();
  const auto panels = Testing(tk).ControlWidget(kMain, main_window::kStatusBar)->findChildren<QLabel*>();
  // There are three labels: the two panels and the phone's panel.
  ASSERT_EQ(panels.size(), 3);
  // The panels lie side by side with no gap, at 0 to 70, 70 to 500 and 500 to 836, covering the
  // bar's full width.
  EXPECT_EQ(panels[0]->geometry(), QRect(0, 0, 70, 20));
  EXPECT_EQ(panels[1]->geometry(), QRect(70, 0, 430, 20));
  // The phone's panel ends with the bar.
  EXPECT_EQ(panels[2]->geometry(), QRect(500, 0, 336, 20));
  // Panel gives the stored text in the Ansi encoding, while the label shows the Unicode string on
  // screen. Both forms are checked for panel 1.
  EXPECT_EQ(Panel(0), Ansi("服务器状态"));
  EXPECT_EQ(Panel(1), Ansi("正在检测软件版本...."));
  EXPECT_EQ(Panel(main_window::kPhonePanel), "");
  EXPECT_EQ(panels[1]->text(), QString::fromUtf8("正在检测软件版本...."));
}

TEST_F(MainWindowTest, ConnectedPhoneIsNamedAndItsVersionMarkedOnScreenOnly) {
  // The fake phone list goes into the context before Open, so the context handed to
  // InstallMainWindow already has it.
  auto phones = std::make_shared<test::FixedPhones>();
  phones->Set({test::ReadyPhone("cancro", "MI 4LTE", "6.1.7")});
  ctx.phones = phones;
  Open();
  const char* label = main_window::kVersionLabels[1];
  // Label 1 holds the connected phone's version. Label 2 holds a version that begins with the same
  // digits.
  tk->SetProperty(kMain, label, Property::Caption, Ansi("6.1.7开发版"));
  tk->SetProperty(kMain, main_window::kVersionLabels[2], Property::Caption, Ansi("6.1.70开发版"));
  // One tick of the phone timer reads the phone list and marks the matching label.
  Tick(main_window::kPhoneTimer);

  auto* shown = qobject_cast<QLabel*>(Testing(tk).ControlWidget(kMain, label));
  // The marker is added to the text on screen only; the Caption property keeps what the program
  // set.
  EXPECT_EQ(shown->text(), QString::fromUtf8("6.1.7开发版（当前）"));
  EXPECT_EQ(tk->GetText(kMain, label, Property::Caption), Ansi("6.1.7开发版"));
  // 6.1.70 is not 6.1.7: the version must match in full, not just as a prefix.
  EXPECT_EQ(qobject_cast<QLabel*>(Testing(tk).ControlWidget(kMain, main_window::kVersionLabels[2]))->text(),
            QString::fromUtf8("6.1.70开发版"));
  const auto panels = Testing(tk).ControlWidget(kMain, main_window::kStatusBar)->findChildren<QLabel*>();
  // The phone panel shows the model's name, its code name in parentheses, then its version.
  EXPECT_EQ(panels[2]->text(), QString::fromUtf8("已连接手机：MI 4LTE（cancro）6.1.7"));

  // Another model's list: the marker goes with the old caption.
  tk->SetProperty(kMain, label, Property::Caption, Ansi("6.1.14开发版"));
  EXPECT_EQ(shown->text(), QString::fromUtf8("6.1.14开发版"));
  // The phone unplugged: the panel empties.
  phones->Set({});
  tk->SetProperty(kMain, label, Property::Caption, Ansi("6.1.7开发版"));
  Tick(main_window::kPhoneTimer);
  EXPECT_EQ(shown->text(), QString::fromUtf8("6.1.7开发版"));
  EXPECT_EQ(panels[2]->text(), QString());
}

TEST_F(MainWindowTest, CreatedHandlerTakesTheVersionFromTheControlAndArmsTheChecks) {
  Open();
  // LocalVersion is read from the version label's caption when the window is created.
  EXPECT_EQ(ctx.state->LocalVersion, "v15.10.26");
  // The start timer (3000 ms) and the notice timer (20 ms) are armed, while both server timers
  // start stopped.
  EXPECT_EQ(Int(main_window::kStartTimer, Property::TimerPeriod), 3000);
  EXPECT_EQ(Int(main_window::kNoticeTimer, Property::TimerPeriod), 20);
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 0);
  EXPECT_EQ(Int(main_window::kServerTextTimer, Property::TimerPeriod), 0);
}

TEST_F(MainWindowTest, VersionComesFromTheLabelNotFromAConstant) {
  WindowDef def = MainWindowDefinition(ModelItems());
  // Changing the label's caption in the definition before Open changes the version the shared
  // state holds.
  for (ControlDef& c : def.controls)
    if (c.name == main_window::kVersionCaption) c.caption = "v9.9.9";
  Open("http://127.0.0.1:9", def);
  EXPECT_EQ(ctx.state->LocalVersion, "v9.9.9");
}

TEST_F(MainWindowTest, FirstTimerTicksOnceThreeSecondsAfterCreation) {
  // The time is taken before Open, so the measured delay includes the window's creation.
  const auto created = std::chrono::steady_clock::now();
  Open();
  int ticks = 0;
  std::chrono::steady_clock::duration after{};
  // As the background checks do: stop the timer, then start the work.
  tk->SetHandler(kMain, main_window::kStartTimer, Event::Tick, [&] {
    tk->SetProperty(kMain, main_window::kStartTimer, Property::TimerPeriod, 0);
    after = std::chrono::steady_clock::now() - created;
    ++ticks;
  });
  ASSERT_TRUE(PumpUntil([&] { return ticks == 1; }, 15000));
  // The lower bound of 2900 ms leaves 100 ms of slack for the three-second period.
  EXPECT_GE(after, std::chrono::milliseconds(2900));
  EXPECT_EQ(Int(main_window::kStartTimer, Property::TimerPeriod), 0);
}

// ---- The scrolling notice ----

struct NoticeCase {
  // name labels the case in test output, and the time fields set the clock. bytes is the caption's
  // expected length in the Ansi encoding, where each Chinese character takes two bytes.
  const char* name;
  int hour, minute, second;
  const char* caption;
  std::size_t bytes;
};

// Prints only the case name, so test output shows the name instead of the raw fields.
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class NoticeTextTest : public MainWindowTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeTextTest, CaptionAndWidthFollowTheTime) {
  const NoticeCase& c = GetParam();
  // The clock is set before Open, so the very first tick sees this time.
  now = LocalTime(2026, 12, 10, c.hour, c.minute, c.second);
  Open();
  tk->SetProperty(kMain, main_window::kNoticeTimer, Property::TimerPeriod, 0);  // ticks by hand only
  Tick(main_window::kNoticeTimer);
  const Text caption = tk->GetText(kMain, main_window::kNotice, Property::Caption);
  EXPECT_EQ(caption, Ansi(c.caption));
  EXPECT_EQ(caption.size(), c.bytes);
  // The width is 6 pixels per byte: 35 bytes give 210.
  EXPECT_EQ(Int(main_window::kNotice, Property::Width), static_cast<int>(c.bytes) * 6);
  EXPECT_EQ(Int(main_window::kNotice, Property::Left), -1);  // from the designed place, 0
  // The label on screen shows the same caption decoded to Unicode.
  EXPECT_EQ(qobject_cast<QLabel*>(Testing(tk).ControlWidget(kMain, main_window::kNotice))->text(),
            QString::fromUtf8(c.caption));
}

// Trailing zero parts are left out. At 4:05:00 the seconds go, at 4:00:00 the minutes and seconds
// go, and at midnight the whole time goes. At 13:00:07 the zero minutes stay because seconds
// follow. At midnight the count is 10 bytes for the prefix, 4 for 2026, and 2 each for 12, 10 and
// the three date characters, 24 in all. Adding 3时26分10秒 (11 bytes) gives 35.
INSTANTIATE_TEST_SUITE_P(
    Times, NoticeTextTest,
    ::testing::Values(NoticeCase{"HourMinuteSecond", 3, 26, 10, "测试软件！2026年12月10日3时26分10秒", 35},
                      NoticeCase{"FullMinute", 4, 5, 0, "测试软件！2026年12月10日4时5分", 30},
                      NoticeCase{"FullHour", 4, 0, 0, "测试软件！2026年12月10日4时", 27},
                      NoticeCase{"Midnight", 0, 0, 0, "测试软件！2026年12月10日", 24},
                      NoticeCase{"TwoDigitHour", 13, 0, 7, "测试软件！2026年12月10日13时0分7秒", 34}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, NoticeWrapsWhenItsRightEdgeReachesOrPassesZero) {
  Open();
  // The timer is stopped so only the Tick calls below move the notice.
  tk->SetProperty(kMain, main_window::kNoticeTimer, Property::TimerPeriod, 0);
  // Each caption's width is its byte count times 6.
  const auto width210 = LocalTime(2026, 12, 10, 3, 26, 10);   // 35 bytes
  const auto width216 = LocalTime(2026, 12, 10, 13, 26, 10);  // 36 bytes
  const auto width180 = LocalTime(2026, 12, 10, 4, 5, 0);     // 30 bytes
  struct Step {
    std::chrono::system_clock::time_point time;
    int leftBefore;  // 1 = leave as it is
    int leftAfter;
  };
  // Each tick looks at left plus width. At 0 or below, the notice restarts at 750 and moves one
  // pixel, giving 749. Above 0, it just moves one pixel left.
  const Step steps[] = {
      {width210, -210, 749},  // -210 + 210 = 0: back to 750, then one pixel
      {width210, 1, 748},
      {width210, -209, -210},  // 1: runs on
      {width216, 1, -211},     // the width grew: -210 + 216 = 6, runs on
      {width180, 1, 749},      // shrank past 0: -211 + 180 = -31 would never
                               // come back to 0, so it wraps as well
      {width210, -214, 749},   // -4: wraps
  };
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(index++);
    now = s.time;
    // Steps whose leftBefore is 1 keep the position the previous tick left.
    if (s.leftBefore != 1) tk->SetProperty(kMain, main_window::kNotice, Property::Left, s.leftBefore);
    Tick(main_window::kNoticeTimer);
    EXPECT_EQ(Int(main_window::kNotice, Property::Left), s.leftAfter);
  }
}

TEST_F(MainWindowTest, NoticeMovesAPixelPerTickOfItsTimer) {
  Open();
  // Here the notice timer runs for real, armed at 20 ms by the installation.
  const int start = Int(main_window::kNotice, Property::Left);
  // Moving five pixels left of the start shows the timer keeps stepping the notice.
  ASSERT_TRUE(PumpUntil([&] { return Int(main_window::kNotice, Property::Left) <= start - 5; }));
  // The default clock gives the 35-byte caption at 6 pixels per byte.
  EXPECT_EQ(Int(main_window::kNotice, Property::Width), 210);
}

// The notice scrolls past the version label: the label's text stays
// readable, with no red of the notice behind it.
TEST_F(MainWindowTest, NoticePassesUnderTheVersionLabel) {
  Open();
  // The timer is stopped so the notice stays where it is placed.
  tk->SetProperty(kMain, main_window::kNoticeTimer, Property::TimerPeriod, 0);
  QWidget* window = Testing(tk).WindowWidget(kMain);
  const QRect label = Testing(tk).ControlWidget(kMain, main_window::kVersionCaption)->geometry();
  // Placed ten pixels left of the label, the notice overlaps it, and the assertion checks this
  // before the picture is taken.
  tk->SetProperty(kMain, main_window::kNotice, Property::Left, label.left() - 10);
  ASSERT_TRUE(Testing(tk).ControlWidget(kMain, main_window::kNotice)->geometry().intersects(label));
  // Only the label's rectangle of the window is grabbed, so any pure red pixel in it would come
  // from the notice.
  const QImage drawn = window->grab(label).toImage();
  int red = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x)
      if (drawn.pixelColor(x, y) == QColor(255, 0, 0)) ++red;
  EXPECT_EQ(red, 0);
}

TEST_F(MainWindowTest, ModelListShowsAFocusMarkWhenItHasTheKeyboard) {
  Open();
  QWidget* window = Testing(tk).WindowWidget(kMain);
  window->activateWindow();
  // The wait makes sure the window is active before focus is moved.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QWidget* combo = Testing(tk).ControlWidget(kMain, main_window::kModelList);
  // Focus starts on package button 2, so the first picture shows the list without focus.
  Testing(tk).ControlWidget(kMain, main_window::PackageButton(2))->setFocus();
  const QImage without = combo->grab().toImage();
  // Backtab from button 2 goes back to the model list, the control before it in the chain.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  ASSERT_TRUE(combo->hasFocus());
  // Any difference in how the list is drawn counts as the focus mark.
  EXPECT_NE(combo->grab().toImage(), without);
}

// ---- Status texts: the catalogue site check ----

class ServerStatusTest : public MainWindowTest {
 protected:
  void SetUp() override {
    // The root answers 404: the check needs only a reply, whatever its status.
    server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;  // any answer counts
      res.set_content("not here", "text/html");
    });
    // Requests to this route are held until release is set, so a test can keep the check waiting
    // as long as it needs.
    server.server().Get("/slow/", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate also covers a release set before the wait began, and spurious wake-ups.
      released.wait(lock, [&] { return release; });
      res.set_content("late", "text/html");
    });
    server.Start();
  }
  // The held request is released before the base TearDown waits for the toolkit's threads, so a
  // check still waiting on /slow/ can end.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
    MainWindowTest::TearDown();
  }

  test::LoopbackServer server;
  // The mutex guards release, and released wakes the held handler once release is set.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
};

TEST_F(ServerStatusTest, ShowsConnectedOnlyAfterTheSiteAnswered) {
  Open(server.Url());
  // As the update check does it, from its worker.
  ASSERT_TRUE(
      test::OnWorker([&] { tk->SetProperty(kMain, main_window::kServerCheckTimer, Property::TimerPeriod, 1500); }));
  // The check timer's tick shows the checking text, stops itself and arms the text timer at 1500.
  ASSERT_TRUE(PumpUntil([&] { return Panel(1) == Ansi("正在检测服务器状态！"); }));
  EXPECT_EQ(Int(main_window::kServerCheckTimer, Property::TimerPeriod), 0);
  EXPECT_EQ(Int(main_window::kServerTextTimer, Property::TimerPeriod), 1500);
  // Once the answer is in and the text timer has ticked, the connected text shows and the text
  // timer is stopped. Panel 0 keeps its caption.
  ASSERT_TRUE(PumpUntil([&] { return Panel(1) == Ansi("已连接到小米服务器！"); }));
  EXPECT_EQ(Int(main_window::kServerTextTimer, Property::TimerPeriod), 0);
  EXPECT_EQ(Panel(0), Ansi("服务器状态"));
  // The check makes exactly one request: a GET to the site's root.
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].path, "/");
}

TEST_F(ServerStatusTest, UnreachableSiteIsNotReportedAsConnected) {
  // Nothing listens on this port, so the request fails.
  Open("http://127.0.0.1:" + std::to_string(test::ClosedPort()));
  // Tick runs the check at once instead of arming the timer, and the checking text shows right
  // away.
  Tick(main_window::kServerCheckTimer);
  EXPECT_EQ(Panel(1), Ansi("正在检测服务器状态！"));
  ASSERT_TRUE(PumpUntil([&] { return Int(main_window::kServerTextTimer, Property::TimerPeriod) == 0; }));
  // The failure text appears only after the text timer has stopped.
  ASSERT_TRUE(PumpUntil([&] { return Panel(1) != Ansi("正在检测服务器状态！"); }));
  EXPECT_EQ(Panel(1), Ansi("无法连接到小米服务器！"));
}

TEST_F(ServerStatusTest, SlowCheckShowsItsResultWhenItEnds) {
  // The catalogue address points at the route that holds its answer.
  Open(server.Url("/slow"));
  Tick(main_window::kServerCheckTimer);
  // 时钟4 has ticked and the site has not answered yet: nothing is claimed.
  ASSERT_TRUE(PumpUntil([&] { return Int(main_window::kServerTextTimer, Property::TimerPeriod) == 0; }));
  // The text timer has stopped but no answer has come, so the panel still says it is checking
  // rather than showing a result.
  EXPECT_EQ(Panel(1), Ansi("正在检测服务器状态！"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_TRUE(PumpUntil([&] { return Panel(1) == Ansi("已连接到小米服务器！"); }));
}

TEST(NoticeDateTimeTest, NumbersHaveNoLeadingZeros) {
  // Month, day, hour, minute and second are written without leading zeros. A zero minute between a
  // nonzero hour and second is still written as 0.
  EXPECT_EQ(NoticeDateTime(LocalTime(2027, 1, 2, 3, 4, 5)), Ansi("2027年1月2日3时4分5秒"));
  EXPECT_EQ(NoticeDateTime(LocalTime(2027, 1, 2, 23, 0, 1)), Ansi("2027年1月2日23时0分1秒"));
}

}  // namespace
}  // namespace kestrune
