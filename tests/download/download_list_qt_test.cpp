// SPDX-License-Identifier: MIT
// The download list on real widgets (offscreen): the heading sorts, several
// rows take one action, the row menu, the keys, the place kept across a
// restart, what a screen reader hears, and closing the main window.
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/names.h"
#include "app/qt/qt_toolkit_testing.h"
#include "app/qt_test_support.h"
#include "download/download_list.h"
#include "download/download_list_names.h"
#include "download/fake_tracker.h"
#include "text/codepage.h"

namespace kestrune {
namespace {

using namespace download_list;
using test::PumpUntil;
// Every control looked up in these tests lives in the download list window, so this name is the
// first key of each lookup.
constexpr const char* kList = names::kDownloadList;

// Builds a row for the fake tracker whose file name carries the id, so the view's order can be
// read off the names. A complete task has all its bytes and a passed check; any other has a
// quarter, so 1000 bytes shows as 25%.
TrackedTask Task(std::string id, TaskState state, std::int64_t totalBytes) {
  TrackedTask t;
  t.id = t.gid = std::move(id);
  t.fileName = "package_" + t.id + ".tgz";
  t.folder = "/home/user/下载";
  t.link = "http://bigota.example.com/" + t.fileName;
  t.state = state;
  t.check = state == TaskState::Complete ? CheckState::Passed : CheckState::Pending;
  t.totalBytes = totalBytes;
  t.doneBytes = state == TaskState::Complete ? totalBytes : totalBytes / 4;
  return t;
}

// One run of the program's windows: the main window, the list over a fake
// tracker, the close wiring; its state folder outlives it.
class Session {
 public:
  // Builds the whole window set over the Qt toolkit. Addresses the list opens are recorded in
  // `opened`, and the state folder is passed through Endpoints, so a later Session with the same
  // folder reads back what this one kept.
  explicit Session(const std::string& stateFolder) {
    tk = QtToolkit::Create();
    Testing(tk).SetUrlOpener([this](const std::string& address) { opened.push_back(address); });
    tk->DefineWindow(MainWindowDefinition());
    Endpoints endpoints;
    endpoints.stateFolder = stateFolder;
    const AppContext ctx{tk, CreateSharedState(), endpoints};
    // The list and the close wiring share one Downloads value, so closing the main window can
    // reach both the tracker and the list.
    downloads = Downloads{tracker, InstallDownloadList(ctx, tracker)};
    EndProgramWithMainWindow(ctx, downloads);
    tk->LoadWindow(names::kMainWindow, false);
    // Where the offscreen screen has room for the list below it.
    Testing(tk).WindowWidget(names::kMainWindow)->move(0, 0);
  }
  // Ends the program through the toolkit, then delivers pending deferred deletions and other
  // events. This removes the widgets of this run before the next Session in the same test builds
  // its own.
  ~Session() {
    tk->ExitProgram(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  QWidget* Window() { return Testing(tk).WindowWidget(kList); }
  // Control lookups cast the toolkit's widgets to their Qt classes; a control of some other widget
  // type would come back null.
  QTreeWidget* Tree() { return qobject_cast<QTreeWidget*>(Testing(tk).ControlWidget(kList, kTaskList)); }
  QPushButton* Button(const char* name) { return qobject_cast<QPushButton*>(Testing(tk).ControlWidget(kList, name)); }
  // The file names in the order the view shows them.
  std::vector<std::string> Shown() {
    // Reads the top-level items from the widget itself, so the result follows the view's sorting
    // rather than the tracker's order.
    std::vector<std::string> names;
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i)
      names.push_back(Tree()->topLevelItem(i)->text(0).toStdString());
    return names;
  }
  // Clicks the centre of the row's rectangle on the viewport, as a user would; a Control modifier
  // adds the row to the selection instead of replacing it.
  void ClickRow(int row, Qt::KeyboardModifiers modifiers = {}) {
    QTreeWidget* tree = Tree();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, modifiers,
                      tree->visualItemRect(tree->topLevelItem(row)).center());
  }

  std::shared_ptr<QtToolkit> tk;
  // Each Session owns its own fake tracker, so the recorded actions start empty in every run.
  std::shared_ptr<test::FakeTracker> tracker = std::make_shared<test::FakeTracker>();
  Downloads downloads;
  std::vector<std::string> opened;
};

class DownloadListQtTest : public ::testing::Test {
 protected:
  // The folder is named by process id so parallel test processes do not share one. It is removed
  // first so a geometry kept by an earlier run cannot change the result.
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) / ("list-qt-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(DownloadListQtTest, HeadingsSortTheRowsAndARefreshKeepsTheOrder) {
  Session s(folder_.string());
  // Starts in the tracker's order b, c, a. Sizes of 900 B, 5 MB and 3 GB make a sort by text and a
  // sort by bytes come out differently.
  s.tracker->Set({Task("b", TaskState::Active, 900), Task("c", TaskState::Complete, 5LL << 20),
                  Task("a", TaskState::Paused, 3LL << 30)});
  s.downloads.list->Show();
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"package_b.tgz", "package_c.tgz", "package_a.tgz"}));
  QHeaderView* header = s.Tree()->header();
  auto clickHeading = [&](int column) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, 5));
  };
  // By size as sizes, not as their texts ("900 B" < "5.0 MB" < "3.00 GB").
  clickHeading(1);
  // The first click sorts ascending by bytes: 900 < 5 MB < 3 GB, which here is also the starting
  // order.
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"package_b.tgz", "package_c.tgz", "package_a.tgz"}));
  clickHeading(1);
  // A second click on the same heading reverses the order.
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"package_a.tgz", "package_c.tgz", "package_b.tgz"}));
  clickHeading(0);
  // The name column sorts by text, giving a, b, c.
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"package_a.tgz", "package_b.tgz", "package_c.tgz"}));

  // A new row and a refresh keep the user's order and selection; the
  // selection is still read in the program's order.
  s.ClickRow(1);
  // The tracker now lists d first, so the program's order is d, b, c, a, while the view keeps its
  // name order with d sorted in at the end.
  s.tracker->Set({Task("d", TaskState::Waiting, 1), Task("b", TaskState::Active, 900),
                  Task("c", TaskState::Complete, 5LL << 20), Task("a", TaskState::Paused, 3LL << 30)});
  Testing(s.tk).FireEvent(kList, kRefreshTimer, Event::Tick);
  EXPECT_EQ(s.Shown(), (std::vector<std::string>{"package_a.tgz", "package_b.tgz", "package_c.tgz", "package_d.tgz"}));
  // Both orders put b at index 1, so this checks that the selection survived the refresh; the path
  // label confirms that b is the selected row.
  EXPECT_EQ(s.tk->GetInt(kList, kTaskList, Property::CurrentSelection), 1);
  EXPECT_EQ(s.tk->GetText(kList, kPathLabel, Property::Caption), Ansi("/home/user/下载/package_b.tgz"));
}

TEST_F(DownloadListQtTest, SeveralRowsTakeOneActionAndTheRowMenuOffersTheRest) {
  Session s(folder_.string());
  s.tracker->Set(
      {Task("a", TaskState::Active, 100), Task("w", TaskState::Waiting, 100), Task("c", TaskState::Complete, 100)});
  s.downloads.list->Show();
  // The first click selects row 0 and the Control-click adds row 1, so the pause button acts on
  // both rows in list order.
  s.ClickRow(0);
  s.ClickRow(1, Qt::ControlModifier);
  EXPECT_EQ(s.tk->SelectedListKeys(kList, kTaskList), (std::vector<std::string>{"a", "w"}));
  test::Click(s.Button(kPauseButton));
  EXPECT_EQ(s.tracker->actions, (std::vector<std::string>{"pause a", "pause w"}));

  // A right click on a row not selected selects it alone, and the menu lists
  // the row's actions in their order, enabled as the row allows.
  QTreeWidget* tree = s.Tree();
  // Row 2 is c, which is complete; the menu opened over it must first move the selection to c
  // alone.
  const QPoint third = tree->visualItemRect(tree->topLevelItem(2)).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, third, tree->viewport()->mapToGlobal(third));
  QApplication::sendEvent(tree->viewport(), &event);
  QMenu* menu = nullptr;
  // The menu appears as a popup, so events are pumped until it becomes the active popup widget.
  ASSERT_TRUE(PumpUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
  EXPECT_EQ(s.tk->SelectedListKeys(kList, kTaskList), std::vector<std::string>{"c"});
  QStringList items;
  // A trailing dash marks a disabled action. The expected string shows that a complete row has
  // pause, cancel and retry turned off.
  for (QAction* a : menu->actions()) items << a->text() + (a->isEnabled() ? "" : "-");
  EXPECT_EQ(items.join(" "), QString::fromUtf8("暂停- 取消- 重试- 打开文件 打开所在文件夹 复制下载地址 移除记录"));
  // Index 3 is the open-file item in the order checked above.
  QAction* open = menu->actions()[3];
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(open).center());
  ASSERT_TRUE(PumpUntil([&] { return s.opened.size() == 1; }));
  // The folder's non-ASCII name reaches the opener percent-encoded inside a file URL.
  EXPECT_EQ(s.opened[0], "file:///home/user/%E4%B8%8B%E8%BD%BD/package_c.tgz");
}

TEST_F(DownloadListQtTest, DeleteEnterAndEscActOnTheList) {
  Session s(folder_.string());
  s.tracker->Set({Task("c", TaskState::Complete, 100), Task("a", TaskState::Active, 100)});
  s.downloads.list->Show();
  QWidget* window = s.Window();
  // Key clicks reach the tree only once its window is active and the tree has focus.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QTreeWidget* tree = s.Tree();
  tree->setFocus();
  s.ClickRow(0);
  // Both Return and the keypad Enter open the selected finished file, and each press adds one
  // opened address.
  QTest::keyClick(tree, Qt::Key_Return);
  EXPECT_TRUE(PumpUntil([&] { return s.opened.size() == 1; }));
  QTest::keyClick(tree, Qt::Key_Enter);
  EXPECT_TRUE(PumpUntil([&] { return s.opened.size() == 2; }));

  // A running row is cancelled only after asking; a finished one just goes.
  s.ClickRow(1, Qt::ControlModifier);
  // The answer is queued for the one question Delete asks, which is about cancelling the active
  // row a.
  Testing(s.tk).SetNextMessageAnswer(MessageAnswer::Yes);
  QTest::keyClick(tree, Qt::Key_Delete);
  // c is forgotten without a question and a is cancelled after it. Only the forgotten row leaves
  // the tree, so one row remains.
  EXPECT_EQ(s.tracker->actions, (std::vector<std::string>{"forget c", "cancel a"}));
  EXPECT_EQ(Testing(s.tk).Messages().size(), 1u);
  EXPECT_EQ(tree->topLevelItemCount(), 1);

  // Escape closes the list window only; the main window stays open.
  QTest::keyClick(tree, Qt::Key_Escape);
  EXPECT_FALSE(Testing(s.tk).IsOpen(kList));
  EXPECT_TRUE(Testing(s.tk).IsOpen(names::kMainWindow));
}

TEST_F(DownloadListQtTest, OpensBesideTheMainWindowThenWhereTheUserLeftIt) {
  // The place set in the first Session must be read back by the second Session, which shares the
  // same state folder.
  const QRect moved(40, 250, 700, 300);
  {
    Session s(folder_.string());
    s.downloads.list->Show();
    QWidget* main = Testing(s.tk).WindowWidget(names::kMainWindow);
    // The list first opens beside the main window, which the Session moved to the top left corner.
    EXPECT_FALSE(s.Window()->frameGeometry().intersects(main->frameGeometry()));
    // Resizable, the file name column taking the width, no maximise button.
    EXPECT_FALSE(s.Window()->windowFlags() & Qt::WindowMaximizeButtonHint);
    const int nameWidth = s.Tree()->columnWidth(0), treeWidth = s.Tree()->width();
    s.Window()->setGeometry(moved);
    // Widening the window gives every extra pixel of width to the name column.
    EXPECT_EQ(s.Tree()->columnWidth(0) - nameWidth, s.Tree()->width() - treeWidth);
    // The buttons keep to the bottom (the definition's client area is 331
    // high, its buttons end 10 pixels above its edge).
    EXPECT_EQ(moved.height() - s.Button(kPauseButton)->geometry().bottom(), 331 - 321);
    // Closing the window keeps its geometry in the state folder for the next Session.
    s.Window()->close();
  }
  Session s(folder_.string());
  s.downloads.list->Show();
  EXPECT_EQ(s.Window()->geometry(), moved);
}

TEST_F(DownloadListQtTest, APlaceKeptOnAScreenThatIsGoneComesBackOntoTheScreen) {
  std::filesystem::create_directories(folder_);
  // A kept place far off any screen, with a size of 700 by 300.
  std::ofstream(folder_ / "download-list-geometry") << "5000 -4000 700 300\n";
  Session s(folder_.string());
  s.downloads.list->Show();
  const QRect screen = s.Window()->screen()->availableGeometry();
  // The window is moved back inside the available screen area, while the size read from the file
  // is kept.
  EXPECT_TRUE(screen.contains(s.Window()->geometry())) << s.Window()->geometry().x();
  EXPECT_EQ(s.Window()->size(), QSize(700, 300));
}

TEST_F(DownloadListQtTest, AScreenReaderHearsWhatTheScreenShows) {
  Session s(folder_.string());
  TrackedTask paused = Task("p", TaskState::Paused, 1000);
  s.tracker->Set({paused});
  s.downloads.list->Show();
  s.ClickRow(0);
  // With a paused row selected, the pause button offers resume, and a screen reader must hear the
  // same caption.
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(s.Button(kPauseButton));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(QAccessible::Name), QString::fromUtf8("继续"));
  QCoreApplication::processEvents();
  QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(s.Tree())->tableInterface();
  ASSERT_NE(table, nullptr);
  // The first cell's accessible name joins the file name, the state and the percent; 250 of 1000
  // bytes gives 25%.
  EXPECT_EQ(table->cellAt(0, 0)->text(QAccessible::Name), QString::fromUtf8("package_p.tgz，已暂停，25%"));

  paused.state = TaskState::Active;
  s.tracker->Set({paused});
  // After the state change, a refresh tick must update the button's accessible name as well as its
  // drawn caption.
  Testing(s.tk).FireEvent(kList, kRefreshTimer, Event::Tick);
  EXPECT_EQ(button->text(QAccessible::Name), QString::fromUtf8("暂停"));
}

TEST_F(DownloadListQtTest, ClosingTheMainWindowAsksThenEndsTheProgramOrStays) {
  struct Case {
    const char* name;
    MessageAnswer answer;
    bool ends;
    std::vector<std::string> actions;
  };
  // Each case runs in a fresh Session with one active row, so the question is asked every time and
  // the recorded actions start empty.
  const Case cases[] = {
      {"go on in the background", MessageAnswer::Yes, true, {}},
      {"pause them", MessageAnswer::No, true, {"pause all"}},
      {"stay", MessageAnswer::Cancel, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(folder_.string());
    s.tracker->Set({Task("a", TaskState::Active, 100)});
    s.downloads.list->Show();
    Testing(s.tk).SetNextMessageAnswer(c.answer);
    // Closing the widget directly goes through the same question that a user close does.
    Testing(s.tk).WindowWidget(names::kMainWindow)->close();
    ASSERT_EQ(Testing(s.tk).Messages().size(), 1u);
    EXPECT_EQ(Testing(s.tk).Messages()[0].style, MessageStyle::QuestionYesNoCancel);
    // Yes and No both end the program, No after pausing everything; Cancel keeps the main window
    // open.
    EXPECT_EQ(Testing(s.tk).Ending(), c.ends);
    EXPECT_EQ(Testing(s.tk).IsOpen(names::kMainWindow), !c.ends);
    EXPECT_EQ(s.tracker->actions, c.actions);
  }
}

}  // namespace
}  // namespace kestrune
