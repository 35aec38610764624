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

// A caption as a page wrote it, as it is to be seen and heard: markup tags
// left out ("<" before a letter, "/", "!" or "?" up to the next ">"; a "<"
// without a ">" after it stays), HTML character entities decoded (the common
// named ones, "&#NNN;" and "&#xHH;"; an unknown name stays as written, a code
// point that is no character gives U+FFFD), blanks around it trimmed.
QString PageCaption(std::string_view ansi);
// A label or button is a few hundred pixels wide, and Qt lays out the whole
// of its text on every paint: a page's field of megabytes would hold the
// window for seconds each time. What is drawn (and told to assistive tools)
// stops at this many UTF-16 units, never inside a surrogate pair; the
// property keeps every byte written.
inline constexpr qsizetype kLongestDrawnCaption = 1000;
QString WithinDrawnLength(QString text);
// The text a button draws as it is: every "&" doubled, so none is a mnemonic.
QString WithoutMnemonics(QString text);

bool IsTextProperty(Property p);
Value EmptyValue(Property p);
int AsInt(const Value& v);
Text AsText(const Value& v);

}  // namespace kestrune::qt_detail
