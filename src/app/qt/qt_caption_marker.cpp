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
    // The window sets a marker again every second: one already shown is left
    // alone, and a long caption is not cleaned and laid out again.
    if (c->marker == marker) return;
    // The caption as SetCaption drew it: a page's markup and entities must
    // not come back with the marker, nor when it is taken off again.
    const QString caption = WithinDrawnLength(c->pageCaption ? PageCaption(c->caption) : ToQt(c->caption));
    static_cast<QLabel*>(c->widget)->setText(caption + ToQt(marker));
    c->marker = marker;
  });
}

}  // namespace kestrune
