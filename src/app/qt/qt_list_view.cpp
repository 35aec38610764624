// SPDX-License-Identifier: MIT
// List views: rows of cells under column headings, one row selected, a
// progress column drawn as a bar. The rows are replaced every second or so,
// so a replacement touches only the cells that changed and leaves the
// selection on its row and the view where the user scrolled it.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <QApplication>
#include <QHeaderView>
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
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree->setUniformRowHeights(true);
  // The end of a long name tells packages apart (version, checksum, type):
  // a name too long for its column loses its middle.
  tree->setTextElideMode(Qt::ElideMiddle);
  tree->setAllColumnsShowFocus(true);
  tree->setSortingEnabled(false);
  tree->setFocusPolicy(Qt::StrongFocus);
  tree->header()->setSectionsClickable(false);
  tree->header()->setSectionsMovable(false);
  QStringList headings;
  std::set<int> progressColumns;
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    headings << ToQt(def.columns[i].title);
    if (def.columns[i].progress) progressColumns.insert(static_cast<int>(i));
  }
  tree->setColumnCount(static_cast<int>(def.columns.size()));
  tree->setHeaderLabels(headings);
  for (std::size_t i = 0; i < def.columns.size(); ++i)
    tree->setColumnWidth(static_cast<int>(i), std::max(0, def.columns[i].width));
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

int QtToolkit::Impl::ListSelection(const Control& c) {
  const auto* tree = static_cast<const QTreeWidget*>(c.widget);
  const QList<QTreeWidgetItem*> selected = tree->selectedItems();
  return selected.isEmpty() ? -1 : tree->indexOfTopLevelItem(selected.front());
}

void QtToolkit::Impl::SelectListRow(Control& c, int index, bool scroll) {
  auto* tree = static_cast<QTreeWidget*>(c.widget);
  QuietSelection quiet(c.quietSelection);
  QTreeWidgetItem* item = index >= 0 ? tree->topLevelItem(index) : nullptr;
  if (item == nullptr) {
    tree->clearSelection();
    tree->setCurrentItem(nullptr);
    return;
  }
  tree->setCurrentItem(item);
  if (scroll) tree->scrollToItem(item);
}

void QtToolkit::Impl::SetRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) {
  Control* c = FindControl(window, listView);
  if (c == nullptr || c->kind != ControlKind::ListView) return;
  auto* tree = static_cast<QTreeWidget*>(c->widget);
  const int columns = tree->columnCount();

  std::optional<std::string> selectedKey;
  if (const int selected = ListSelection(*c); selected >= 0 && selected < static_cast<int>(c->rows.size()))
    selectedKey = c->rows[selected].key;
  const int scrollX = tree->horizontalScrollBar()->value();
  const int scrollY = tree->verticalScrollBar()->value();

  QuietSelection quiet(c->quietSelection);
  // Rows are kept by place: a row that moved has its cells rewritten where
  // it now stands, and the selection follows its key.
  const int keep = std::min(tree->topLevelItemCount(), static_cast<int>(rows.size()));
  while (tree->topLevelItemCount() > keep) delete tree->takeTopLevelItem(tree->topLevelItemCount() - 1);
  for (int i = 0; i < keep; ++i) Fill(tree->topLevelItem(i), rows[i], &c->rows[i], columns, c->columns);
  QList<QTreeWidgetItem*> added;
  for (std::size_t i = keep; i < rows.size(); ++i) {
    auto* item = new QTreeWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren);
    Fill(item, rows[i], nullptr, columns, c->columns);
    added.push_back(item);
  }
  if (!added.isEmpty()) tree->addTopLevelItems(added);
  c->rows = rows;

  int target = -1;
  if (selectedKey) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const ListRow& r) { return r.key == *selectedKey; });
    if (it != rows.end()) target = static_cast<int>(it - rows.begin());
  }
  if (target != ListSelection(*c)) SelectListRow(*c, target, /*scroll=*/false);
  // Moving the selection scrolls to it; the user's place in the list wins.
  tree->horizontalScrollBar()->setValue(scrollX);
  tree->verticalScrollBar()->setValue(scrollY);
}

void QtToolkit::SetListRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) {
  d_->Call([&] { d_->SetRows(window, listView, rows); });
}

}  // namespace kestrune
