// SPDX-License-Identifier: MIT
// A marker drawn after a label's caption, on screen only: the caption the
// program wrote stays what the Caption property reads. Writing another
// caption redraws the label without it (qt_properties.cpp).
#include <QLabel>

#include "app/qt/qt_text.h"
#include "app/qt/qt_toolkit_impl.h"

namespace kestrune {

using namespace qt_detail;

void QtToolkit::SetCaptionMarker(std::string_view window, std::string_view control, const Text& marker) {
  d_->Call([&] {
    Impl::Control* c = d_->FindControl(window, control);
    if (c == nullptr || (c->kind != ControlKind::Label && c->kind != ControlKind::TransparentLabel)) return;
    // The caption as SetCaption drew it: a page's markup and entities must
    // not come back with the marker, nor when it is taken off again.
    const QString caption = c->pageCaption ? PageCaption(c->caption) : ToQt(c->caption);
    // The window sets a marker again every second: one already shown is left
    // alone, not laid out again.
    auto* label = static_cast<QLabel*>(c->widget);
    const QString shown = caption + ToQt(marker);
    if (label->text() != shown) label->setText(shown);
  });
}

}  // namespace kestrune
