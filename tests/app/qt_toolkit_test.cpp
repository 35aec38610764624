// SPDX-License-Identifier: MIT
// The Qt toolkit: building windows, properties, modal windows and message boxes.
#include "app/qt/qt_toolkit_testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <QAccessible>
#include <QKeySequence>

#include "app/qt/qt_text.h"
#include "qt_toolkit_test_support.h"

namespace kestrune {
namespace {

using namespace qt_toolkit_test_support;

// 200 000 characters in lines of a hundred: as one unbroken line, wrapping it
// in a box 60 pixels wide keeps Qt's line breaking busy for half a minute,
// which says nothing about the toolkit.
Text LongText() {
  // 2000 lines of 98 characters plus CRLF make 100 bytes per line, or 200 000 in all.
  Text text;
  for (int i = 0; i < 2000; ++i) text += std::string(98, 'x') + "\r\n";
  return text;
}

// ---- Building windows ----

TEST_F(QtToolkitTest, BuildsEveryControlKindAtItsPlaceWithItsContent) {
  tk->LoadWindow(kWindow, false);
  QWidget* window = Testing(tk).WindowWidget(kWindow);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("测试窗口"));
  // The outer size holds the frame; the client area gets the rest.
  EXPECT_EQ(window->size(), QSize(300, 200));
  EXPECT_EQ(tk->GetInt(kWindow, "", Property::Width), 305);
  EXPECT_EQ(tk->GetInt(kWindow, "", Property::Height), 229);

  struct Case {
    const char* name;
    const char* className;
    QRect geometry;
  };
  // The browser and kOutside controls sit beyond the 300 by 200 window; both are still built with
  // their designed geometry.
  const Case cases[] = {
      {kLabel, "QLabel", {10, 10, 100, 20}},        {kTransparentLabel, "QLabel", {120, 10, 100, 20}},
      {kButton, "QPushButton", {10, 40, 80, 24}},   {kEditBox, "QPlainTextEdit", {10, 70, 60, 40}},
      {kComboBox, "QComboBox", {100, 40, 150, 20}}, {kStatusBar, "QFrame", {0, 180, 300, 20}},
      {kBrowser, "QWidget", {500, 500, 100, 100}},  {kOutside, "QPushButton", {400, 400, 80, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* w = Testing(tk).ControlWidget(kWindow, c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), c.className);
    EXPECT_EQ(w->geometry(), c.geometry);
    // Each control's designed geometry must read back through the position and size properties,
    // not only through the widget.
    EXPECT_EQ(tk->GetInt(kWindow, c.name, Property::Left), c.geometry.x());
    EXPECT_EQ(tk->GetInt(kWindow, c.name, Property::Top), c.geometry.y());
    EXPECT_EQ(tk->GetInt(kWindow, c.name, Property::Width), c.geometry.width());
    EXPECT_EQ(tk->GetInt(kWindow, c.name, Property::Height), c.geometry.height());
    EXPECT_EQ(tk->GetInt(kWindow, c.name, Property::Visible), 1);
    EXPECT_EQ(tk->GetInt(kWindow, c.name, Property::Disabled), 0);
  }
  EXPECT_EQ(tk->GetText(kWindow, kLabel, Property::Caption), Ansi("标签文字"));
  EXPECT_EQ(Widget<QLabel>(kLabel)->text(), QString::fromUtf8("标签文字"));
  EXPECT_EQ(Widget<QPushButton>(kButton)->text(), QString::fromUtf8("按钮文字"));
  EXPECT_EQ(Widget<QComboBox>(kComboBox)->count(), 3);
  // A combo box starts with its first item selected.
  EXPECT_EQ(tk->GetInt(kWindow, kComboBox, Property::CurrentSelection), 0);
  EXPECT_EQ(Testing(tk).StatusText(kWindow, kStatusBar, 0), Ansi("一"));
  EXPECT_EQ(Testing(tk).StatusText(kWindow, kStatusBar, 1), Ansi("二"));
  // The browser control shows nothing, whatever its Visible says.
  EXPECT_FALSE(Testing(tk).ControlWidget(kWindow, kBrowser)->isVisible());
  // Placed outside the client area: there, but clipped away.
  EXPECT_FALSE(window->rect().intersects(Testing(tk).ControlWidget(kWindow, kOutside)->geometry()));
}

TEST_F(QtToolkitTest, LabelsShowMarkupAsPlainText) {
  tk->LoadWindow(kWindow, false);
  const Text markup = "<em>1.2G</em>";
  tk->SetProperty(kWindow, kLabel, Property::Caption, markup);
  // Markup written to a label is shown as plain text, while the property still returns the markup
  // unchanged.
  EXPECT_EQ(Widget<QLabel>(kLabel)->textFormat(), Qt::PlainText);
  EXPECT_EQ(tk->GetText(kWindow, kLabel, Property::Caption), markup);
}

// A caption written at run time may come from a page: it is seen and heard
// as the page means it, never as markup or a mnemonic, while the property
// keeps exactly what was written.
TEST_F(QtToolkitTest, PageCaptionsAreDrawnAndToldDecodedWithoutMnemonics) {
  tk->LoadWindow(kWindow, false);
  struct Case {
    const char* page;  // UTF-8, as written
    const char* shown;
  };
  // The cases show the decoding rules. Tags are removed. Named entities are decoded; leading and
  // trailing blanks, including &nbsp;, are trimmed. Decimal and hex references decode in either
  // case of x, and 8364 and 0x20AC give the same €. A reference to 0, to a surrogate or to a value
  // above 0x10FFFF becomes U+FFFD. Unknown or malformed entities and an unclosed < stay as text.
  const Case cases[] = {
      {"线刷包大小：1.2G&nbsp;&nbsp;", "线刷包大小：1.2G"},
      {"<b>6.1.6</b>开发版", "6.1.6开发版"},
      {"R&amp;D &lt;b&gt; &quot;x&quot;", "R&D <b> \"x\""},
      {"&#8364;&#x20AC;&#X20ac;", "€€€"},
      {"&#0;&#xD800;&#x110000;", "\uFFFD\uFFFD\uFFFD"},
      {"Save &File 1 < 2 &unknown; &#; &#x; &# 65; a&b", "Save &File 1 < 2 &unknown; &#; &#x; &# 65; a&b"},
      {"<br/>  卡刷包 <i>620MB</i>\t", "卡刷包 620MB"},
      {"<unclosed", "<unclosed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const Text written = Ansi(c.page);
    const QString shown = QString::fromUtf8(c.shown);
    // Both kinds of label and the button must agree on both the property and the accessible name.
    for (const char* control : {kLabel, kTransparentLabel, kButton}) {
      SCOPED_TRACE(control);
      tk->SetProperty(kWindow, control, Property::Caption, written);
      EXPECT_EQ(tk->GetText(kWindow, control, Property::Caption), written);
      QWidget* widget = Testing(tk).ControlWidget(kWindow, control);
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      ASSERT_NE(accessible, nullptr);
      EXPECT_EQ(accessible->text(QAccessible::Name), shown);
    }
    EXPECT_EQ(Widget<QLabel>(kLabel)->text(), shown);
    const QString drawn = Widget<QPushButton>(kButton)->text();
    // The button doubles each & so that Qt draws it literally; undoing the doubling must give the
    // decoded caption, and no mnemonic may remain.
    EXPECT_EQ(QString(drawn).replace(QStringLiteral("&&"), QStringLiteral("&")), shown);
    EXPECT_TRUE(QKeySequence::mnemonic(drawn).isEmpty());
  }
}

// The main window marks the connected phone's version, and takes the marker
// off again, on every new caption: with or without it, a page caption stays
// drawn as the page means it, and the window's own captions as designed.
TEST_F(QtToolkitTest, MarkedCaptionsAreDrawnAsWithoutTheMarker) {
  tk->LoadWindow(kWindow, false);
  struct Case {
    const char* control;
    const char* page;  // UTF-8; nullptr: the definition's caption stays
    const char* shown;
  };
  // The first case keeps the caption from the definition. The second loses its tags, shows its
  // inner &nbsp; as a blank and drops the trailing one.
  const Case cases[] = {
      {kTransparentLabel, nullptr, "透明文字"},
      {kLabel, "<b>6.1.7</b>&nbsp;开发版&nbsp;", "6.1.7 开发版"},
      {kTransparentLabel, "R&amp;D &lt;b&gt;", "R&D <b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    if (c.page != nullptr) tk->SetProperty(kWindow, c.control, Property::Caption, Ansi(c.page));
    auto* label = qobject_cast<QLabel*>(Testing(tk).ControlWidget(kWindow, c.control));
    ASSERT_NE(label, nullptr);
    // The marker is appended to the label's text, and an empty marker removes it again; the
    // caption underneath must stay decoded in both states.
    tk->SetCaptionMarker(kWindow, c.control, Ansi("（当前）"));
    EXPECT_EQ(label->text().toStdString(), std::string(c.shown) + "（当前）");
    tk->SetCaptionMarker(kWindow, c.control, Text());
    EXPECT_EQ(label->text().toStdString(), c.shown);
  }
}

// A page field of megabytes on a label or button: Qt laid the whole of it out
// on each paint, which held the window for seconds per megabyte. The widget
// draws and tells its beginning, never half a surrogate pair, marker or not;
// the property keeps every byte.
// Two texts of up to a megabyte, told apart by their lengths and beginnings.
testing::AssertionResult SameText(const QString& drawn, const QString& shown) {
  // On failure, only the lengths and the first 20 units are reported, so a megabyte of text does
  // not flood the log.
  if (drawn == shown) return testing::AssertionSuccess();
  return testing::AssertionFailure() << drawn.size() << " units \"" << drawn.left(20).toStdString() << "\"..., not "
                                     << shown.size() << " units \"" << shown.left(20).toStdString() << "\"...";
}

TEST_F(QtToolkitTest, HugePageCaptionsAreDrawnOnlyAsFarAsTheyCanBeSeen) {
  tk->LoadWindow(kWindow, false);
  using qt_detail::kLongestDrawnCaption;
  // The filler is one unit short of the limit. The emoji that follows needs two UTF-16 units and
  // would cross the limit, so the drawn text stops before it and is just the filler.
  const std::string filler(kLongestDrawnCaption - 1, 'x');
  struct Case {
    const char* name;
    Text page;
    QString shown;
  };
  const Case cases[] = {
      {"one long word", std::string(1 << 20, 'v'), QString(kLongestDrawnCaption, u'v')},
      {"pair across the end", filler + "&#x1F600;" + std::string(1 << 20, 'v'), QString::fromStdString(filler)},
      {"tags and blanks first", "  <b>" + std::string(1 << 20, 'v') + "</b>", QString(kLongestDrawnCaption, u'v')},
  };
  const QString marker = QString::fromUtf8("（当前）");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* control : {kLabel, kTransparentLabel, kButton}) {
      SCOPED_TRACE(control);
      tk->SetProperty(kWindow, control, Property::Caption, c.page);
      // EXPECT_TRUE is used rather than EXPECT_EQ so a failure does not print a megabyte of text.
      EXPECT_TRUE(tk->GetText(kWindow, control, Property::Caption) == c.page);
      QWidget* widget = Testing(tk).ControlWidget(kWindow, control);
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      ASSERT_NE(accessible, nullptr);
      EXPECT_TRUE(SameText(accessible->text(QAccessible::Name), c.shown));
      // Buttons take no marker here, so the marker checks below run for labels only.
      if (auto* button = qobject_cast<QPushButton*>(widget)) {
        EXPECT_TRUE(SameText(button->text(), c.shown));
        continue;
      }
      auto* label = qobject_cast<QLabel*>(widget);
      ASSERT_NE(label, nullptr);
      EXPECT_TRUE(SameText(label->text(), c.shown));
      tk->SetCaptionMarker(kWindow, control, Ansi("（当前）"));
      EXPECT_TRUE(SameText(label->text(), c.shown + marker));
      tk->SetCaptionMarker(kWindow, control, Text());
      EXPECT_TRUE(SameText(label->text(), c.shown));
    }
  }
}

// A page may hold a caption of a million unclosed tags or lone "&": each is
// kept as text, and the caption is read in one pass, not once for each.
TEST(PageCaptionTest, UnclosedTagsAndLoneAmpersandsOfAHugeCaptionStayText) {
  // Each unit is repeated a million times and ends with "&amp;". Only that last entity may decode:
  // for "&amp" the result ends in "&amp&". None of the repeated fragments may be consumed as
  // markup.
  for (const std::string unit : {"<a", "&", "&#1", "&amp", "<a&"}) {
    SCOPED_TRACE(unit);
    std::string page;
    for (int i = 0; i < 1'000'000; ++i) page += unit;
    EXPECT_EQ(qt_detail::PageCaption(page + "&amp;"), QString::fromStdString(page + "&"));
  }
}

// The update file a browser control offers goes to the folder the download
// list uses, named in the question as such: Qt's own reading of the
// desktop's setting skips the user's XDG_DOWNLOAD_DIR.
TEST(QtToolkitDownloadFolderTest, IsTheDownloadListsFolder) {
  // The process id keeps concurrent runs apart. The variable is removed right after Create, so the
  // folder that is checked must have been read during Create.
  const std::string folder = "/tmp/kestrune-chosen-downloads-" + std::to_string(::getpid());
  ::setenv("XDG_DOWNLOAD_DIR", folder.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  std::shared_ptr<QtToolkit> tk = QtToolkit::Create();
  ::unsetenv("XDG_DOWNLOAD_DIR");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(tk);
  EXPECT_EQ(Testing(tk).DownloadFolder(), folder);
  tk->ExitProgram(0);
}

TEST_F(QtToolkitTest, DesignedCaptionsKeepTheirMnemonics) {
  WindowDef w = DialogWindow();
  w.controls.front().caption = Ansi("关闭(&C)");
  tk->DefineWindow(w);
  tk->LoadWindow(kDialog, false);
  auto* button = qobject_cast<QPushButton*>(Testing(tk).ControlWidget(kDialog, kCloseButton));
  ASSERT_NE(button, nullptr);
  // A caption from the window definition keeps its & as the Alt+C mnemonic.
  EXPECT_EQ(QKeySequence::mnemonic(button->text()), QKeySequence(Qt::ALT | Qt::Key_C));
  // The same text from a page is only text.
  tk->SetProperty(kDialog, kCloseButton, Property::Caption, Ansi("关闭(&C)"));
  EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
}

TEST_F(QtToolkitTest, UnknownWindowsAndControlsGiveEmptyValues) {
  tk->LoadWindow(kWindow, false);
  // Unknown windows or controls read as empty text, or 0 for numbers, and the writes below change
  // nothing.
  EXPECT_EQ(tk->GetProperty("NoSuchWindow", kLabel, Property::Caption), Value(Text()));
  EXPECT_EQ(tk->GetProperty(kWindow, "无此控件", Property::Caption), Value(Text()));
  EXPECT_EQ(tk->GetProperty(kWindow, "无此控件", Property::Left), Value(0));
  tk->SetProperty(kWindow, "无此控件", Property::Caption, Text("x"));  // does nothing
  tk->SetStatusText("NoSuchWindow", kStatusBar, 0, "x");
}

// ---- Properties ----

TEST_F(QtToolkitTest, PlacesAndSizesAreClamped) {
  tk->LoadWindow(kWindow, false);
  struct Case {
    Property property;
    int written, read;
  };
  // Left and Top are clamped to -32627 through 32627, and Width and Height to 0 through 32627. For
  // example, 40000 reads back as 32627, -5 as 0, and -210 is unchanged.
  const Case cases[] = {
      {Property::Left, 40000, 32627},  {Property::Left, -40000, -32627}, {Property::Left, -210, -210},
      {Property::Top, 32628, 32627},   {Property::Top, -32628, -32627},  {Property::Width, -5, 0},
      {Property::Width, 40000, 32627}, {Property::Height, -1, 0},        {Property::Height, 32627, 32627},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.property) << " <- " << c.written);
    tk->SetProperty(kWindow, kLabel, c.property, c.written);
    EXPECT_EQ(tk->GetInt(kWindow, kLabel, c.property), c.read);
  }
  // A number written as text counts as that number.
  tk->SetProperty(kWindow, kLabel, Property::Left, Text("12"));
  EXPECT_EQ(tk->GetInt(kWindow, kLabel, Property::Left), 12);
}

TEST_F(QtToolkitTest, VisibleAndDisabledAreTheControlsOwn) {
  tk->LoadWindow(kWindow, false);
  tk->SetProperty(kWindow, kButton, Property::Visible, 0);
  EXPECT_EQ(tk->GetInt(kWindow, kButton, Property::Visible), 0);
  // isHidden reports the widget's own flag, whatever its parent's state.
  EXPECT_TRUE(Widget<QPushButton>(kButton)->isHidden());
  tk->SetProperty(kWindow, kButton, Property::Visible, 1);
  tk->SetProperty(kWindow, kButton, Property::Disabled, 1);
  EXPECT_EQ(tk->GetInt(kWindow, kButton, Property::Disabled), 1);
  EXPECT_FALSE(Widget<QPushButton>(kButton)->isEnabled());
  tk->SetProperty(kWindow, kButton, Property::Disabled, 0);
  EXPECT_EQ(tk->GetInt(kWindow, kButton, Property::Disabled), 0);
}

TEST_F(QtToolkitTest, EditBoxGivesBackExactlyWhatWasWritten) {
  tk->LoadWindow(kWindow, false);
  // The texts cover CRLF, a bare LF and a lone CR, a stray byte 0x81 with no valid follower, and
  // 200 000 bytes. Each must come back byte for byte.
  const Text texts[] = {
      "line one\r\nline two\r\n",
      "a bare\nline feed and a lone\rreturn",
      Ansi("<em>线刷包大小：1.2G卡刷包大小：1G</em>"),
      "\x81\x20 broken pair, lone lead at the end \x81",
      LongText(),  // no length limit
  };
  for (const Text& text : texts) {
    tk->SetProperty(kWindow, kEditBox, Property::Text, text);
    EXPECT_EQ(tk->GetText(kWindow, kEditBox, Property::Text), text);
  }
  tk->SetProperty(kWindow, kEditBox, Property::Text, Text("a\r\nb"));
  // The widget itself shows CRLF as a single line feed; only the property gives back the original.
  EXPECT_EQ(Widget<QPlainTextEdit>(kEditBox)->toPlainText(), QString("a\nb"));
}

TEST_F(QtToolkitTest, EditBoxGivesBackWhatTheUserTyped) {
  tk->LoadWindow(kWindow, false);
  tk->SetProperty(kWindow, kEditBox, Property::Text, Text("old"));
  auto* edit = Widget<QPlainTextEdit>(kEditBox);
  edit->clear();
  QTest::keyClicks(edit, "ab");
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClicks(edit, "c");
  // Return typed by the user reads back as CRLF.
  EXPECT_EQ(tk->GetText(kWindow, kEditBox, Property::Text), "ab\r\nc");
}

TEST_F(QtToolkitTest, TimerPeriodStopsRestartsAndIgnoresTheCurrentValue) {
  tk->LoadWindow(kWindow, false);
  QTimer* timer = Timer(kWindow, kTimer);
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->isActive());

  tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 1000);
  ASSERT_TRUE(timer->isActive());
  // A remaining time below 800 means at least 200 ms have run. A restart would put it back near
  // 1000, so staying under 850 shows the same value did not restart the timer.
  ASSERT_TRUE(PumpUntil([&] { return timer->remainingTime() < 800; }));
  // The same value again leaves the running rhythm alone...
  tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 1000);
  EXPECT_LT(timer->remainingTime(), 850);
  // ...another positive value starts it afresh.
  tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 5000);
  // A different positive period restarts the timer, so nearly all 5000 ms remain.
  EXPECT_GT(timer->remainingTime(), 4000);
  EXPECT_EQ(tk->GetInt(kWindow, kTimer, Property::TimerPeriod), 5000);

  for (int stop : {0, -5}) {
    tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 1000);
    // Zero or a negative period stops the timer, and the period reads back as 0.
    tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, stop);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(tk->GetInt(kWindow, kTimer, Property::TimerPeriod), 0);
  }
}

TEST_F(QtToolkitTest, TimerTicksRunTheirHandlerOnTheWindowThread) {
  std::atomic<int> ticks{0};
  bool onWindowThread = true;
  tk->SetHandler(kWindow, kTimer, Event::Tick, [&] {
    onWindowThread = onWindowThread && tk->IsWindowThread();
    ++ticks;
  });
  tk->LoadWindow(kWindow, false);
  // A 10 ms period gives three ticks quickly; every tick checks which thread runs it.
  tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 10);
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  EXPECT_TRUE(onWindowThread);
}

TEST_F(QtToolkitTest, OnlyTheUsersChoiceRaisesSelected) {
  int selected = 0;
  int selectionSeen = -2;
  tk->SetHandler(kWindow, kComboBox, Event::Selected, [&] {
    ++selected;
    selectionSeen = tk->GetInt(kWindow, kComboBox, Property::CurrentSelection);
  });
  tk->LoadWindow(kWindow, false);
  // Program writes raise no Selected event, and the out-of-range 99 reads back as -1.
  tk->SetProperty(kWindow, kComboBox, Property::CurrentSelection, 2);
  EXPECT_EQ(tk->GetInt(kWindow, kComboBox, Property::CurrentSelection), 2);
  EXPECT_EQ(selected, 0);
  tk->SetProperty(kWindow, kComboBox, Property::CurrentSelection, 99);
  EXPECT_EQ(tk->GetInt(kWindow, kComboBox, Property::CurrentSelection), -1);

  tk->SetProperty(kWindow, kComboBox, Property::CurrentSelection, 0);
  auto* combo = Widget<QComboBox>(kComboBox);
  combo->setFocus();
  // Down from item 0 is a user choice. It raises Selected once, and the handler already sees the
  // new index 1 and its item text as the caption.
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(selectionSeen, 1);
  EXPECT_EQ(tk->GetText(kWindow, kComboBox, Property::Caption), Ansi("乙"));
}

TEST_F(QtToolkitTest, ClicksReachTheHandlerOfAnEnabledButtonOnly) {
  int clicks = 0;
  tk->SetHandler(kWindow, kButton, Event::Clicked, [&] { ++clicks; });
  tk->LoadWindow(kWindow, false);
  test::Click(Widget<QPushButton>(kButton));
  EXPECT_EQ(clicks, 1);
  // Once disabled, the button's clicks no longer reach the handler.
  tk->SetProperty(kWindow, kButton, Property::Disabled, 1);
  test::Click(Widget<QPushButton>(kButton));
  EXPECT_EQ(clicks, 1);
}

TEST_F(QtToolkitTest, StatusTextOutsideTheBarsPanelsDoesNothing) {
  tk->LoadWindow(kWindow, false);
  tk->SetStatusText(kWindow, kStatusBar, 1, Ansi("新的"));
  // The bar has panels 0 and 1; index 2, index -1 and a target that is not a status bar are
  // ignored.
  tk->SetStatusText(kWindow, kStatusBar, 2, Ansi("不在"));
  tk->SetStatusText(kWindow, kStatusBar, -1, Ansi("不在"));
  tk->SetStatusText(kWindow, kLabel, 0, Ansi("不是状态条"));
  EXPECT_EQ(Testing(tk).StatusText(kWindow, kStatusBar, 0), Ansi("一"));
  EXPECT_EQ(Testing(tk).StatusText(kWindow, kStatusBar, 1), Ansi("新的"));
  EXPECT_EQ(tk->GetText(kWindow, kLabel, Property::Caption), Ansi("标签文字"));
}

TEST_F(QtToolkitTest, ClipboardHoldsTheText) {
  tk->SetClipboardText(Ansi("http://例子/文件.tgz"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("http://例子/文件.tgz"));
}

TEST_F(QtToolkitTest, OpenUrlOpensWebAddressesOnly) {
  struct Case {
    const char* address;
    bool opened;
  };
  // Only http and https addresses with a host open, and the scheme's letter case does not matter.
  // Any other scheme, an empty host, embedded CRLF, a leading blank or an empty string is refused.
  const Case cases[] = {
      {"http://example.test/a.tgz", true},
      {"HTTPS://example.test/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"about:blank", false},
      {"http://", false},
      {"http://example.test/\r\nx", false},
      {" http://example.test/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto before = Opened().size();
    tk->OpenUrl(c.address);
    // Events are processed before Opened() is counted again, so anything queued by OpenUrl is
    // included.
    QCoreApplication::processEvents();
    EXPECT_EQ(Opened().size(), before + (c.opened ? 1 : 0));
  }
}

// ---- Windows ----

TEST_F(QtToolkitTest, ModalWindowBlocksTheOthersWhileTimersTick) {
  tk->LoadWindow(kWindow, false);
  int mainClicks = 0, created = 0, mainTicks = 0;
  bool openDuringHandler = false;
  tk->SetHandler(kWindow, kButton, Event::Clicked, [&] { ++mainClicks; });
  tk->SetHandler(kWindow, kTimer, Event::Tick, [&] { ++mainTicks; });
  tk->SetHandler(kDialog, "", Event::Created, [&] { ++created; });
  tk->SetHandler(kDialog, kCloseButton, Event::Clicked, [&] {
    tk->DestroyWindow(kDialog);
    // This is read after DestroyWindow inside the dialog's own handler; the test expects the
    // dialog to still be open at that point.
    openDuringHandler = Testing(tk).IsOpen(kDialog);
  });
  tk->SetProperty(kWindow, kTimer, Property::TimerPeriod, 10);

  bool checked = false;
  // The lambda runs inside the modal loop, since LoadWindow(kDialog, true) returns only once the
  // dialog is gone. Main-window ticks keep counting there, while clicks and closing are refused.
  QTimer::singleShot(0, [&] {
    const int ticksBefore = mainTicks;
    EXPECT_TRUE(PumpUntil([&] { return mainTicks >= ticksBefore + 3; }));
    test::Click(Widget<QPushButton>(kButton));
    EXPECT_EQ(mainClicks, 0);
    EXPECT_FALSE(Testing(tk).WindowWidget(kWindow)->close());  // the user cannot close it either
    test::Click(qobject_cast<QPushButton*>(Testing(tk).ControlWidget(kDialog, kCloseButton)));
    checked = true;
  });
  tk->LoadWindow(kDialog, true);
  EXPECT_TRUE(checked);
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(openDuringHandler);
  EXPECT_FALSE(Testing(tk).IsOpen(kDialog));
  EXPECT_TRUE(Testing(tk).IsOpen(kWindow));
  test::Click(Widget<QPushButton>(kButton));
  EXPECT_EQ(mainClicks, 1);
}

TEST_F(QtToolkitTest, LoadingAWindowAgainGivesAFreshOne) {
  tk->LoadWindow(kWindow, false);
  tk->SetProperty(kWindow, kLabel, Property::Caption, Text("changed"));
  // Loading again replaces the window, so the changed caption gives way to the one from the
  // definition.
  tk->LoadWindow(kWindow, false);
  EXPECT_EQ(tk->GetText(kWindow, kLabel, Property::Caption), Ansi("标签文字"));
}

// ---- Message boxes ----

TEST_F(QtToolkitTest, SeamAnswersTheNextBoxAndRecordsIt) {
  // With an answer set in advance, ShowMessage returns it without showing a box, and it records
  // the text, style and title.
  Testing(tk).SetNextMessageAnswer(MessageAnswer::No);
  EXPECT_EQ(tk->ShowMessage(Ansi("问题"), MessageStyle::QuestionYesNo, Ansi("标题")), MessageAnswer::No);
  EXPECT_EQ(VisibleMessageBox(), nullptr);
  ASSERT_EQ(Testing(tk).Messages().size(), 1u);
  EXPECT_EQ(Testing(tk).Messages()[0].text, Ansi("问题"));
  EXPECT_EQ(Testing(tk).Messages()[0].style, MessageStyle::QuestionYesNo);
  EXPECT_EQ(Testing(tk).Messages()[0].title, Ansi("标题"));
}

TEST_F(QtToolkitTest, BoxesLookAsOnAChineseDesktop) {
  struct Case {
    MessageStyle style;
    QMessageBox::Icon icon;
    QMessageBox::StandardButton press;
    const char* buttonText;
    MessageAnswer answer;
  };
  const Case cases[] = {
      {MessageStyle::QuestionYesNo, QMessageBox::Question, QMessageBox::Yes, "是(&Y)", MessageAnswer::Yes},
      {MessageStyle::QuestionYesNo, QMessageBox::Question, QMessageBox::No, "否(&N)", MessageAnswer::No},
      {MessageStyle::InformationOk, QMessageBox::Information, QMessageBox::Ok, "确定", MessageAnswer::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buttonText);
    std::promise<MessageAnswer> answer;
    // The box is asked for from a worker, while this thread pumps events until the box appears and
    // its answer is ready.
    std::thread worker([&] { answer.set_value(tk->ShowMessage(Ansi("第一行\r\n第二行"), c.style, Ansi("提示"))); });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = VisibleMessageBox()) != nullptr; }));
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8("提示"));
    // The text's CRLF is shown as a single line feed.
    EXPECT_EQ(box->text(), QString::fromUtf8("第一行\n第二行"));
    EXPECT_EQ(box->buttons().size(), c.style == MessageStyle::QuestionYesNo ? 2 : 1);
    ASSERT_NE(box->button(c.press), nullptr);
    EXPECT_EQ(box->button(c.press)->text(), QString::fromUtf8(c.buttonText));
    test::Click(box->button(c.press));
    auto future = answer.get_future();
    ASSERT_TRUE(PumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(future.get(), c.answer);
    worker.join();
  }
}

TEST_F(QtToolkitTest, WorkersQuestionLeavesTheMainWindowUsable) {
  int clicks = 0;
  tk->SetHandler(kWindow, kButton, Event::Clicked, [&] { ++clicks; });
  tk->LoadWindow(kWindow, false);
  std::atomic<bool> answered{false};
  MessageAnswer answer = MessageAnswer::Closed;
  std::thread worker([&] {
    answer = tk->ShowMessage(Ansi("发现新版本"), MessageStyle::QuestionYesNo, Ansi("发现新版本"));
    answered = true;
  });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (box = VisibleMessageBox()) != nullptr; }));
  // A box asked for by a worker is not modal, so both clicks reach the main window while the
  // worker still waits.
  test::Click(Widget<QPushButton>(kButton));
  test::Click(Widget<QPushButton>(kButton));
  EXPECT_EQ(clicks, 2);
  EXPECT_FALSE(answered);
  test::Click(box->button(QMessageBox::Yes));
  ASSERT_TRUE(PumpUntil([&] { return answered.load(); }));
  worker.join();
  EXPECT_EQ(answer, MessageAnswer::Yes);
}

TEST_F(QtToolkitTest, BoxOnTheWindowThreadIsModalToTheProgramsWindows) {
  int clicks = 0;
  tk->SetHandler(kWindow, kButton, Event::Clicked, [&] { ++clicks; });
  tk->LoadWindow(kWindow, false);
  // ShowMessage on the window thread runs its own loop, so this lambda runs while the box is open.
  // The click on the main window is refused.
  QTimer::singleShot(0, [&] {
    QMessageBox* box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = VisibleMessageBox()) != nullptr; }));
    test::Click(Widget<QPushButton>(kButton));
    test::Click(box->button(QMessageBox::No));
  });
  EXPECT_EQ(tk->ShowMessage(Ansi("问题"), MessageStyle::QuestionYesNo, Ansi("标题")), MessageAnswer::No);
  EXPECT_EQ(clicks, 0);
}

// A window manager raises the window the user clicks or switches to, even one
// that a box or modal window blocks; what blocks it must come back in front,
// or the user faces a window that ignores every click.
TEST_F(QtToolkitTest, ReachingForABlockedWindowBringsForwardWhatBlocksIt) {
  struct Case {
    const char* name;
    std::function<void(const std::function<void(QWidget*)>&)> block;
  };
  const Case cases[] = {
      {"a question from the window thread",
       [&](const std::function<void(QWidget*)>& during) {
         QTimer::singleShot(0, [&] {
           QMessageBox* box = nullptr;
           ASSERT_TRUE(PumpUntil([&] { return (box = VisibleMessageBox()) != nullptr; }));
           during(box);
           test::Click(box->button(QMessageBox::No));
         });
         EXPECT_EQ(tk->ShowMessage(Ansi("取消下载"), MessageStyle::QuestionYesNo, Ansi("取消下载")), MessageAnswer::No);
       }},
      {"a modal window",
       [&](const std::function<void(QWidget*)>& during) {
         QTimer::singleShot(0, [&] {
           during(Testing(tk).WindowWidget(kDialog));
           tk->DestroyWindow(kDialog);
         });
         tk->LoadWindow(kDialog, true);
       }},
  };
  int clicks = 0;
  tk->SetHandler(kWindow, kButton, Event::Clicked, [&] { ++clicks; });
  tk->LoadWindow(kWindow, false);
  QWidget* window = Testing(tk).WindowWidget(kWindow);
  // A plain window of its own stands for another program, to take activation away from this one.
  QWidget elsewhere;  // another program's window
  elsewhere.show();
  const auto activate = [](QWidget* w) {
    w->activateWindow();
    return PumpUntil([w] { return w->isActiveWindow(); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool checked = false;
    // front is whatever blocks the window: the box in one case, the modal dialog in the other.
    c.block([&](QWidget* front) {
      ASSERT_NE(front, nullptr);
      // The window manager keeps a dialog above the window it belongs to.
      EXPECT_EQ(front->windowHandle()->transientParent(), window->windowHandle());
      // It opens as the active window.
      ASSERT_TRUE(PumpUntil([&] { return front->isActiveWindow(); }));
      ASSERT_TRUE(activate(&elsewhere));
      test::Click(Widget<QPushButton>(kButton));
      EXPECT_TRUE(PumpUntil([&] { return front->isActiveWindow(); }));
      // Switched to, as by the keyboard.
      ASSERT_TRUE(activate(&elsewhere));
      window->activateWindow();
      EXPECT_TRUE(PumpUntil([&] { return front->isActiveWindow(); }));
      checked = true;
    });
    EXPECT_TRUE(checked);
    EXPECT_EQ(clicks, 0);
    // Nothing blocks it any longer: it keeps what it is given.
    ASSERT_TRUE(activate(window));
    // This gives any late reactivation of a blocking window time to happen before the check that
    // the window stays active.
    QTest::qWait(20);
    EXPECT_TRUE(window->isActiveWindow());
  }
}

}  // namespace
}  // namespace kestrune
