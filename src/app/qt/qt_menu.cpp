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
  const QList<QAction*> items = actions();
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
  auto* action = new QAction(ToQt(def.caption), inst.widget);
  action->setObjectName(QString::fromUtf8(def.name));
  if (!def.shortcut.empty()) {
    action->setShortcut(QKeySequence(QString::fromStdString(def.shortcut), QKeySequence::PortableText));
    action->setShortcutContext(Qt::WindowShortcut);
  }
  // The input blocker filters events to widgets; a shortcut goes to the
  // action itself, and an open menu is a window of its own.
  QObject::connect(action, &QAction::triggered, action, [w = self, id = inst.id, name = def.name] {
    auto s = w.lock();
    if (!s || s->d_->blocker->Blocks(id)) return;
    s->d_->FireFor(id, name, Event::Clicked);
  });
  inst.widget->addAction(action);
  c.action = action;
  c.caption = def.caption;
  c.left = std::clamp(def.left, kMinPlace, kMaxPlace);
  c.top = std::clamp(def.top, kMinPlace, kMaxPlace);
  c.width = std::clamp(def.width, kMinSize, kMaxSize);
  c.height = std::clamp(def.height, kMinSize, kMaxSize);
}

}  // namespace kestrune
