// SPDX-License-Identifier: MIT
// The window's right-click menu: its menu items are actions of the window,
// so their shortcuts work whichever control has the focus, and the menu lists
// them in the order of the definition.
#include <algorithm>

#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QMenu>

#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {
namespace qt_detail {

// A menu that pops up and returns: QMenu::exec would run its own loop inside
// the event handler, and a handler of ours inside that.
void FrameWidget::contextMenuEvent(QContextMenuEvent* event) {
  QList<QAction*> items;
  for (QAction* a : actions())
    if (!a->property("keyOnly").toBool()) items.push_back(a);
  if (std::none_of(items.begin(), items.end(), [](const QAction* a) { return a->isVisible(); })) {
    event->ignore();
    return;
  }
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addActions(items);
  menu->popup(event->globalPos());
  event->accept();
}

}  // namespace qt_detail

using namespace qt_detail;

void QtToolkit::Impl::BuildMenuItem(Instance& inst, const ControlDef& def, Control& c) {
  // The window is not among the open ones yet: its list is found in it.
  Control* list = nullptr;
  if (auto it = inst.controls.find(def.menuOf); !def.menuOf.empty() && it != inst.controls.end())
    list = it->second.kind == ControlKind::ListView ? &it->second : nullptr;
  auto* action = new QAction(ToQt(def.caption), list != nullptr ? list->widget : inst.widget);
  action->setObjectName(QString::fromUtf8(def.name));
  action->setProperty("keyOnly", def.keyOnly);
  if (!def.shortcut.empty()) {
    const QKeySequence key(QString::fromStdString(def.shortcut), QKeySequence::PortableText);
    QList<QKeySequence> keys{key};
    // Return and the keypad's Enter are one key to the user.
    if (key == QKeySequence(Qt::Key_Return)) keys.push_back(QKeySequence(Qt::Key_Enter));
    action->setShortcuts(keys);
    // A row menu's keys act on the rows only while the list has the focus.
    action->setShortcutContext(list != nullptr ? Qt::WidgetShortcut : Qt::WindowShortcut);
  }
  // The input blocker filters events to widgets; a shortcut goes to the
  // action itself, and an open menu is a window of its own.
  QObject::connect(action, &QAction::triggered, action, [w = self, id = inst.id, name = def.name] {
    auto s = w.lock();
    if (!s || s->d_->blocker->Blocks(id)) return;
    s->d_->FireFor(id, name, Event::Clicked);
  });
  if (list != nullptr)
    AddRowMenuItem(*list, action);
  else
    inst.widget->addAction(action);
  c.action = action;
  c.caption = def.caption;
  c.left = std::clamp(def.left, kMinPlace, kMaxPlace);
  c.top = std::clamp(def.top, kMinPlace, kMaxPlace);
  c.width = std::clamp(def.width, kMinSize, kMaxSize);
  c.height = std::clamp(def.height, kMinSize, kMaxSize);
}

}  // namespace kestrune
