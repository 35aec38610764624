// SPDX-License-Identifier: MIT
// List views: rows of cells under column headings, one row selected or
// several, a progress column drawn as a bar, sorted by the heading the user
// clicked, with a row menu. The rows are replaced every second or so, so a
// replacement touches only the cells that changed and leaves the selection
// on its rows, the order the user chose and the view where the user scrolled
// it.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {
namespace qt_detail {
namespace {

constexpr int kProgressRole = Qt::UserRole + 1;
constexpr int kKeyRole = Qt::UserRole + 2;
constexpr int kSortRole = Qt::UserRole + 3;
constexpr int kOrderRole = Qt::UserRole + 4;  // the row's place in the program's order

// Sorts a column by its value where the column asks for it, else by its text;
// rows that compare equal keep the program's order.
class RowItem : public QTreeWidgetItem {
 public:
  explicit RowItem(const std::vector<ListColumn>* columns) : columns_(columns) {}

  bool operator<(const QTreeWidgetItem& other) const override {
    const int col = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    const auto column = static_cast<std::size_t>(std::max(col, 0));
    if (column < columns_->size() && (*columns_)[column].sortsByValue) {
      const qlonglong a = data(col, kSortRole).toLongLong(), b = other.data(col, kSortRole).toLongLong();
      if (a != b) return a < b;
    } else if (const int c = text(col).localeAwareCompare(other.text(col)); c != 0) {
      return c < 0;
    }
    // Equal rows in the program's order, whichever way the column sorts.
    const bool descending =
        treeWidget() != nullptr && treeWidget()->header()->sortIndicatorOrder() == Qt::DescendingOrder;
    const bool before = data(0, kOrderRole).toInt() < other.data(0, kOrderRole).toInt();
    return descending ? !before : before;
  }

 private:
  const std::vector<ListColumn>* columns_;
};

// Draws the cells of the progress columns as a bar with the cell's text on
// it; a row without progress (-1) shows the text alone.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  ProgressDelegate(std::set<int> columns, QObject* parent)
      : QStyledItemDelegate(parent), columns_(std::move(columns)) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QVariant progress = index.data(kProgressRole);
    if (columns_.count(index.column()) == 0 || !progress.isValid() || progress.toInt() < 0) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    // The cell's background and selection as for any cell, the bar over it.
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QString text = cell.text;
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    QStyleOptionProgressBar bar;
    bar.QStyleOption::operator=(option);
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.state = (option.state & QStyle::State_Enabled) | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = std::min(progress.toInt(), 100);
    bar.text = text;
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  }

 private:
  std::set<int> columns_;
};

QString CellText(const ListRow& row, std::size_t column) {
  return column < row.cells.size() ? ToQt(row.cells[column]) : QString();
}

// Writes into the item only what differs from what it shows (`old`, null for
// a new item): a write redraws the cell, and a screen reader hears of it.
void Fill(QTreeWidgetItem* item, const ListRow& row, const ListRow* old, int columns,
          const std::vector<ListColumn>& defs) {
  for (int col = 0; col < columns; ++col) {
    const auto column = static_cast<std::size_t>(col);
    const Text& now = column < row.cells.size() ? row.cells[column] : Text();
    if (old == nullptr || now != (column < old->cells.size() ? old->cells[column] : Text()))
      item->setText(col, CellText(row, column));
    if (defs[column].progress && (old == nullptr || old->progress != row.progress))
      item->setData(col, kProgressRole, row.progress);
    if (defs[column].sortsByValue) {
      const qlonglong value = column < row.sortValues.size() ? row.sortValues[column] : 0;
      if (old == nullptr || item->data(col, kSortRole).toLongLong() != value) item->setData(col, kSortRole, value);
    }
  }
  if (old == nullptr || old->tooltip != row.tooltip) {
    const QString tip = ToQt(row.tooltip);
    for (int col = 0; col < columns; ++col) item->setToolTip(col, tip);
  }
  // Read for the row as the focus reaches it: the first cell stands for it.
  if (old == nullptr || old->accessibleName != row.accessibleName)
    item->setData(0, Qt::AccessibleTextRole, ToQt(row.accessibleName));
}

// While it lives, selection changes are the program's: Selected stays quiet.
class QuietSelection {
 public:
  explicit QuietSelection(bool& quiet) : quiet_(quiet), was_(quiet) { quiet_ = true; }
  ~QuietSelection() { quiet_ = was_; }
  QuietSelection(const QuietSelection&) = delete;
  QuietSelection& operator=(const QuietSelection&) = delete;

 private:
  bool& quiet_;
  bool was_;
};

}  // namespace
}  // namespace qt_detail

using namespace qt_detail;

void QtToolkit::Impl::BuildListView(Instance& inst, QWidget* parent, const ControlDef& def, Control& c) {
  auto* tree = new QTreeWidget(parent);
  tree->setRootIsDecorated(false);
  tree->setItemsExpandable(false);
  tree->setSelectionMode(def.multiSelect ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree->setUniformRowHeights(true);
  // The end of a long name tells packages apart (version, checksum, type):
  // a name too long for its column loses its middle.
  tree->setTextElideMode(Qt::ElideMiddle);
  tree->setAllColumnsShowFocus(true);
  tree->setSortingEnabled(false);
  tree->setFocusPolicy(Qt::StrongFocus);
  QHeaderView* header = tree->header();
  header->setSectionsClickable(def.sortable);
  header->setSectionsMovable(false);
  if (def.sortable) {
    // Unsorted until the user clicks a heading: the program's order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
    QObject::connect(header, &QHeaderView::sortIndicatorChanged, tree, [tree](int column, Qt::SortOrder order) {
      if (column >= 0) tree->sortItems(column, order);
    });
  }
  QStringList headings;
  std::set<int> progressColumns;
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    headings << ToQt(def.columns[i].title);
    if (def.columns[i].progress) progressColumns.insert(static_cast<int>(i));
  }
  tree->setColumnCount(static_cast<int>(def.columns.size()));
  tree->setHeaderLabels(headings);
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    tree->setColumnWidth(static_cast<int>(i), std::max(0, def.columns[i].width));
    if (def.columns[i].stretch) {
      header->setStretchLastSection(false);
      header->setSectionResizeMode(static_cast<int>(i), QHeaderView::Stretch);
    }
  }
  c.columns = def.columns;
  if (!progressColumns.empty()) tree->setItemDelegate(new ProgressDelegate(std::move(progressColumns), tree));
  // The selection, not the current row: focusing the view makes its first
  // row current without selecting it, which is no choice of the user's.
  QObject::connect(tree, &QTreeWidget::itemSelectionChanged, tree, [w = self, id = inst.id, name = def.name] {
    auto s = w.lock();
    if (!s) return;
    Control* ctl = s->d_->FindControl(id, name);
    if (ctl != nullptr && !ctl->quietSelection) s->d_->FireFor(id, name, Event::Selected);
  });
  c.widget = tree;
}

namespace {

std::string KeyOf(const QTreeWidgetItem* item) { return item->data(0, kKeyRole).toString().toStdString(); }

QTreeWidgetItem* ItemOf(const QTreeWidget* tree, const std::string& key) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (KeyOf(tree->topLevelItem(i)) == key) return tree->topLevelItem(i);
  return nullptr;
}

}  // namespace

std::vector<std::string> QtToolkit::Impl::ListSelectedKeys(const Control& c) {
  const auto* tree = static_cast<const QTreeWidget*>(c.widget);
  std::set<std::string> selected;
  for (const QTreeWidgetItem* item : tree->selectedItems()) selected.insert(KeyOf(item));
  std::vector<std::string> keys;
  for (const ListRow& row : c.rows)
    if (selected.count(row.key) != 0) keys.push_back(row.key);
  return keys;
}

int QtToolkit::Impl::ListSelection(const Control& c) {
  const std::vector<std::string> keys = ListSelectedKeys(c);
  if (keys.empty()) return -1;
  for (std::size_t i = 0; i < c.rows.size(); ++i)
    if (c.rows[i].key == keys.front()) return static_cast<int>(i);
  return -1;
}

void QtToolkit::Impl::SelectListRow(Control& c, int index, bool scroll) {
  auto* tree = static_cast<QTreeWidget*>(c.widget);
  QuietSelection quiet(c.quietSelection);
  QTreeWidgetItem* item = index >= 0 && index < static_cast<int>(c.rows.size())
                              ? ItemOf(tree, c.rows[static_cast<std::size_t>(index)].key)
                              : nullptr;
  tree->clearSelection();
  if (item == nullptr) {
    tree->setCurrentItem(nullptr);
    return;
  }
  tree->setCurrentItem(item);
  item->setSelected(true);
  if (scroll) tree->scrollToItem(item);
}

void QtToolkit::Impl::SetRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) {
  Control* c = FindControl(window, listView);
  if (c == nullptr || c->kind != ControlKind::ListView) return;
  auto* tree = static_cast<QTreeWidget*>(c->widget);
  const int columns = tree->columnCount();

  const std::vector<std::string> selectedKeys = ListSelectedKeys(*c);
  const std::string currentKey = tree->currentItem() != nullptr ? KeyOf(tree->currentItem()) : std::string();
  const int scrollX = tree->horizontalScrollBar()->value();
  const int scrollY = tree->verticalScrollBar()->value();

  QuietSelection quiet(c->quietSelection);
  // Rows are kept by key: a row whose key stays keeps its item, and only its
  // changed cells are written.
  std::map<std::string, const ListRow*> old;
  for (const ListRow& row : c->rows) old.emplace(row.key, &row);
  std::map<std::string, QTreeWidgetItem*> items;
  std::set<std::string> wanted;
  for (const ListRow& row : rows) wanted.insert(row.key);
  // Sorting again costs a redraw of the whole view: only when a row came,
  // went or changed what it shows.
  bool changed = false;
  for (int i = tree->topLevelItemCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    if (wanted.count(KeyOf(item)) == 0 || items.count(KeyOf(item)) != 0 || old.count(KeyOf(item)) == 0) {
      delete tree->takeTopLevelItem(i);
      changed = true;
    } else {
      items.emplace(KeyOf(item), item);
    }
  }
  QList<QTreeWidgetItem*> added;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ListRow& row = rows[i];
    auto it = items.find(row.key);
    QTreeWidgetItem* item = nullptr;
    if (it != items.end()) {
      item = it->second;
      const ListRow* was = old[row.key];
      changed = changed || was->cells != row.cells || was->sortValues != row.sortValues;
      Fill(item, row, was, columns, c->columns);
    } else {
      item = new RowItem(&c->columns);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren);
      item->setData(0, kKeyRole, QString::fromStdString(row.key));
      Fill(item, row, nullptr, columns, c->columns);
      items[row.key] = item;
      added.push_back(item);
    }
    if (item->data(0, kOrderRole).toInt() != static_cast<int>(i) || !item->data(0, kOrderRole).isValid())
      item->setData(0, kOrderRole, static_cast<int>(i));
  }
  if (!added.isEmpty()) tree->addTopLevelItems(added);
  c->rows = rows;

  const int sortColumn = tree->header()->isSortIndicatorShown() ? tree->header()->sortIndicatorSection() : -1;
  if (sortColumn >= 0 && sortColumn < columns) {
    if (changed || !added.isEmpty()) tree->sortItems(sortColumn, tree->header()->sortIndicatorOrder());
  } else {
    // The program's order: only rows out of place move.
    bool inOrder = true;
    for (int i = 0; i < tree->topLevelItemCount() && inOrder; ++i)
      inOrder = KeyOf(tree->topLevelItem(i)) == rows[static_cast<std::size_t>(i)].key;
    if (!inOrder) {
      // Taken out one by one under a selection of many ranges, each row would
      // move every range: the selection comes back whole below.
      tree->clearSelection();
      QList<QTreeWidgetItem*> all;
      while (tree->topLevelItemCount() > 0) all.push_back(tree->takeTopLevelItem(0));
      std::sort(all.begin(), all.end(), [](const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
        return a->data(0, kOrderRole).toInt() < b->data(0, kOrderRole).toInt();
      });
      tree->addTopLevelItems(all);
    }
  }

  // The selection stays on the rows of the same keys.
  std::set<std::string> keep;
  for (const std::string& key : selectedKeys)
    if (wanted.count(key) != 0) keep.insert(key);
  std::set<std::string> now;
  for (const QTreeWidgetItem* item : tree->selectedItems()) now.insert(KeyOf(item));
  if (now != keep) {
    // One selection of the runs of rows as they stand: a row at a time, each
    // would be merged into all the rows selected before it.
    QItemSelection selection;
    const QAbstractItemModel* model = tree->model();
    const int last = std::max(columns - 1, 0);
    for (int i = 0; i < tree->topLevelItemCount();) {
      if (keep.count(KeyOf(tree->topLevelItem(i))) == 0) {
        ++i;
        continue;
      }
      int end = i;
      while (end + 1 < tree->topLevelItemCount() && keep.count(KeyOf(tree->topLevelItem(end + 1))) != 0) ++end;
      selection.append(QItemSelectionRange(model->index(i, 0), model->index(end, last)));
      i = end + 1;
    }
    tree->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  }
  if (keep.empty()) {
    if (tree->currentItem() != nullptr) tree->setCurrentItem(nullptr);
  } else if (keep.count(currentKey) != 0 && tree->currentItem() != items[currentKey]) {
    tree->setCurrentItem(items[currentKey], 0, QItemSelectionModel::NoUpdate);
  }
  // Moving the selection scrolls to it; the user's place in the list wins.
  tree->horizontalScrollBar()->setValue(scrollX);
  tree->verticalScrollBar()->setValue(scrollY);
}

// The row menu: the list's own menu items, for the rows under the pointer.
// A right click on a row not selected selects it alone first, as file
// managers do; it pops up and returns, like the window's menu.
void QtToolkit::Impl::AddRowMenuItem(Control& list, QAction* action) {
  auto* tree = static_cast<QTreeWidget*>(list.widget);
  tree->addAction(action);
  if (tree->contextMenuPolicy() == Qt::CustomContextMenu) return;
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(tree, &QWidget::customContextMenuRequested, tree, [tree](const QPoint& pos) {
    if (QTreeWidgetItem* item = tree->itemAt(pos); item != nullptr && !item->isSelected()) {
      tree->clearSelection();
      tree->setCurrentItem(item);
      item->setSelected(true);
    }
    auto* menu = new QMenu(tree);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (QAction* a : tree->actions())
      if (!a->property("keyOnly").toBool()) menu->addAction(a);
    menu->popup(tree->viewport()->mapToGlobal(pos));
  });
}

std::vector<std::string> QtToolkit::SelectedListKeys(std::string_view window, std::string_view listView) {
  std::vector<std::string> keys;
  d_->Call([&] {
    Impl::Control* c = d_->FindControl(window, listView);
    if (c != nullptr && c->kind == ControlKind::ListView) keys = Impl::ListSelectedKeys(*c);
  });
  return keys;
}

void QtToolkit::SetListRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) {
  d_->Call([&] { d_->SetRows(window, listView, rows); });
}

}  // namespace kestrune
