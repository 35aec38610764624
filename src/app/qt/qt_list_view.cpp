// SPDX-License-Identifier: MIT
// List views, the right-click menu, raising a window and desktop
// notifications: not built yet.
#include "app/qt/qt_toolkit.h"

namespace kestrune {

void QtToolkit::OpenFolder(const std::string&, Routine) {}
void QtToolkit::SetListRows(std::string_view, std::string_view, const std::vector<ListRow>&) {}
bool QtToolkit::RaiseWindow(std::string_view) { return false; }
void QtToolkit::Notify(const Text&, const Text&) {}

}  // namespace kestrune
