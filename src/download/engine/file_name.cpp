// SPDX-License-Identifier: MIT
#include "download/engine/file_name.h"

namespace kestrune {

namespace {

constexpr std::size_t kMaxExtensionBytes = 16;
constexpr std::string_view kReplaced = "/\\$`;|&'\"()<>*?!{}[]~#:";

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 when the byte there does not begin one.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  return length;
}

bool Unwanted(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp < 0x80) return kReplaced.find(static_cast<char>(cp)) != std::string_view::npos;
  // Marks that make a name read differently from what it is ("gpj.exe").
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

// Every character kept or replaced by "_", the leading dots and dashes too.
std::string Cleaned(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool leading = true;
  for (std::size_t at = 0; at < name.size();) {
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(name, at, cp);
    if (length == 0) {
      out += '_';
      ++at;
      leading = false;
      continue;
    }
    if (leading && (cp == '.' || cp == '-')) {
      out += '_';
    } else {
      leading = false;
      if (Unwanted(cp))
        out += '_';
      else
        out.append(name.substr(at, length));
    }
    at += length;
  }
  // No ".." anywhere, so no reader that splits the name on some other
  // separator ever meets a parent folder in it.
  std::string dots = out;
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '.' && out[i + 1] == '.') dots[i] = dots[i + 1] = '_';
  return dots;
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the extension's "." is in a cleaned name, or npos.
std::size_t ExtensionDot(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return dot;
  const std::size_t length = name.size() - dot - 1;
  if (length == 0 || length > kMaxExtensionBytes) return std::string::npos;
  for (std::size_t i = dot + 1; i < name.size(); ++i)
    if (!IsAsciiAlnum(name[i])) return std::string::npos;
  return dot;
}

// `stem` cut to at most `bytes`, never inside a character (the cleaned text
// is well-formed UTF-8).
std::string_view CutAtCharacter(std::string_view stem, std::size_t bytes) {
  if (stem.size() <= bytes) return stem;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
  return stem.substr(0, end);
}

bool Meaningless(std::string_view stem) { return stem.find_first_not_of("_. ") == std::string_view::npos; }

}  // namespace

SafeFileName MakeSafeFileName(std::string_view pageName) {
  // A leading "." is the extension's only when nothing else is left, and
  // that is replaced first: ".tgz" is cleaned to "_tgz". Look at the page's
  // text for it.
  const std::string cleaned = Cleaned(pageName);
  const std::size_t dot = ExtensionDot(cleaned);
  std::string_view stem(cleaned), extension;
  if (dot != std::string::npos) {
    stem = std::string_view(cleaned).substr(0, dot);
    extension = std::string_view(cleaned).substr(dot);
  } else if (!pageName.empty() && pageName.front() == '.') {
    // ".tgz": an extension with no stem before it.
    const std::string bare = Cleaned(pageName.substr(1));
    if (ExtensionDot("." + bare) == 0) return {std::string(kFallbackFileStem) + "." + bare, true};
  }
  stem = CutAtCharacter(stem, kMaxFileNameBytes - extension.size());
  std::string name = std::string(Meaningless(stem) ? kFallbackFileStem : stem) + std::string(extension);
  const bool changed = name != pageName;
  return {std::move(name), changed};
}

bool IsSafeFileName(std::string_view name) { return !MakeSafeFileName(name).changed; }

}  // namespace kestrune
