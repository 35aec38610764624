// SPDX-License-Identifier: MIT
// Windows built from their definitions, their events, and the simulated
// modality of modal windows.
#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>

#include "app/qt/qt_combo_box.h"
#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {
namespace qt_detail {

void FrameWidget::keyPressEvent(QKeyEvent* event) {
  // Esc on a dialog means what its close box means, and goes the same way.
  if (closeOnEscape && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void FrameWidget::closeEvent(QCloseEvent* event) {
  // A copy: asking may end the program, which lets go of the original.
  const std::function<bool()> userClose = onUserClose;
  if (userClose && !userClose()) {
    event->ignore();
    return;
  }
  event->accept();
}

void FrameWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (onResize) onResize();
}

void InputBlocker::Watch() {
  if (counts_.empty() && holds_.empty()) qApp->installEventFilter(this);
}

void InputBlocker::Unwatch() {
  if (counts_.empty() && holds_.empty()) qApp->removeEventFilter(this);
}

void InputBlocker::Block(std::uint64_t window) {
  Watch();
  ++counts_[window];
}

void InputBlocker::Unblock(std::uint64_t window) {
  auto it = counts_.find(window);
  if (it == counts_.end()) return;
  if (--it->second == 0) counts_.erase(it);
  Unwatch();
}

void InputBlocker::Hold(std::uint64_t window) {
  Watch();
  ++holds_[window];
}

void InputBlocker::Release(std::uint64_t window) {
  auto it = holds_.find(window);
  if (it == holds_.end()) return;
  if (--it->second == 0) holds_.erase(it);
  Unwatch();
}

void InputBlocker::PushFront(QWidget* front) { fronts_.emplace_back(front); }

void InputBlocker::PopFront(QWidget* front) {
  for (auto it = fronts_.end(); it != fronts_.begin();) {
    if (*--it == front) {
      fronts_.erase(it);
      break;
    }
  }
}

void InputBlocker::BringFrontForward() {
  for (auto it = fronts_.rbegin(); it != fronts_.rend(); ++it) {
    QWidget* front = *it;
    if (front == nullptr || !front->isVisible()) continue;
    front->raise();
    if (!front->isActiveWindow()) front->activateWindow();
    return;
  }
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  switch (type) {
    case QEvent::WindowActivate:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::Drop: break;
    default: return false;
  }
  if (!watched->isWidgetType()) return false;
  const auto* window = dynamic_cast<const FrameWidget*>(static_cast<QWidget*>(watched)->window());
  if (window == nullptr) return false;
  const bool reached = type == QEvent::MouseButtonPress || (type == QEvent::WindowActivate && window == watched);
  if (reached && IsBlocked(window->id())) BringFrontForward();
  // An activation is only ever seen, never taken away.
  return type != QEvent::WindowActivate && Blocks(window->id());
}

namespace {

// The icon of the installed program is where the package put it: every size
// under hicolor, the theme every desktop falls back to for a program's own
// icon, in the first data folder that has it. QIcon::fromTheme would find the
// same files, but it loads the whole theme machinery to do so, some 700 KiB
// that would stay for good. The copy in the resources, in fewer sizes, serves
// a program run from its build tree.
QIcon WindowIcon(const std::string& name) {
  const QString file = QString::fromUtf8(name) + QStringLiteral(".png");
  QIcon icon;
  for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    const QDir hicolor(data + QStringLiteral("/icons/hicolor"));
    for (const QString& folder : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      const int x = static_cast<int>(folder.indexOf(QLatin1Char('x')));
      bool isSize = false;
      const int size = folder.left(x).toInt(&isSize);
      const QString path = hicolor.filePath(folder + QStringLiteral("/apps/") + file);
      if (isSize && x > 0 && folder.mid(x + 1) == folder.left(x) && QFile::exists(path))
        icon.addFile(path, QSize(size, size));
    }
    if (!icon.isNull()) return icon;
  }
  for (int size : {16, 32, 48, 256}) {
    const QString own = QStringLiteral(":/icons/%1/%2.png").arg(QString::fromUtf8(name)).arg(size);
    if (QFile::exists(own)) icon.addFile(own, QSize(size, size));
  }
  return icon;
}

void ApplyColours(QWidget* widget, const ControlDef& def) {
  if (!def.hasTextColour && !def.hasBackground) return;
  QPalette palette = widget->palette();
  if (def.hasTextColour) {
    const QColor colour(def.textColour.r, def.textColour.g, def.textColour.b);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, colour);
  }
  if (def.hasBackground) {
    const QColor colour(def.background.r, def.background.g, def.background.b);
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) palette.setColor(role, colour);
    widget->setAutoFillBackground(true);
  }
  widget->setPalette(palette);
}

}  // namespace
}  // namespace qt_detail

using namespace qt_detail;

QtToolkit::Impl::BlockScope::BlockScope(Impl& impl, std::uint64_t except, QWidget* front) : impl_(impl), front_(front) {
  for (const auto& [name, inst] : impl_.instances)
    if (inst->id != except) ids_.push_back(inst->id);
  for (auto id : ids_) impl_.blocker->Block(id);
  impl_.blocker->PushFront(front);
}

QtToolkit::Impl::BlockScope::~BlockScope() {
  impl_.blocker->PopFront(front_);
  for (auto id : ids_) impl_.blocker->Unblock(id);
}

QtToolkit::Impl::Instance* QtToolkit::Impl::FindInstance(std::string_view name) {
  auto it = instances.find(name);
  return it == instances.end() ? nullptr : it->second.get();
}

QtToolkit::Impl::Instance* QtToolkit::Impl::FindInstance(std::uint64_t id) {
  for (auto& [name, inst] : instances)
    if (inst->id == id) return inst.get();
  return nullptr;
}

QtToolkit::Impl::Control* QtToolkit::Impl::FindControl(std::string_view window, std::string_view control) {
  Instance* inst = FindInstance(window);
  if (inst == nullptr) return nullptr;
  auto it = inst->controls.find(control);
  if (it == inst->controls.end()) return nullptr;
  Realise(*inst, it->second);
  return &it->second;
}

QtToolkit::Impl::Control* QtToolkit::Impl::FindControl(std::uint64_t id, std::string_view control) {
  Instance* inst = FindInstance(id);
  if (inst == nullptr) return nullptr;
  auto it = inst->controls.find(control);
  if (it == inst->controls.end()) return nullptr;
  Realise(*inst, it->second);
  return &it->second;
}

std::string QtToolkit::Impl::HandlerKey(std::string_view window, std::string_view control, Event event) {
  std::string key(window);
  key += '\n';
  key += control;
  key += '\n';
  key += static_cast<char>('0' + static_cast<int>(event));
  return key;
}

void QtToolkit::Impl::Fire(std::string_view window, std::string_view control, Event event) {
  auto it = handlers.find(HandlerKey(window, control, event));
  if (it == handlers.end()) return;
  // A copy: the handler may end the program, which drops the table.
  const std::shared_ptr<const Handler> handler = it->second;
  const Instance* inst = FindInstance(window);
  firing.push_back(inst != nullptr ? inst->id : 0);
  (*handler)();
  firing.pop_back();
}

std::uint64_t QtToolkit::Impl::WindowToHold() {
  if (!firing.empty() && firing.back() != 0) return firing.back();
  // Asked outside any handler (a worker's request carried out here): the
  // start window, the oldest one open.
  std::uint64_t oldest = 0;
  for (const auto& [name, inst] : instances)
    if (oldest == 0 || inst->id < oldest) oldest = inst->id;
  return oldest;
}

void QtToolkit::Impl::FireFor(std::uint64_t id, const std::string& control, Event event) {
  Instance* inst = FindInstance(id);
  if (inst == nullptr) return;
  const std::string window = inst->name;
  Fire(window, control, event);
}

void QtToolkit::Impl::LayOutPanels(Control& c) {
  int x = 0;
  const int height = c.widget->height();
  for (QLabel* panel : c.panels) {
    panel->setGeometry(x, 0, panel->width(), height);
    x += panel->width();
  }
}

// Where a control's definition places it, within the limits every control
// keeps to.
QRect QtToolkit::Impl::DefinedGeometry(const ControlDef& def) {
  return {std::clamp(def.left, kMinPlace, kMaxPlace), std::clamp(def.top, kMinPlace, kMaxPlace),
          std::clamp(def.width, kMinSize, kMaxSize), std::clamp(def.height, kMinSize, kMaxSize)};
}

QtToolkit::Impl::Control QtToolkit::Impl::BuildControl(Instance& inst, QWidget* parent, const ControlDef& def) {
  Control c;
  c.name = def.name;
  c.kind = def.kind;
  const std::uint64_t id = inst.id;
  const std::string name = def.name;
  switch (def.kind) {
    case ControlKind::Label:
    case ControlKind::TransparentLabel: {
      auto* label = new QLabel(parent);
      // Never rich text: a page's markup would load images and links.
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      // A transparent label shows the window's background, not the controls
      // under it: the scrolling notice passes under the version label.
      label->setAutoFillBackground(def.kind == ControlKind::TransparentLabel);
      label->setText(ToQt(def.caption));
      c.caption = def.caption;
      c.widget = label;
      break;
    }
    case ControlKind::Button: {
      auto* button = new QPushButton(ToQt(def.caption), parent);
      button->setAutoDefault(false);
      QObject::connect(button, &QPushButton::clicked, button, [w = self, id, name] {
        if (auto s = w.lock()) s->d_->FireFor(id, name, Event::Clicked);
      });
      c.caption = def.caption;
      c.widget = button;
      break;
    }
    case ControlKind::EditBox: {
      auto* edit = new QPlainTextEdit(parent);
      edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [w = self, id, name] {
        auto s = w.lock();
        if (!s) return;
        if (Control* ctl = s->d_->FindControl(id, name); ctl != nullptr && !ctl->settingText) ctl->userEdited = true;
      });
      c.caption = def.caption;
      c.settingText = true;
      edit->setPlainText(ToQt(def.caption));
      c.settingText = false;
      c.widget = edit;
      break;
    }
    case ControlKind::ComboBox: {
      auto* combo = new FocusMarkedComboBox(parent);
      combo->setEditable(false);
      combo->setMaxVisibleItems(20);
      for (const Text& item : def.items) combo->addItem(ToQt(item));
      c.items = def.items;
      combo->setCurrentIndex(def.selected >= 0 && def.selected < combo->count() ? def.selected : -1);
      // activated: the user's choice only; a programmatic selection is silent.
      QObject::connect(combo, &QComboBox::activated, combo, [w = self, id, name](int) {
        if (auto s = w.lock()) s->d_->FireFor(id, name, Event::Selected);
      });
      c.widget = combo;
      break;
    }
    case ControlKind::Timer: {
      c.timer = new QTimer(parent);
      c.timer->setObjectName(QString::fromUtf8(def.name));
      c.timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(c.timer, &QTimer::timeout, c.timer, [w = self, id, name] {
        if (auto s = w.lock()) s->d_->FireFor(id, name, Event::Tick);
      });
      c.left = std::clamp(def.left, kMinPlace, kMaxPlace);
      c.top = std::clamp(def.top, kMinPlace, kMaxPlace);
      c.width = std::clamp(def.width, kMinSize, kMaxSize);
      c.height = std::clamp(def.height, kMinSize, kMaxSize);
      SetTimerPeriod(c, def.timerPeriod);
      break;
    }
    case ControlKind::StatusBar: {
      auto* bar = new QFrame(parent);
      for (const StatusPanel& p : def.panels) {
        auto* panel = new QLabel(bar);
        panel->setTextFormat(Qt::PlainText);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        panel->setText(ToQt(p.text));
        panel->resize(std::max(0, p.width), panel->height());
        c.panels.push_back(panel);
        c.panelTexts.push_back(p.text);
      }
      c.widget = bar;
      break;
    }
    case ControlKind::WebBrowser: {
      // Holds a place and a size; a page it loads is never drawn.
      c.widget = new QWidget(parent);
      c.widget->hide();
      break;
    }
    case ControlKind::ListView: BuildListView(inst, parent, def, c); break;
    case ControlKind::MenuItem: BuildMenuItem(inst, def, c); break;
  }
  if (c.widget != nullptr) {
    c.widget->setObjectName(QString::fromUtf8(def.name));
    c.widget->setGeometry(DefinedGeometry(def));
    if (c.kind == ControlKind::StatusBar) LayOutPanels(c);
    c.focusPolicy = c.widget->focusPolicy();
    ApplyColours(c.widget, def);
    if (def.cursor == Cursor::Hand) c.widget->setCursor(Qt::PointingHandCursor);
    c.ownAccessibleName = !def.accessibleName.empty();
    if (c.ownAccessibleName) c.widget->setAccessibleName(ToQt(def.accessibleName));
    c.anchors = def.anchors;
    c.base = c.widget->geometry();
  }
  return c;
}

std::shared_ptr<QtToolkit::Impl::Instance> QtToolkit::Impl::Build(const WindowDef& def) {
  auto inst = std::make_shared<Instance>();
  inst->id = nextWindowId++;
  inst->name = def.name;
  inst->caption = def.caption;
  inst->centred = def.centred;
  inst->fixedFrame = def.fixedFrame;
  inst->beside = def.beside;

  auto* widget = new FrameWidget(inst->id);
  inst->widget = widget;
  widget->setObjectName(QString::fromUtf8(def.name));
  Qt::WindowFlags flags =
      Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (def.minimizeButton) flags |= Qt::WindowMinimizeButtonHint;
  if (def.maximizeButton) flags |= Qt::WindowMaximizeButtonHint;
  widget->setWindowFlags(flags);
  widget->setWindowTitle(ToQt(def.caption));
  // The layouts were drawn for a 12-pixel system font.
  QFont font = widget->font();
  font.setPixelSize(12);
  widget->setFont(font);
  if (!def.iconResource.empty()) {
    // Looking the icon up in the theme and decoding its pictures takes longer
    // than drawing the window: a window opened before the program's first
    // frame gets its icon with the rest of the work put off until after it.
    auto applyIcon = [target = QPointer<QWidget>(widget), name = def.iconResource] {
      if (target.isNull()) return;
      const QIcon icon = WindowIcon(name);
      if (!icon.isNull()) target->setWindowIcon(icon);
    };
    if (frameDrawn) {
      applyIcon();
    } else {
      afterFirstFrame.emplace_back(std::move(applyIcon));
      WatchFirstFrame();
    }
  }
  widget->closeOnEscape = def.closeOnEscape;
  SetOuterSize(*inst, def.width, def.height);
  inst->baseClient = widget->size();
  if (!def.fixedFrame)
    widget->setMinimumSize(std::max(0, def.minWidth - kFrameWidth), std::max(0, def.minHeight - kFrameHeight));
  if (!def.centred) widget->move(def.left, def.top);
  const std::uint64_t id = inst->id;
  widget->onUserClose = [w = self, id] {
    auto s = w.lock();
    return !s || s->d_->UserClose(id);
  };
  // A text editor lays out its empty document and loads a font engine as it
  // is made, and the scratch boxes outside the window are never seen: they
  // wait until the window's first frame is on the screen.
  const QRect client(QPoint(0, 0), widget->size());
  bool deferred = false;
  for (const ControlDef& cd : def.controls) {
    Control control;
    if (!frameDrawn && def.fixedFrame && cd.kind == ControlKind::EditBox && !client.intersects(DefinedGeometry(cd))) {
      control.name = cd.name;
      control.kind = cd.kind;
      control.inReach = false;
      control.caption = cd.caption;
      control.deferred = std::make_shared<const ControlDef>(cd);
      deferred = true;
    } else {
      control = BuildControl(*inst, widget, cd);
    }
    inst->controls.insert_or_assign(cd.name, std::move(control));
  }
  for (auto& [name, c] : inst->controls) ApplyReach(*inst, c);
  if (deferred) {
    afterFirstFrame.emplace_back([this, id] {
      if (Instance* built = FindInstance(id)) RealiseAll(*built);
    });
    WatchFirstFrame();
  }
  if (!def.fixedFrame) {
    Instance* raw = inst.get();
    widget->onResize = [raw, w = self] {
      if (auto s = w.lock()) s->d_->LayOut(*raw);
    };
  }
  return inst;
}

// Clipping hides a control outside the client area from the eye only: Tab
// would still reach it and Space click it, and screen readers would list it as
// showing. So a control wholly outside is not shown at all and takes no focus,
// while its Visible property reads as written; the program's own clicks on it
// still run its handler.
void QtToolkit::Impl::ApplyReach(const Instance& inst, Control& c) {
  if (c.widget == nullptr || c.kind == ControlKind::WebBrowser) return;
  const QRect client(QPoint(0, 0), inst.widget->size());
  const bool outside = !client.intersects(c.widget->geometry());
  c.inReach = !outside;
  c.widget->setFocusPolicy(outside ? Qt::NoFocus : c.focusPolicy);
  if (c.inReach && c.textStale) ShowEditText(c);
  c.widget->setVisible(c.visible && !outside);
}

// Nothing has seen or changed a deferred control yet: it is built as its
// definition has it. Being outside the window, it is neither shown nor
// reached by Tab, so coming last among the window's children changes nothing.
void QtToolkit::Impl::Realise(Instance& inst, Control& c) {
  if (!c.deferred || inst.widget == nullptr) return;
  const std::shared_ptr<const ControlDef> def = std::move(c.deferred);
  c = BuildControl(inst, inst.widget, *def);
  ApplyReach(inst, c);
}

void QtToolkit::Impl::RealiseAll(Instance& inst) {
  for (auto& [name, c] : inst.controls) Realise(inst, c);
}

void QtToolkit::Impl::ShowEditText(Control& c) {
  c.textStale = false;
  c.settingText = true;
  static_cast<QPlainTextEdit*>(c.widget)->setPlainText(ToQt(c.caption));
  c.settingText = false;
}

void QtToolkit::Impl::ApplyReachToAll(Instance& inst) {
  for (auto& [name, c] : inst.controls) ApplyReach(inst, c);
}

void QtToolkit::Impl::SetOuterSize(Instance& inst, int width, int height) {
  const QSize client(std::max(0, std::clamp(width, kMinSize, kMaxSize) - kFrameWidth),
                     std::max(0, std::clamp(height, kMinSize, kMaxSize) - kFrameHeight));
  if (inst.fixedFrame)
    inst.widget->setFixedSize(client);
  else
    inst.widget->resize(client);
}

void QtToolkit::Impl::Show(Instance& inst) {
  if (!inst.placed && !inst.beside.empty() && FindInstance(inst.beside) != nullptr) {
    PlaceBeside(inst);
  } else if (inst.centred && !inst.placed) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      const QSize outer = inst.widget->size() + QSize(kFrameWidth, kFrameHeight);
      inst.widget->move(area.center().x() - outer.width() / 2 + 1, area.center().y() - outer.height() / 2 + 1);
    }
  }
  // A window shown for the first time comes up on top already.
  inst.widget->show();
  inst.widget->activateWindow();
}

QtToolkit::Impl::Instance* QtToolkit::Impl::Owner(std::uint64_t except) {
  Instance* owner = nullptr;
  for (auto& [name, other] : instances)
    if (other->id != except && other->widget != nullptr && other->widget->isVisible() &&
        (owner == nullptr || other->id > owner->id))
      owner = other.get();
  return owner;
}

QWidget* QtToolkit::Impl::BoxOwner() {
  if (auto* active = dynamic_cast<FrameWidget*>(QApplication::activeWindow());
      active != nullptr && FindInstance(active->id()) != nullptr)
    return active;
  Instance* newest = Owner(0);
  return newest != nullptr ? newest->widget : nullptr;
}

// A modal window that the desktop knew nothing of would open anywhere, fall
// behind its owner and minimise alone, leaving the owner looking dead. As a
// dialog with its owner as transient parent it stays above it, minimises and
// restores with it and is shown as the active window; its place stays the one
// its definition gives.
void QtToolkit::Impl::MakeDialogOf(Instance& inst, Instance* owner) {
  FrameWidget* w = inst.widget;
  w->closeOnEscape = true;
  const QPoint place = w->pos();
  w->setWindowFlags((w->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
  w->move(place);
  if (owner == nullptr || owner->widget == nullptr) return;
  w->winId();  // the native window, to carry the transient parent
  if (QWindow* handle = w->windowHandle(); handle != nullptr && owner->widget->windowHandle() != nullptr)
    handle->setTransientParent(owner->widget->windowHandle());
}

bool QtToolkit::Impl::IsCurrent(const std::shared_ptr<Instance>& inst) {
  auto it = instances.find(inst->name);
  return it != instances.end() && it->second == inst;
}

void QtToolkit::Impl::Dispose(Instance& inst) {
  for (auto& [name, c] : inst.controls)
    if (c.timer != nullptr) c.timer->stop();
  if (inst.modalLoop != nullptr) inst.modalLoop->exit();
  if (inst.widget != nullptr) {
    inst.widget->onUserClose = nullptr;
    inst.widget->onResize = nullptr;
    inst.widget->hide();
    // Later: a handler of this window may still be running.
    inst.widget->deleteLater();
    inst.widget = nullptr;
  }
}

void QtToolkit::Impl::Load(std::string_view name, bool modal) {
  if (endBegun || finished) return;
  auto d = defs.find(name);
  if (d == defs.end()) return;
  std::shared_ptr<Instance> inst = Build(d->second);
  if (auto old = instances.find(name); old != instances.end()) {
    std::shared_ptr<Instance> previous = old->second;
    instances.erase(old);
    Dispose(*previous);
  }
  instances.emplace(inst->name, inst);
  Fire(inst->name, "", Event::Created);
  if (!IsCurrent(inst)) return;
  if (modal) MakeDialogOf(*inst, Owner(inst->id));
  Show(*inst);
  if (!modal) return;
  BlockScope scope(*this, inst->id, inst->widget);
  QEventLoop loop;
  inst->modalLoop = &loop;
  if (IsCurrent(inst) && !endBegun) loop.exec();
  inst->modalLoop = nullptr;
}

bool QtToolkit::Impl::UserClose(std::uint64_t id) {
  if (blocker->IsBlocked(id)) return false;
  if (Instance* inst = FindInstance(id); inst != nullptr) {
    if (auto it = closeHandlers.find(inst->name); it != closeHandlers.end()) {
      // A copy: the handler may end the program, which drops the table.
      const std::shared_ptr<const std::function<bool()>> mayClose = it->second;
      if (!(*mayClose)()) return false;
    }
  }
  CloseInstance(id);
  return true;
}

void QtToolkit::Impl::CloseInstance(std::uint64_t id) {
  for (auto it = instances.begin(); it != instances.end(); ++it) {
    if (it->second->id != id) continue;
    std::shared_ptr<Instance> inst = it->second;
    instances.erase(it);
    Dispose(*inst);
    // The program ends with its last window.
    if (instances.empty() && mainLoop != nullptr) BeginEnd(0);
    return;
  }
}

void QtToolkit::DefineWindow(const WindowDef& def) {
  d_->Call([&] { d_->defs.insert_or_assign(def.name, def); });
}

void QtToolkit::SetHandler(std::string_view window, std::string_view control, Event event, Handler handler) {
  d_->Call([&] {
    d_->handlers.insert_or_assign(Impl::HandlerKey(window, control, event),
                                  std::make_shared<const Handler>(std::move(handler)));
  });
}

void QtToolkit::SetCloseHandler(std::string_view window, std::function<bool()> mayClose) {
  d_->Call([&] {
    d_->closeHandlers.insert_or_assign(std::string(window),
                                       std::make_shared<const std::function<bool()>>(std::move(mayClose)));
  });
}

void QtToolkit::LoadWindow(std::string_view window, bool modal) {
  auto keep = shared_from_this();
  d_->Call([&] { d_->Load(window, modal); });
}

void QtToolkit::DestroyWindow(std::string_view window) {
  d_->Call([&] {
    Impl::Instance* inst = d_->FindInstance(window);
    if (inst == nullptr) return;
    // Queued: the window goes once the running handler has returned.
    QMetaObject::invokeMethod(
        d_->context,
        [w = d_->self, id = inst->id] {
          if (auto s = w.lock()) s->d_->CloseInstance(id);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace kestrune
