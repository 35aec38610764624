// SPDX-License-Identifier: MIT
#include "regex/regex_translate.h"

#include <algorithm>

namespace kestrune::regex_detail {
namespace {

// ECMAScript's white space and line terminators, as the bodies of classes:
// every Unicode space separator (Zs), tab, VT, FF, U+FEFF, LF, CR, U+2028 and
// U+2029. PCRE2's own \s knows only the ASCII ones without UCP, and UCP would
// also change \w, \d and \b and take U+0085 for a space. (PCRE2_ALT_BSUX
// reads \x as two hex digits and \u as four, so U+10FFFF is written as
// itself.)
constexpr std::string_view kSpaceBody =
    "\\t\\n\\x0b\\f\\r \\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";
// The rest of Unicode, for \S inside a class.
constexpr std::string_view kNonSpaceBody =
    "\\x00-\\x08\\x0e-\\x1f\\x21-\\x9f\\xa1-\\u167f\\u1681-\\u1fff\\u200b-\\u2027"
    "\\u202a-\\u202e\\u2030-\\u205e\\u2060-\\u2fff\\u3001-\\ufefe\\uff00-\xF4\x8F\xBF\xBF";
// ".", and ^ and $ with Multiline: each line terminator on its own, so that
// ^ also holds between "\r" and "\n" and after a terminator that ends the
// text. PCRE2's newline conventions cannot say this (ANYCRLF takes "\r\n" as
// one, and then skips its "\n" as a start position).
constexpr std::string_view kDot = "[^\\n\\r\\u2028\\u2029]";
constexpr std::string_view kLineStart = "(?<![^\\n\\r\\u2028\\u2029])";
constexpr std::string_view kLineEnd = "(?![^\\n\\r\\u2028\\u2029])";

// Explicit callouts that reject an empty iteration use numbers 1..kMaxChecks;
// the automatic ones are numbered 255.
constexpr std::uint32_t kMaxChecks = 254;
// Each test of whether a repeated group may match nothing compiles the group
// alone; a pattern gets this many.
constexpr std::uint32_t kMaxNullableTests = 1024;

std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The number of capturing groups, for telling a backreference from an octal
// escape the way PCRE2 does.
std::uint32_t CountGroups(std::string_view p) {
  std::uint32_t n = 0;
  bool inClass = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') {  // [] and [^]
        ++i;
        inClass = false;
      }
    } else if (c == '(') {
      std::string_view rest = p.substr(i + 1);
      if (rest.substr(0, 2) == "?#") {  // a comment: up to the first ")", no escapes
        i = std::min(p.find(')', i), p.size());
        continue;
      }
      if (rest.empty() || rest[0] == '*') continue;
      // A plain group, or a named one; lookbehinds and other (?...) are not.
      if (rest[0] != '?' || (rest.size() > 2 && rest[1] == '<' && rest[2] != '=' && rest[2] != '!') ||
          rest.substr(1, 2) == "P<" || rest.substr(1, 1) == "'")
        ++n;
    }
  }
  return n;
}

}  // namespace

void Translator::CopyChar(std::size_t& i) {
  std::size_t n = Utf8Length(static_cast<unsigned char>(src_[i]));
  out_.append(src_.substr(i, n));
  i += n;
}

void Translator::Escape(std::size_t& i, bool inClass) {
  if (i + 1 >= src_.size()) {
    out_ += '\\';
    ++i;
    return;
  }
  char c = src_[i + 1];
  if (c == 's' || c == 'S') {
    std::string_view body = c == 's' ? kSpaceBody : kNonSpaceBody;
    if (inClass) {
      out_ += body;
    } else {
      out_ += c == 's' ? "[" : "[^";
      out_ += kSpaceBody;
      out_ += ']';
    }
    i += 2;
  } else if (c == 'v') {  // only VT, not PCRE2's vertical space class
    out_ += "\\x0b";
    i += 2;
  } else if (!inClass && c >= '1' && c <= '9') {
    std::size_t j = i + 1;
    std::uint32_t n = 0;
    while (j < src_.size() && src_[j] >= '0' && src_[j] <= '9' && n < 100000) n = n * 10 + (src_[j++] - '0');
    t_->backrefs = true;
    if (n <= totalGroups_) {
      events_.push_back({out_.size(), Kind::Backref, n});
      i = j;
    } else {  // PCRE2's reading: octal, or an error
      out_ += '\\';
      ++i;
    }
  } else {
    if (!inClass && (c == 'k' || c == 'g')) t_->backrefs = true;
    out_ += '\\';
    ++i;
    CopyChar(i);
  }
}

void Translator::Class(std::size_t& i) {
  // src_[i] is '['; "[]" matches nothing, "[^]" anything.
  if (src_.substr(i, 2) == "[]") {
    // PCRE2's empty class fails the whole pattern when quantified.
    out_ += "(?:(?!))";
    i += 2;
    return;
  }
  if (src_.substr(i, 3) == "[^]") {
    out_ += "[^]";
    i += 3;
    return;
  }
  out_ += '[';
  ++i;
  if (i < src_.size() && src_[i] == '^') {
    out_ += '^';
    ++i;
  }
  while (i < src_.size()) {
    char c = src_[i];
    if (c == ']') {
      out_ += ']';
      ++i;
      return;
    }
    if (c == '\\') {
      Escape(i, true);
    } else if (c == '[') {  // never a POSIX class
      out_ += "\\[";
      ++i;
    } else {
      CopyChar(i);
    }
  }
}

// Whether the group at out_[start..] may match the empty string: PCRE2's
// shortest length for it alone. Unsure (a backreference, or it does not
// compile alone) counts as yes.
bool Translator::Nullable(std::size_t start) const {
  for (const Event& e : events_)
    if (e.kind == Kind::Backref && e.offset > start) return true;
  if (++nullableTests_ > kMaxNullableTests) return false;  // left as PCRE2 repeats it
  int error = 0;
  PCRE2_SIZE at = 0;
  std::string_view text = std::string_view(out_).substr(start);
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kBaseOptions, &error, &at, nullptr);
  if (code == nullptr) return true;
  std::uint32_t min = 0;
  pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &min);
  pcre2_code_free(code);
  return min == 0;
}

// Inserts text at `at`, moving the events behind it; the text holds one
// marker group "()" whose event is added.
void Translator::Insert(std::size_t at, std::string_view text, Kind markerKind, std::uint32_t id) {
  for (Event& e : events_)
    if (e.offset > at || (e.offset == at && e.kind != Kind::Backref)) e.offset += text.size();
  out_.insert(at, text);
  events_.push_back({at + text.find("()"), markerKind, id});
}

// After ")" of a group: ECMAScript rejects an iteration beyond the minimum
// count that matches nothing and backtracks into it; PCRE2 accepts it and
// stops repeating. For a repeated group that may match nothing,
//   G{0,n}  becomes  (?:()G(?Ck)){0,n}
//   G{m,n}  becomes  G{m}(?:()G'(?Ck)){0,n-m}   (G' a copy of G)
// where callout k fails the iteration when it ends where its "()" began.
void Translator::CloseGroup(std::size_t& i) {
  Group g = stack_.back();
  stack_.pop_back();
  out_ += ')';
  ++i;
  // The quantifier, if any.
  std::size_t j = i;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  constexpr std::uint64_t kInfinite = ~std::uint64_t{0};
  auto digits = [&](std::uint64_t& v) {
    std::size_t from = j;
    while (j < src_.size() && src_[j] >= '0' && src_[j] <= '9' && v < 100000) v = v * 10 + (src_[j++] - '0');
    return j > from;
  };
  if (j >= src_.size()) return;
  if (src_[j] == '*') {
    max = kInfinite;
    ++j;
  } else if (src_[j] == '+') {
    min = 1;
    max = kInfinite;
    ++j;
  } else if (src_[j] == '?') {
    max = 1;
    ++j;
  } else if (src_[j] == '{') {
    ++j;
    if (!digits(min)) return;
    if (j < src_.size() && src_[j] == '}') {
      max = min;
    } else if (j < src_.size() && src_[j] == ',') {
      ++j;
      if (!digits(max)) max = kInfinite;
      if (j >= src_.size() || src_[j] != '}' || max < min) return;
    } else {
      return;
    }
    ++j;
  } else {
    return;
  }
  const bool lazy = j < src_.size() && src_[j] == '?';
  if (lazy) ++j;
  if (j < src_.size() && src_[j] == '+') return;  // possessive: PCRE2's own
  if (g.lookaround || max == min || checks_ >= kMaxChecks || !Nullable(g.start)) return;

  bool hasMarker = false;
  for (const Event& e : events_)
    if (e.offset >= g.start && e.kind == Kind::MarkerOpen) hasMarker = true;
  const std::uint32_t k = ++checks_;
  const std::uint64_t n = max == kInfinite ? kInfinite : max - min;
  std::string close = "(?C";
  close += std::to_string(k);
  close += "))";
  if (n == kInfinite) {
    close += '*';
  } else if (n == 1) {
    close += '?';
  } else {
    close += "{0,";
    close += std::to_string(n);
    close += '}';
  }
  if (lazy) close += '?';
  if (min == 0) {
    Insert(g.start, "(?:()", Kind::MarkerOpen, k);
    out_ += close;
  } else {
    // The copy would give its groups a second number: not for a named group
    // (a second name), nor around earlier copies (each copy doubling).
    if (!copyRepeats_ || g.named || hasMarker) {
      --checks_;
      return;
    }
    const std::string body = out_.substr(g.start);
    // The group's events relative to its "(" (a backreference just before
    // the group is not the group's).
    std::vector<Event> inner;
    for (const Event& e : events_)
      if (e.offset > g.start || (e.offset == g.start && e.kind != Kind::Backref))
        inner.push_back({e.offset - g.start, e.kind, e.id});
    if (min > 1) {
      out_ += '{';
      out_ += std::to_string(min);
      out_ += '}';
    }
    out_ += "(?:";
    events_.push_back({out_.size(), Kind::MarkerOpen, k});
    out_ += "()";
    for (const Event& e : inner) events_.push_back({out_.size() + e.offset, e.kind, e.id});
    out_ += body;
    out_ += close;
  }
  i = j;
}

bool Translator::Run(Translation& t) {
  t_ = &t;
  totalGroups_ = CountGroups(src_);
  std::size_t i = 0;
  while (i < src_.size()) {
    char c = src_[i];
    switch (c) {
      case '\\': Escape(i, false); break;
      case '[': Class(i); break;
      case '.':
        out_ += kDot;
        ++i;
        break;
      case '^':
        if (multiline_) {
          out_ += kLineStart;
        } else {
          out_ += '^';
        }
        ++i;
        break;
      case '$':
        if (multiline_) {
          out_ += kLineEnd;
        } else {
          out_ += '$';
        }
        ++i;
        break;
      case '(': {
        std::string_view rest = src_.substr(i + 1);
        if ((!rest.empty() && rest[0] == '*') || rest.substr(0, 2) == "?#") {
          // A verb such as (*NO_JIT), or a comment, which ends at the first
          // ")" whatever comes before it: as written.
          std::size_t end = src_.find(')', i);
          end = end == std::string_view::npos ? src_.size() : end + 1;
          out_.append(src_.substr(i, end - i));
          i = end;
          break;
        }
        Group g{out_.size()};
        if (rest.substr(0, 2) == "?=" || rest.substr(0, 2) == "?!") {
          g.lookaround = true;
          t.lookahead = true;
        } else if (rest.substr(0, 3) == "?<=" || rest.substr(0, 3) == "?<!") {
          g.lookaround = true;
        } else if (!rest.empty() && rest[0] != '?') {
          events_.push_back({out_.size(), Kind::UserOpen, ++groups_});
        } else if (rest.substr(0, 2) == "?<" || rest.substr(0, 2) == "?'" || rest.substr(0, 3) == "?P<") {
          events_.push_back({out_.size(), Kind::UserOpen, ++groups_});
          g.named = true;
        }
        stack_.push_back(g);
        out_ += '(';
        ++i;
        break;
      }
      case ')':
        if (stack_.empty()) {
          out_ += ')';
          ++i;
        } else {
          CloseGroup(i);
        }
        break;
      default: CopyChar(i);
    }
  }

  // Settle the numbers: capturing groups count in the order they open.
  std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.offset < b.offset; });
  t.userGroups = groups_;
  t.instances.assign(groups_ + 1, {});
  t.checkStart.assign(checks_ + 1, 0);
  std::uint32_t number = 0;
  for (const Event& e : events_) {
    if (e.kind == Kind::UserOpen && e.id <= groups_) t.instances[e.id].push_back(++number);
    if (e.kind == Kind::MarkerOpen) t.checkStart[e.id] = ++number;
  }
  t.pattern.clear();
  std::size_t copiedUpTo = 0;
  for (const Event& e : events_) {
    if (e.kind != Kind::Backref) continue;
    if (e.id >= t.instances.size() || t.instances[e.id].size() != 1) return false;
    t.pattern.append(out_, copiedUpTo, e.offset - copiedUpTo);
    t.pattern += "\\g{";
    t.pattern += std::to_string(t.instances[e.id][0]);
    t.pattern += '}';
    copiedUpTo = e.offset;
  }
  t.pattern.append(out_, copiedUpTo);
  return true;
}

}  // namespace kestrune::regex_detail
