// SPDX-License-Identifier: MIT
#include "app/qt/qt_text.h"

#include <algorithm>
#include <string>
#include <utility>

#include "text/codepage.h"

namespace kestrune::qt_detail {

namespace {

// The entities that list pages and their makers' editors write; browsers
// know some two thousand more, which stay as written here.
constexpr std::pair<const char16_t*, char32_t> kNamedEntities[] = {
    {u"nbsp", U' '},        {u"amp", U'&'},        {u"AMP", U'&'},        {u"lt", U'<'},
    {u"LT", U'<'},          {u"gt", U'>'},         {u"GT", U'>'},         {u"quot", U'"'},
    {u"QUOT", U'"'},        {u"apos", U'\''},      {u"ensp", U'\u2002'},  {u"emsp", U'\u2003'},
    {u"thinsp", U'\u2009'}, {u"copy", U'\u00A9'},  {u"reg", U'\u00AE'},   {u"trade", U'\u2122'},
    {u"middot", U'\u00B7'}, {u"times", U'\u00D7'}, {u"yen", U'\u00A5'},   {u"hellip", U'\u2026'},
    {u"ndash", U'\u2013'},  {u"mdash", U'\u2014'}, {u"lsquo", U'\u2018'}, {u"rsquo", U'\u2019'},
    {u"ldquo", U'\u201C'},  {u"rdquo", U'\u201D'},
};

// The longest entity name above, and the digits a numeric one may have
// before it is taken for text.
constexpr qsizetype kLongestName = 6;
constexpr qsizetype kLongestNumber = 8;

bool IsTagStart(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'/' || c == u'!' || c == u'?';
}

QString WithoutTags(const QString& text) {
  QString out;
  out.reserve(text.size());
  // Once no ">" follows, none follows any later "<" either: a page of
  // unclosed tags is read once, not once for each of them.
  bool closable = true;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (closable && text[i] == u'<' && i + 1 < text.size() && IsTagStart(text[i + 1])) {
      const qsizetype end = text.indexOf(u'>', i + 2);
      closable = end != -1;
      if (end != -1) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

void AppendCodePoint(QString& out, char32_t code) {
  const bool isCharacter = code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
  const char32_t shown = isCharacter ? code : U'\uFFFD';
  out += QString::fromUcs4(&shown, 1);
}

// The entity at `at` (its "&"): appends what it stands for and gives the
// index of its ";", or -1 when it is none.
qsizetype DecodeEntity(const QString& text, qsizetype at, QString& out) {
  // Looked for no further than the longest entity reaches ("#x" and its
  // digits), so that a page of lone "&" is read once.
  const qsizetype reach = std::max(kLongestName, kLongestNumber + 2) + 1;
  const qsizetype found = QStringView(text).mid(at + 1, reach).indexOf(u';');
  if (found == -1) return -1;
  const qsizetype semicolon = at + 1 + found;
  const QStringView name = QStringView(text).mid(at + 1, semicolon - at - 1);
  if (name.startsWith(u'#')) {
    const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
    const QStringView digits = name.mid(hex ? 2 : 1);
    if (digits.isEmpty() || digits.size() > kLongestNumber) return -1;
    for (QChar d : digits)
      if (!(d.isDigit() || (hex && QStringLiteral("abcdefABCDEF").contains(d)))) return -1;
    bool ok = false;
    const uint code = digits.toUInt(&ok, hex ? 16 : 10);
    if (!ok) return -1;
    AppendCodePoint(out, code);
    return semicolon;
  }
  if (name.size() > kLongestName) return -1;
  for (const auto& [entity, code] : kNamedEntities) {
    if (name == QStringView(entity)) {
      AppendCodePoint(out, code);
      return semicolon;
    }
  }
  return -1;
}

QString WithEntitiesDecoded(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      if (const qsizetype end = DecodeEntity(text, i, out); end != -1) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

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

// Tags first: "&lt;b&gt;" is text that shows a tag, not one.
QString PageCaption(std::string_view ansi) { return WithEntitiesDecoded(WithoutTags(ToQt(ansi))).trimmed(); }

QString WithinDrawnLength(QString text) {
  if (text.size() <= kLongestDrawnCaption) return text;
  qsizetype keep = kLongestDrawnCaption;
  if (text[keep - 1].isHighSurrogate()) --keep;
  text.truncate(keep);
  return text;
}

QString WithoutMnemonics(QString text) { return text.replace(u'&', QStringLiteral("&&")); }

Text FromQt(const QString& s) {
  return Utf16ToAnsi(
      std::string_view(reinterpret_cast<const char*>(s.utf16()), static_cast<std::size_t>(s.size()) * 2));
}

bool IsTextProperty(Property p) { return p == Property::Caption || p == Property::Text || p == Property::Address; }
Value EmptyValue(Property p) { return IsTextProperty(p) ? Value(Text()) : Value(0); }

int AsInt(const Value& v) { return ValueAsInt(v); }
Text AsText(const Value& v) { return ValueAsText(v); }

}  // namespace kestrune::qt_detail
