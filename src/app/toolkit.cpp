// SPDX-License-Identifier: MIT
#include "app/toolkit.h"

#include <string>

namespace kestrune {

// Reads a Value as an int: an int as it stands, a text through ToNumber.
int ValueAsInt(const Value& v) {
  if (const int* i = std::get_if<int>(&v)) return *i;
  return ToNumber(std::get<Text>(v));
}

// Reads a Value as text: an int becomes its decimal digits, so 42 gives "42" and -1 gives "-1".
Text ValueAsText(const Value& v) {
  if (const Text* t = std::get_if<Text>(&v)) return *t;
  return std::to_string(std::get<int>(v));
}

int Toolkit::GetInt(std::string_view window, std::string_view control, Property property) {
  Value v = GetProperty(window, control, property);
  // Unlike ValueAsInt, a text reply is not converted: it reads as 0.
  if (const int* i = std::get_if<int>(&v)) return *i;
  return 0;
}

Text Toolkit::GetText(std::string_view window, std::string_view control, Property property) {
  Value v = GetProperty(window, control, property);
  // A number reply reads as empty text, not as its digits.
  if (const Text* t = std::get_if<Text>(&v)) return *t;
  return {};
}

}  // namespace kestrune
