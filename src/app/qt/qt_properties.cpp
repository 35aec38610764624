// SPDX-License-Identifier: MIT
// The property mapping: what each property reads and writes on each kind of
// control, and on the window itself.
#include <algorithm>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {

using namespace qt_detail;

// Caption and Text both read the stored caption rather than the Qt title. Width and Height add
// kFrameWidth and kFrameHeight to the client size, so the outer size is reported. Visible and
// Disabled come back as 1 or 0.
Value QtToolkit::Impl::GetWindow(Instance& inst, Property p) {
  QWidget* w = inst.widget;
  switch (p) {
    case Property::Caption:
    case Property::Text: return inst.caption;
    case Property::Left: return w->x();
    case Property::Top: return w->y();
    case Property::Width: return w->width() + kFrameWidth;
    case Property::Height: return w->height() + kFrameHeight;
    case Property::Visible: return w->isHidden() ? 0 : 1;
    case Property::Disabled: return w->isEnabled() ? 0 : 1;
    default: return EmptyValue(p);
  }
}

// Left and Top are clamped to kMinPlace..kMaxPlace and keep the other coordinate. Width and Height
// hand SetOuterSize an outer size, rebuilding the unchanged side from the client size plus frame.
// ApplyReachToAll then runs, since resizing can bring controls into or out of reach.
void QtToolkit::Impl::SetWindow(Instance& inst, Property p, const Value& v) {
  QWidget* w = inst.widget;
  switch (p) {
    case Property::Caption:
    case Property::Text:
      inst.caption = AsText(v);
      w->setWindowTitle(ToQt(inst.caption));
      break;
    case Property::Left: w->move(std::clamp(AsInt(v), kMinPlace, kMaxPlace), w->y()); break;
    case Property::Top: w->move(w->x(), std::clamp(AsInt(v), kMinPlace, kMaxPlace)); break;
    case Property::Width:
      SetOuterSize(inst, AsInt(v), w->height() + kFrameHeight);
      ApplyReachToAll(inst);
      break;
    case Property::Height:
      SetOuterSize(inst, w->width() + kFrameWidth, AsInt(v));
      ApplyReachToAll(inst);
      break;
    case Property::Visible: w->setVisible(AsInt(v) != 0); break;
    case Property::Disabled: w->setEnabled(AsInt(v) == 0); break;
    default: break;
  }
}

// Until the user edits, the stored caption is returned as set, even while textStale keeps it out
// of the widget. After an edit, each "\n" of the widget text becomes "\r\n" ("a\nb" gives
// "a\r\nb"), restoring the "\r" that ToQt drops.
Text QtToolkit::Impl::EditText(Control& c) {
  if (!c.userEdited) return c.caption;
  // What the user typed, with the line ends an edit box hands back.
  const QString typed = static_cast<QPlainTextEdit*>(c.widget)->toPlainText();
  Text text;
  for (char ch : FromQt(typed)) {
    if (ch == '\n') text += '\r';
    text += ch;
  }
  return text;
}

// An unknown window or control gives EmptyValue: empty text for text properties, 0 otherwise. An
// empty control name addresses the window itself.
Value QtToolkit::Impl::Get(std::string_view window, std::string_view control, Property p) {
  Instance* inst = FindInstance(window);
  if (inst == nullptr) return EmptyValue(p);
  if (control.empty()) return GetWindow(*inst, p);
  auto it = inst->controls.find(control);
  if (it == inst->controls.end()) return EmptyValue(p);
  Control& c = it->second;
  Realise(*inst, c);
  QWidget* w = c.widget;
  switch (p) {
    case Property::Caption:
    case Property::Text:
      switch (c.kind) {
        case ControlKind::EditBox: return EditText(c);
        case ControlKind::ComboBox: {
          // The text comes from the stored c.items at the current index. An index of -1 or beyond
          // the list gives empty text.
          const int index = static_cast<QComboBox*>(w)->currentIndex();
          return index >= 0 && index < static_cast<int>(c.items.size()) ? c.items[index] : Text();
        }
        // A status bar's text is its first panel's text, or empty when it has no panels.
        case ControlKind::StatusBar: return c.panelTexts.empty() ? Text() : c.panelTexts.front();
        default: return c.caption;
      }
    // Without a widget, the geometry falls back to the values stored from the definition or an
    // earlier Set.
    case Property::Left: return w != nullptr ? w->x() : c.left;
    case Property::Top: return w != nullptr ? w->y() : c.top;
    case Property::Width: return w != nullptr ? w->width() : c.width;
    case Property::Height: return w != nullptr ? w->height() : c.height;
    // This is the requested visibility flag, not the widget's state, which ApplyReach may hide.
    case Property::Visible: return c.visible ? 1 : 0;
    // A menu item answers from its action. isEnabledTo(inst->widget) ignores a disabled window, so
    // only the control's own state and its parents inside the window count.
    case Property::Disabled:
      if (c.action != nullptr) return c.action->isEnabled() ? 0 : 1;
      if (w == nullptr) return 0;
      return w->isEnabledTo(inst->widget) ? 0 : 1;
    case Property::TimerPeriod: return c.timerPeriod;
    // Gives the combo's index, the list's selection through ListSelection, or -1 for other kinds.
    case Property::CurrentSelection:
      if (c.kind == ControlKind::ComboBox) return static_cast<QComboBox*>(w)->currentIndex();
      return c.kind == ControlKind::ListView ? ListSelection(c) : -1;
    case Property::Address: return c.kind == ControlKind::WebBrowser ? c.browser.address : Text();
  }
  return EmptyValue(p);
}

void QtToolkit::Impl::SetTimerPeriod(Control& c, int period) {
  // A period of zero or less stops the timer and records 0.
  if (period <= 0) {
    c.timerPeriod = 0;
    c.timer->stop();
    return;
  }
  // The current value again leaves a running timer's rhythm alone.
  if (period == c.timerPeriod && c.timer->isActive()) return;
  c.timerPeriod = period;
  c.timer->start(period);
}

// Labels and buttons show page texts: what a page wrote is drawn and told as
// text, never as markup or a mnemonic (toolkit.h). The definition's captions
// were drawn as designed when the control was built.
void QtToolkit::Impl::SetCaption(Control& c, const Text& text) {
  switch (c.kind) {
    case ControlKind::Label:
    case ControlKind::TransparentLabel:
    case ControlKind::Button: {
      if (c.caption == text && c.pageCaption) return;
      c.caption = text;
      c.pageCaption = true;
      c.marker.clear();
      const QString shown = WithinDrawnLength(PageCaption(text));
      if (c.kind == ControlKind::Button)
        static_cast<QPushButton*>(c.widget)->setText(WithoutMnemonics(shown));
      else
        static_cast<QLabel*>(c.widget)->setText(shown);
      if (!c.ownAccessibleName) c.widget->setAccessibleName(shown);
      return;
    }
    case ControlKind::MenuItem:
      if (c.caption == text) return;
      c.caption = text;
      c.action->setText(ToQt(text));
      return;
    case ControlKind::EditBox:
      c.caption = text;
      c.userEdited = false;
      // The scratch boxes outside the window are never seen, and a text
      // editor lays out a megabyte entry for about a second: the text stays
      // with the control until the box comes into reach.
      c.textStale = true;
      if (c.inReach) ShowEditText(c);
      return;
    default: return;
  }
}

// Writes to an unknown window or control are dropped silently.
void QtToolkit::Impl::Set(std::string_view window, std::string_view control, Property p, const Value& v) {
  Instance* inst = FindInstance(window);
  if (inst == nullptr) return;
  if (control.empty()) {
    SetWindow(*inst, p, v);
    return;
  }
  auto it = inst->controls.find(control);
  if (it == inst->controls.end()) return;
  Control& c = it->second;
  Realise(*inst, c);
  QWidget* w = c.widget;
  switch (p) {
    case Property::Caption:
    case Property::Text: SetCaption(c, AsText(v)); return;
    case Property::Left:
    case Property::Top: {
      // Before a widget exists, the clamped value is only stored. Afterwards the widget moves and
      // ApplyReach re-checks it.
      const int value = std::clamp(AsInt(v), kMinPlace, kMaxPlace);
      if (w == nullptr) {
        (p == Property::Left ? c.left : c.top) = value;
      } else {
        w->move(p == Property::Left ? value : w->x(), p == Property::Top ? value : w->y());
        ApplyReach(*inst, c);
      }
      return;
    }
    case Property::Width:
    case Property::Height: {
      // Sizes are clamped to kMinSize..kMaxSize. A status bar re-lays its panels to the new size.
      const int value = std::clamp(AsInt(v), kMinSize, kMaxSize);
      if (w == nullptr) {
        (p == Property::Width ? c.width : c.height) = value;
      } else {
        w->resize(p == Property::Width ? value : w->width(), p == Property::Height ? value : w->height());
        if (c.kind == ControlKind::StatusBar) LayOutPanels(c);
        ApplyReach(*inst, c);
      }
      return;
    }
    case Property::Visible:
      // The flag is kept for Get, a menu item's action follows it, and ApplyReach decides what the
      // widget shows.
      c.visible = AsInt(v) != 0;
      if (c.action != nullptr) c.action->setVisible(c.visible);
      ApplyReach(*inst, c);
      return;
    case Property::Disabled:
      // Both the action and the widget are set, so a menu item and an ordinary control take the
      // same path. Zero enables.
      if (c.action != nullptr) c.action->setEnabled(AsInt(v) == 0);
      if (w != nullptr) w->setEnabled(AsInt(v) == 0);
      return;
    case Property::TimerPeriod:
      if (c.timer != nullptr) SetTimerPeriod(c, AsInt(v));
      return;
    case Property::CurrentSelection:
      if (c.kind == ControlKind::ComboBox) {
        auto* combo = static_cast<QComboBox*>(w);
        const int index = AsInt(v);
        // An index out of range clears the selection, so 5 on a three-item combo gives -1.
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
      } else if (c.kind == ControlKind::ListView) {
        // List rows are selected through SelectListRow and scrolled into view.
        SelectListRow(c, AsInt(v), /*scroll=*/true);
      }
      return;
    case Property::Address:
      // Only a web browser takes an address, and setting one starts loading it.
      if (c.kind == ControlKind::WebBrowser) StartLoad(*inst, c, AsText(v));
      return;
  }
}

// Ignored when the control is not a status bar, the panel is out of range, or the text is
// unchanged. The last case skips redrawing the label.
void QtToolkit::Impl::SetStatus(std::string_view window, std::string_view bar, int panel, const Text& text) {
  Control* c = FindControl(window, bar);
  if (c == nullptr || c->kind != ControlKind::StatusBar) return;
  if (panel < 0 || panel >= static_cast<int>(c->panels.size())) return;
  if (c->panelTexts[panel] == text) return;
  c->panelTexts[panel] = text;
  c->panels[panel]->setText(ToQt(text));
}

// Off the window thread the read goes to d_->Call. value starts as the property's empty value and
// the lambda overwrites it by reference.
Value QtToolkit::GetProperty(std::string_view window, std::string_view control, Property property) {
  if (IsWindowThread()) return d_->Get(window, control, property);
  Value value = EmptyValue(property);
  d_->Call([&] { value = d_->Get(window, control, property); });
  return value;
}

// Off the window thread the write is handed to d_->Call, like the read above.
void QtToolkit::SetProperty(std::string_view window, std::string_view control, Property property, const Value& value) {
  if (IsWindowThread()) {
    d_->Set(window, control, property, value);
    return;
  }
  d_->Call([&] { d_->Set(window, control, property, value); });
}

// Unlike SetProperty, this always goes through d_->Call, even on the window thread.
void QtToolkit::SetStatusText(std::string_view window, std::string_view statusBar, int panel, const Text& text) {
  d_->Call([&] { d_->SetStatus(window, statusBar, panel, text); });
}

// ToQt turns "\r\n" into "\n" before the text reaches the clipboard.
void QtToolkit::SetClipboardText(const Text& text) {
  d_->Call([&] { QGuiApplication::clipboard()->setText(ToQt(text)); });
}

}  // namespace kestrune
