// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include <QString>

#include "app/toolkit.h"
#include "text/text.h"

// Texts cross into Unicode only here, at the widgets; values read and written
// through the toolkit change type here too.

namespace kestrune::qt_detail {

QString ToQt(std::string_view ansi);
Text FromQt(const QString& s);

bool IsTextProperty(Property p);
Value EmptyValue(Property p);
int AsInt(const Value& v);
Text AsText(const Value& v);

}  // namespace kestrune::qt_detail
