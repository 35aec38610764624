// SPDX-License-Identifier: MIT
#include "app/qt/qt_combo_box.h"

#include <QPainter>
#include <QPen>

namespace kestrune::qt_detail {

namespace {

// Inside the list's own frame, clear of its edge.
constexpr int kFocusInset = 2;

}  // namespace

void FocusMarkedComboBox::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  if (!hasFocus()) return;
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::ButtonText), 1, Qt::DotLine));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect().adjusted(kFocusInset, kFocusInset, -kFocusInset - 1, -kFocusInset - 1));
}

}  // namespace kestrune::qt_detail
