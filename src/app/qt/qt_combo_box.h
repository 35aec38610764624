// SPDX-License-Identifier: MIT
#pragma once

#include <QComboBox>

namespace kestrune::qt_detail {

// A drop-down list that shows when it has the keyboard focus. The style draws
// no focus mark on a closed, non-editable list in the colours a definition
// may give it (red on green), so a keyboard user could not tell where Tab had
// gone; this draws one, a dotted frame in the list's text colour.
class FocusMarkedComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrune::qt_detail
