// SPDX-License-Identifier: MIT
// Where windows stand and how big they are: a resizable window's controls
// following its size, a window opened beside another, and a geometry the
// program sets (one kept from an earlier run) brought onto a screen.
#include <algorithm>

#include <QGuiApplication>
#include <QScreen>

#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {

using namespace qt_detail;

void QtToolkit::Impl::LayOut(Instance& inst) {
  if (inst.widget == nullptr) return;
  const int dx = inst.widget->width() - inst.baseClient.width();
  const int dy = inst.widget->height() - inst.baseClient.height();
  for (auto& [name, c] : inst.controls) {
    const Anchors& a = c.anchors;
    if (c.widget == nullptr || !(a.growWidth || a.growHeight || a.followRight || a.followBottom)) continue;
    QRect r = c.base;
    if (a.followRight) r.translate(dx, 0);
    if (a.followBottom) r.translate(0, dy);
    if (a.growWidth) r.setWidth(std::max(0, r.width() + dx));
    if (a.growHeight) r.setHeight(std::max(0, r.height() + dy));
    c.widget->setGeometry(r);
  }
}

// Beside its window, never over it: to the right, else to the left, else
// below, made as small as its minimum size allows where that makes it fit;
// only a screen too small for any of them lets it overlap.
void QtToolkit::Impl::PlaceBeside(Instance& inst) {
  Instance* other = FindInstance(inst.beside);
  if (other == nullptr || other->widget == nullptr || !other->widget->isVisible()) return;
  const QRect next = other->widget->frameGeometry();
  const QScreen* screen = other->widget->screen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize frame(kFrameWidth, kFrameHeight);
  const QSize outer = inst.widget->size() + frame;
  const QSize least = inst.widget->minimumSize() + frame;
  constexpr int kGap = 4;
  const int top = std::clamp(next.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
  const int rightRoom = area.right() - next.right() - kGap;
  const int leftRoom = next.left() - kGap - area.left();
  const int belowRoom = area.bottom() - next.bottom() - kGap;
  const int aboveRoom = next.top() - kGap - area.top();
  QRect place(QPoint(), outer);
  if (rightRoom >= least.width()) {
    place.setWidth(std::min(outer.width(), rightRoom));
    place.moveTopLeft(QPoint(next.right() + 1 + kGap, top));
  } else if (leftRoom >= least.width()) {
    place.setWidth(std::min(outer.width(), leftRoom));
    place.moveTopLeft(QPoint(next.left() - kGap - place.width(), top));
  } else if (belowRoom >= least.height() || aboveRoom >= least.height()) {
    const bool below = belowRoom >= least.height();
    place.setHeight(std::min(outer.height(), below ? belowRoom : aboveRoom));
    const int left = std::clamp(next.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
    place.moveTopLeft(QPoint(left, below ? next.bottom() + 1 + kGap : next.top() - kGap - place.height()));
  } else {
    place.moveTopLeft(QPoint(std::max(area.left(), area.right() + 1 - outer.width()), top));
  }
  inst.widget->resize(place.size() - frame);
  inst.widget->move(place.topLeft());
}

void QtToolkit::Impl::SetGeometry(Instance& inst, const WindowGeometry& g) {
  if (inst.widget == nullptr) return;
  QRect r(g.left, g.top, std::clamp(g.width, kMinSize, kMaxSize), std::clamp(g.height, kMinSize, kMaxSize));
  if (inst.fixedFrame) r.setSize(inst.widget->size());
  r.setSize(r.size().expandedTo(inst.widget->minimumSize()));
  // A place on a screen that is gone (a monitor unplugged) comes back onto
  // the nearest one; the title bar stays within reach.
  const QScreen* screen = QGuiApplication::screenAt(r.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect area = screen->availableGeometry();
    r.setSize(r.size().boundedTo(area.size()).expandedTo(inst.widget->minimumSize()));
    r.moveLeft(std::clamp(r.left(), area.left(), std::max(area.left(), area.right() + 1 - r.width())));
    r.moveTop(std::clamp(r.top(), area.top(), std::max(area.top(), area.bottom() + 1 - r.height())));
  }
  inst.widget->setGeometry(r);
  inst.placed = true;
}

std::optional<WindowGeometry> QtToolkit::GetWindowGeometry(std::string_view window) {
  std::optional<WindowGeometry> geometry;
  d_->Call([&] {
    Impl::Instance* inst = d_->FindInstance(window);
    if (inst == nullptr || inst->widget == nullptr) return;
    const QRect r = inst->widget->geometry();
    geometry = WindowGeometry{r.x(), r.y(), r.width(), r.height()};
  });
  return geometry;
}

void QtToolkit::SetWindowGeometry(std::string_view window, const WindowGeometry& geometry) {
  d_->Call([&] {
    if (Impl::Instance* inst = d_->FindInstance(window)) d_->SetGeometry(*inst, geometry);
  });
}

}  // namespace kestrune
