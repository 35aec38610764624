// SPDX-License-Identifier: MIT
// The Qt toolkit's list views: headings, rows replaced in place, the selection
// kept on its key, the user's choices, the progress bar, screen readers.
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeWidget>

#include "app/qt/qt_toolkit_testing.h"
#include "qt_toolkit_test_support.h"

namespace kestrune {
namespace {

using namespace qt_toolkit_test_support;

// These names are the only link between the definition, the handlers and the widget lookups below;
// each call must use the same string.
constexpr const char kListWindow[] = "ListWindow";
constexpr const char kList[] = "列表";
constexpr const char kFarList[] = "远处列表";
constexpr const char kListButton[] = "按钮";
// Index of the third heading in ListWindow, the only column defined with the third field set true;
// BarShare looks for the bar in this column.
constexpr int kProgressColumn = 2;

WindowDef ListWindow() {
  WindowDef w;
  w.name = kListWindow;
  // The definition's size includes the frame, so controls are placed in a 400 by 200 client area;
  // the far list at x 500 lies wholly outside it.
  w.width = 400 + QtToolkit::kFrameWidth;
  w.height = 200 + QtToolkit::kFrameHeight;
  w.controls.push_back(MakeControl(kListButton, ControlKind::Button, 0, 170, 80, 24, Ansi("打开")));
  ControlDef list = MakeControl(kList, ControlKind::ListView, 0, 0, 400, 160);
  // Only the first three widths are checked later, because the last column stretches to the view's
  // right edge.
  list.columns = {{Ansi("文件名"), 120}, {Ansi("大小"), 60}, {Ansi("进度"), 100, true}, {Ansi("状态"), 60}};
  list.accessibleName = Ansi("下载列表");
  w.controls.push_back(list);
  ControlDef far = MakeControl(kFarList, ControlKind::ListView, 500, 0, 100, 100);
  far.columns = {{Ansi("文件名"), 80}};
  w.controls.push_back(far);
  return w;
}

// With no cells, the key becomes the only cell, so column 0 shows the key; the selection tests
// compare text(0) with keys on that basis. A progress of -1 means no bar, as
// ProgressColumnDrawsABarOfTheRowsProgress checks.
ListRow Row(const std::string& key, std::vector<const char*> cells = {}, int progress = -1) {
  ListRow row;
  row.key = key;
  for (const char* cell : cells) row.cells.push_back(Ansi(cell));
  if (row.cells.empty()) row.cells.push_back(key);
  row.progress = progress;
  return row;
}

// Each row's only cell is its own key.
std::vector<ListRow> Rows(std::initializer_list<const char*> keys) {
  std::vector<ListRow> rows;
  for (const char* key : keys) rows.push_back(Row(key));
  return rows;
}

class ListViewTest : public QtToolkitTest {
 protected:
  void SetUp() override {
    QtToolkitTest::SetUp();
    tk->DefineWindow(ListWindow());
    // The handler is set before LoadWindow, and it records CurrentSelection as it stands when
    // Selected is raised. Tests compare selectionsSeen with exact sequences for user actions, and
    // expect it to stay empty when the program changes rows or the selection.
    tk->SetHandler(kListWindow, kList, Event::Selected,
                   [this] { selectionsSeen.push_back(tk->GetInt(kListWindow, kList, Property::CurrentSelection)); });
    tk->LoadWindow(kListWindow, false);
  }

  // The result is null if the control is missing or is not a QTreeWidget.
  QTreeWidget* Tree(const char* name = kList) {
    return qobject_cast<QTreeWidget*>(Testing(tk).ControlWidget(kListWindow, name));
  }
  int Selection() { return tk->GetInt(kListWindow, kList, Property::CurrentSelection); }

  std::vector<int> selectionsSeen;  // CurrentSelection as each Selected handler saw it
};

TEST_F(ListViewTest, ShowsHeadingsAndRowsAsAFlatReadOnlyList) {
  QTreeWidget* tree = Tree();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->geometry(), QRect(0, 0, 400, 160));
  const char* headings[] = {"文件名", "大小", "进度", "状态"};
  const int widths[] = {120, 60, 100};  // the last stretches to the edge
  ASSERT_EQ(tree->columnCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tree->headerItem()->text(i), QString::fromUtf8(headings[i]));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tree->columnWidth(i), widths[i]);
  EXPECT_FALSE(tree->rootIsDecorated());
  EXPECT_FALSE(tree->isSortingEnabled());
  // No sorting and no clickable headers, so rows stay in the order SetListRows passed them.
  EXPECT_FALSE(tree->header()->sectionsClickable());
  EXPECT_EQ(tree->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(tree->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(tree->accessibleName(), QString::fromUtf8("下载列表"));

  // The first row fills all four columns and has progress 50; the second gives only its first
  // cell.
  tk->SetListRows(kListWindow, kList, {Row("a", {"甲.zip", "1.2G", "50%", "下载中"}, 50), Row("b", {"乙.zip"})});
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), QString::fromUtf8("甲.zip"));
  EXPECT_EQ(tree->topLevelItem(0)->text(3), QString::fromUtf8("下载中"));
  // Fewer cells than columns leave the rest empty.
  EXPECT_EQ(tree->topLevelItem(1)->text(0), QString::fromUtf8("乙.zip"));
  EXPECT_EQ(tree->topLevelItem(1)->text(3), QString());
  EXPECT_FALSE(tree->topLevelItem(0)->flags() & Qt::ItemIsEditable);
  // Filling rows selects nothing.
  EXPECT_EQ(Selection(), -1);

  tk->SetListRows(kListWindow, kList, {});
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  // Not a list view, or no such window: nothing happens.
  tk->SetListRows(kListWindow, kListButton, Rows({"x"}));
  // Both calls name a target that is not a list view, and the rows above stay as they were.
  tk->SetListRows("NoSuchWindow", kList, Rows({"x"}));
}

TEST_F(ListViewTest, SelectionStaysWithItsKeyAndNeverRaisesSelected) {
  struct Case {
    const char* name;
    std::vector<ListRow> before;
    int selected;
    std::vector<ListRow> after;
    int expected;
  };
  // Traces: in "moved down", b at index 1 ends up at index 2 of c,a,b. In "moved up", c at index 2
  // ends up at index 1 of b,c. When the selected key is gone, the selection becomes -1 rather than
  // moving to a neighbour.
  const Case cases[] = {
      {"same rows", Rows({"a", "b", "c"}), 1, Rows({"a", "b", "c"}), 1},
      {"moved down", Rows({"a", "b", "c"}), 1, Rows({"c", "a", "b"}), 2},
      {"moved up as a row above went", Rows({"a", "b", "c"}), 2, Rows({"b", "c"}), 1},
      {"its row went", Rows({"a", "b", "c"}), 1, Rows({"a", "c"}), -1},
      {"the last row went", Rows({"a", "b"}), 1, Rows({"a"}), -1},
      {"none stays none", Rows({"a", "b"}), -1, Rows({"b", "a", "c"}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk->SetListRows(kListWindow, kList, c.before);
    // A selection written by the program raises no Selected event; the check at the end of the
    // test covers every case.
    tk->SetProperty(kListWindow, kList, Property::CurrentSelection, c.selected);
    ASSERT_EQ(Selection(), c.selected);
    tk->SetListRows(kListWindow, kList, c.after);
    EXPECT_EQ(Selection(), c.expected);
    const QList<QTreeWidgetItem*> selected = Tree()->selectedItems();
    EXPECT_EQ(selected.size(), c.expected < 0 ? 0 : 1);
    if (c.expected >= 0 && !selected.isEmpty()) {
      // The key doubles as the first cell, because Rows gives each row no other cell.
      EXPECT_EQ(selected.front()->text(0), QString::fromStdString(c.after[c.expected].key));
    }
  }
  // The last case leaves three rows, so index 7 is out of range; it clears the selection instead
  // of keeping the old one.
  tk->SetProperty(kListWindow, kList, Property::CurrentSelection, 7);
  EXPECT_EQ(Selection(), -1);
  EXPECT_TRUE(selectionsSeen.empty());
}

// Rows selected apart from each other (Ctrl+click) stay selected, and only
// they, when the rows come back in another order.
TEST_F(ListViewTest, SeveralSelectedRowsStayWithTheirKeysWhenTheOrderChanges) {
  struct Case {
    const char* name;
    std::vector<ListRow> after;
  };
  const Case cases[] = {
      {"a new row on top", Rows({"n", "a", "b", "c", "d", "e"})},
      {"the order turned round", Rows({"e", "d", "c", "b", "a"})},
      {"a selected row went", Rows({"b", "c", "e", "a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tk->SetListRows(kListWindow, kList, Rows({"a", "b", "c", "d", "e"}));
    Tree()->clearSelection();
    // Rows a, c and d are selected directly on the widget. Events raised here are discarded by the
    // clear below, so only what SetListRows raises is counted.
    for (int row : {0, 2, 3}) Tree()->topLevelItem(row)->setSelected(true);
    selectionsSeen.clear();
    tk->SetListRows(kListWindow, kList, c.after);
    std::vector<std::string> expected;
    QStringList expectedShown;
    // The expected keys follow the new row order, not the order of selection. In "a selected row
    // went", the rows b,c,e,a give c then a, and d is dropped.
    for (const ListRow& row : c.after) {
      if (row.key != "a" && row.key != "c" && row.key != "d") continue;
      expected.push_back(row.key);
      expectedShown << QString::fromStdString(row.key);
    }
    EXPECT_EQ(tk->SelectedListKeys(kListWindow, kList), expected);
    QStringList shown;
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i)
      if (Tree()->topLevelItem(i)->isSelected()) shown << Tree()->topLevelItem(i)->text(0);
    EXPECT_EQ(shown, expectedShown);
    EXPECT_TRUE(selectionsSeen.empty());
  }
}

TEST_F(ListViewTest, ArrowKeysAndClicksRaiseSelected) {
  tk->SetListRows(kListWindow, kList, Rows({"a", "b", "c"}));
  QTreeWidget* tree = Tree();
  tree->setFocus();
  // The start is set by property so that it raises nothing; each key press or click after it adds
  // exactly one entry.
  tk->SetProperty(kListWindow, kList, Property::CurrentSelection, 0);
  QTest::keyClick(tree, Qt::Key_Down);
  EXPECT_EQ(selectionsSeen, std::vector<int>{1});
  const QRect third = tree->visualItemRect(tree->topLevelItem(2));
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, third.center());
  EXPECT_EQ(selectionsSeen, (std::vector<int>{1, 2}));
  QTest::keyClick(tree, Qt::Key_Home);
  EXPECT_EQ(selectionsSeen, (std::vector<int>{1, 2, 0}));
}

TEST_F(ListViewTest, ReplacingRowsTouchesOnlyChangedCellsAndKeepsTheScrollPlace) {
  std::vector<ListRow> rows;
  // Sixty rows are more than the 160-pixel view can show, so it scrolls; the ASSERT_GT below
  // relies on this.
  for (int i = 0; i < 60; ++i) rows.push_back(Row("k" + std::to_string(i), {"name", "1M", "10%", "ok"}, 10));
  tk->SetListRows(kListWindow, kList, rows);
  QTreeWidget* tree = Tree();
  // The spies are attached after the first fill, so they count only what the later calls change.
  QSignalSpy changed(tree->model(), &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(tree->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(tree->model(), &QAbstractItemModel::rowsRemoved);

  // Identical rows emit no dataChanged at all.
  tk->SetListRows(kListWindow, kList, rows);
  EXPECT_EQ(changed.count(), 0);

  rows[5].cells[3] = Ansi("完成");
  tk->SetListRows(kListWindow, kList, rows);
  // One changed cell gives exactly one dataChanged, starting at row 5, column 3, with no rows
  // inserted or removed, so rows are updated in place rather than rebuilt.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex(), tree->model()->index(5, 3));
  EXPECT_EQ(inserted.count() + removed.count(), 0);

  // The user scrolled to the end and selected a row near the top; a row
  // above it goes, and the view stays where the user left it.
  tk->SetProperty(kListWindow, kList, Property::CurrentSelection, 3);
  QScrollBar* bar = tree->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() - 1);
  // The value is read back, not assumed, because it is compared after the rows change.
  const int place = bar->value();
  rows.erase(rows.begin());
  tk->SetListRows(kListWindow, kList, rows);
  // Row 0 went, so the selected key moves from index 3 to index 2, and the view is not scrolled to
  // show it.
  EXPECT_EQ(Selection(), 2);
  EXPECT_EQ(bar->value(), place);

  // Writing the selection scrolls to the row.
  tk->SetProperty(kListWindow, kList, Property::CurrentSelection, 0);
  EXPECT_EQ(bar->value(), 0);
}

// The share of the cell's pixels that have the bar's colour.
double BarShare(const QImage& image, const QRect& cell, QColor bar) {
  int hits = 0, all = 0;
  for (int y = cell.top() + 3; y < cell.bottom() - 3; ++y)
    for (int x = cell.left() + 3; x < cell.right() - 3; ++x, ++all) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - bar.red()) + std::abs(c.green() - bar.green()) + std::abs(c.blue() - bar.blue()) < 90)
        ++hits;
    }
  return all == 0 ? 0 : double(hits) / all;
}

TEST_F(ListViewTest, ProgressColumnDrawsABarOfTheRowsProgress) {
  tk->SetListRows(
      kListWindow, kList,
      {Row("full", {"a", "", "100%"}, 100), Row("half", {"b", "", "50%"}, 50), Row("none", {"c", "", "等待"}, -1)});
  QTreeWidget* tree = Tree();
  const QImage image = tree->viewport()->grab().toImage();
  const QColor bar = tree->palette().color(QPalette::Highlight);
  auto cell = [&](int row) { return tree->visualRect(tree->model()->index(row, kProgressColumn)); };
  EXPECT_GT(BarShare(image, cell(0), bar), 0.6);
  QRect half = cell(1);
  // adjusted() moves the right edge in by half the width plus 4 pixels, so a cell 100 wide keeps
  // its left 46 pixels. These should be mostly bar at 50%, while the mirrored right part should be
  // almost free of it.
  EXPECT_GT(BarShare(image, half.adjusted(0, 0, -half.width() / 2 - 4, 0), bar), 0.6);
  EXPECT_LT(BarShare(image, half.adjusted(half.width() / 2 + 4, 0, 0, 0), bar), 0.05);
  // Progress -1 draws no bar, even though the cell holds text.
  EXPECT_LT(BarShare(image, cell(2), bar), 0.05);
  // The bar's own colour only where a bar is: the other columns stay plain.
  EXPECT_LT(BarShare(image, tree->visualRect(tree->model()->index(0, 0)), bar), 0.05);
}

TEST_F(ListViewTest, RowsCarryTooltipsAndNamesForScreenReaders) {
  ListRow row = Row("a", {"甲.zip", "1G", "30%", "下载中"}, 30);
  row.tooltip = Ansi("甲.zip\r\n来自 bigota");
  row.accessibleName = Ansi("甲.zip，下载中，百分之三十");
  tk->SetListRows(kListWindow, kList, {row, Row("b", {"乙.zip"})});
  QTreeWidget* tree = Tree();
  for (int col = 0; col < 4; ++col)
    EXPECT_EQ(tree->topLevelItem(0)->toolTip(col), QString::fromUtf8("甲.zip\n来自 bigota"));
  EXPECT_EQ(tree->topLevelItem(1)->toolTip(0), QString());

  QCoreApplication::processEvents();  // a reader asks a view that has laid out its rows
  QAccessibleInterface* view = QAccessible::queryAccessibleInterface(tree);
  ASSERT_NE(view, nullptr);
  // The table interface reads cells by row and column, the way a screen reader sees them.
  QAccessibleTableInterface* table = view->tableInterface();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->cellAt(0, 0)->text(QAccessible::Name), QString::fromUtf8("甲.zip，下载中，百分之三十"));
  // Without a name of its own, a row reads as its first cell.
  EXPECT_EQ(table->cellAt(1, 0)->text(QAccessible::Name), QString::fromUtf8("乙.zip"));

  // A changed name reaches the reader with the next rows.
  row.accessibleName = Ansi("甲.zip，已完成");
  // The list shrinks to one row whose name has changed; the same table interface must give the new
  // name.
  tk->SetListRows(kListWindow, kList, {row});
  QCoreApplication::processEvents();
  EXPECT_EQ(table->cellAt(0, 0)->text(QAccessible::Name), QString::fromUtf8("甲.zip，已完成"));
}

TEST_F(ListViewTest, TabReachesTheListButNotOneOutsideTheWindow) {
  QWidget* window = Testing(tk).WindowWidget(kListWindow);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(Tree()->focusPolicy(), Qt::StrongFocus);
  // The far list, at x 500, is outside the 400-wide client area. It is hidden and takes no focus,
  // while its Visible property still reads 1.
  EXPECT_EQ(Tree(kFarList)->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(Tree(kFarList)->isVisible());
  EXPECT_EQ(tk->GetInt(kListWindow, kFarList, Property::Visible), 1);
  Testing(tk).ControlWidget(kListWindow, kListButton)->setFocus();
  // Tab from the button, the control defined first, lands on the list.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Tree());
  // Brought into the window, it is shown and reachable.
  tk->SetProperty(kListWindow, kFarList, Property::Left, 300);
  EXPECT_TRUE(Tree(kFarList)->isVisible());
  EXPECT_EQ(Tree(kFarList)->focusPolicy(), Qt::StrongFocus);
}

TEST_F(ListViewTest, UserInputIsHeldOffWhileTheProgramAwaits) {
  tk->SetListRows(kListWindow, kList, Rows({"a", "b", "c"}));
  tk->SetProperty(kListWindow, kList, Property::CurrentSelection, 0);
  QTreeWidget* tree = Tree();
  tree->setFocus();
  std::atomic<bool> tried{false};
  // The timer fires only when AwaitOffWindowThread runs the event loop while it waits. The worker
  // below spins until the key press and the click have been delivered, so both arrive while input
  // is held.
  QTimer::singleShot(0, [&] {
    QTest::keyClick(tree, Qt::Key_Down);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(tree->topLevelItem(2)).center());
    tried = true;
  });
  EXPECT_TRUE(tk->AwaitOffWindowThread([&] {
    while (!tried) std::this_thread::yield();
  }));
  // Neither the Down key nor the click on the third row moved the selection, and no Selected event
  // was raised.
  EXPECT_EQ(Selection(), 0);
  EXPECT_TRUE(selectionsSeen.empty());
}

}  // namespace
}  // namespace kestrune
