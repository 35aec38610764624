// SPDX-License-Identifier: MIT
#include "app/qt/qt_text.h"

#include <string>

#include "text/codepage.h"

namespace kestrune::qt_detail {

QString ToQt(std::string_view ansi) {
  std::string utf8 = AnsiToUtf8(ansi);
  // Widgets break lines at "\n"; a "\r" would be drawn as a glyph.
  if (utf8.find('\r') != std::string::npos) {
    std::string shown;
    for (std::size_t i = 0; i < utf8.size(); ++i)
      if (!(utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')) shown += utf8[i];
    utf8.swap(shown);
  }
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

Text FromQt(const QString& s) {
  return Utf16ToAnsi(
      std::string_view(reinterpret_cast<const char*>(s.utf16()), static_cast<std::size_t>(s.size()) * 2));
}

bool IsTextProperty(Property p) { return p == Property::Caption || p == Property::Text || p == Property::Address; }
Value EmptyValue(Property p) { return IsTextProperty(p) ? Value(Text()) : Value(0); }

int AsInt(const Value& v) { return ValueAsInt(v); }
Text AsText(const Value& v) { return ValueAsText(v); }

}  // namespace kestrune::qt_detail
