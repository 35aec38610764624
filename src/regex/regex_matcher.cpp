// SPDX-License-Identifier: MIT
#include "regex/regex_matcher.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "web/codepage.h"

namespace kestrune {

namespace {

// A lazy group needs about one match call per character it spans, and the
// match limit counts per start position: 10 M lets a group span ~10 MB.
constexpr std::uint32_t kMatchLimit = 10'000'000;
// Backtracking depth grows with each iteration of a repeated group (one to
// three levels per iteration), so the depth limit and the machine-code stack
// set how long a repeat may run: "(a|b)*c" matches up to about 22 000
// characters, "(?:ab)*c" up to about 260 000. They bound memory, not time
// (the work budget below bounds time): the interpreter's frames for 50 000
// levels, held under the heap limit, and 1 MiB of machine-code stack.
constexpr std::uint32_t kDepthLimit = 50'000;
constexpr std::uint32_t kHeapLimitKiB = 32 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;
// The two limits above restart at every start position, so a pattern that
// stays just under them at each position can still run for minutes over a
// long text. The whole search therefore also has a budget of work, counted in
// automatic callouts (about one per pattern item tried) plus one per match.
// Ordinary searches need one or two per byte of the subject. The fuzz build
// lowers the base so that a pathological input costs milliseconds, not
// seconds, and the fuzzer spends its time elsewhere.
#ifndef KESTRUNE_REGEX_WORK_BASE
#define KESTRUNE_REGEX_WORK_BASE 10'000'000
#endif
constexpr std::uint64_t kWorkBase = KESTRUNE_REGEX_WORK_BASE;
constexpr std::uint64_t kWorkPerByte = 8;

struct WorkBudget {
  std::uint64_t left;
};

// What the callouts of one search need: the work budget, and for the checks
// that reject an empty iteration the group marking where each began.
struct CalloutState {
  WorkBudget budget;
  const std::vector<std::uint32_t>* checkStart;
};

int Callout(pcre2_callout_block* block, void* data) {
  auto* state = static_cast<CalloutState*>(data);
  if (block->callout_number == 255) {  // automatic: one item tried
    if (state->budget.left == 0) return PCRE2_ERROR_CALLOUT;
    --state->budget.left;
    return 0;
  }
  // A check: fail the iteration (backtrack) when it ends where it began.
  const std::vector<std::uint32_t>& starts = *state->checkStart;
  if (block->callout_number >= starts.size()) return 0;
  const std::uint32_t group = starts[block->callout_number];
  if (group == 0 || group >= block->capture_top) return 0;
  return block->offset_vector[2 * group] == block->current_position ? 1 : 0;
}

std::size_t NextCharacter(std::string_view subject, std::size_t at) {
  ++at;
  while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
  return at;
}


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

// Options shared by the engine and the empty-match test of a group.
constexpr std::uint32_t kBaseOptions = PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF |
                                       PCRE2_ALLOW_EMPTY_CLASS |
                                       // \C could end a match inside a character;
                                       // the global search restarts there unchecked.
                                       PCRE2_NEVER_BACKSLASH_C;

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

// The ECMAScript pattern rewritten for PCRE2, with where each group of the
// pattern ended up.
struct Translation {
  std::string pattern;
  std::uint32_t userGroups = 0;
  // Per group of the pattern (index 0 unused), its PCRE2 numbers: a group
  // copied out of a repeat (see Translator::CloseGroup) has two.
  std::vector<std::vector<std::uint32_t>> instances;
  // Per check callout number, the PCRE2 number of the empty group that marks
  // where the iteration began.
  std::vector<std::uint32_t> checkStart;
  bool backrefs = false;
  bool lookahead = false;
};

// Rewrites the points where PCRE2 and ECMAScript differ (see Create). Walks
// the pattern once, minding escapes and classes; the group numbers are only
// settled at the end, because a repeat may need groups of its own before the
// pattern's.
class Translator {
 public:
  Translator(std::string_view source, bool multiline, bool copyRepeats)
      : src_(source), multiline_(multiline), copyRepeats_(copyRepeats) {}

  // False when a copied group is the target of a backreference: translate
  // again without copies.
  bool Run(Translation& t);

 private:
  enum class Kind { UserOpen, MarkerOpen, Backref };
  struct Event {
    std::size_t offset;
    Kind kind;
    std::uint32_t id;  // UserOpen, Backref: the pattern's group; MarkerOpen: callout number
  };
  struct Group {
    std::size_t start;  // offset in out_ of "("
    bool lookaround = false;
    bool named = false;
  };

  void CopyChar(std::size_t& i) {
    std::size_t n = Utf8Length(static_cast<unsigned char>(src_[i]));
    out_.append(src_.substr(i, n));
    i += n;
  }
  void Escape(std::size_t& i, bool inClass);
  void Class(std::size_t& i);
  void CloseGroup(std::size_t& i);
  bool Nullable(std::size_t start) const;
  void Insert(std::size_t at, std::string_view text, Kind markerKind, std::uint32_t id);

  std::string_view src_;
  bool multiline_;
  bool copyRepeats_;
  std::uint32_t totalGroups_ = 0;
  std::uint32_t groups_ = 0;
  std::uint32_t checks_ = 0;
  mutable std::uint32_t nullableTests_ = 0;
  std::string out_;
  std::vector<Event> events_;
  std::vector<Group> stack_;
  Translation* t_ = nullptr;
};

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
      if (rest.empty() || rest[0] == '*') continue;
      if (rest[0] != '?') {
        ++n;
      } else if ((rest.size() > 2 && rest[1] == '<' && rest[2] != '=' && rest[2] != '!') ||
                 rest.substr(1, 2) == "P<" || rest.substr(1, 1) == "'") {
        ++n;
      }
    }
  }
  return n;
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
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), kBaseOptions, &error,
                                   &at, nullptr);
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
      case '\\':
        Escape(i, false);
        break;
      case '[':
        Class(i);
        break;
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
        if (!rest.empty() && rest[0] == '*') {  // a verb such as (*NO_JIT): as written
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
      default:
        CopyChar(i);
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

}  // namespace

struct RegexEngine {
  std::string pattern;          // UTF-8, as given
  bool global = true;
  pcre2_code* code = nullptr;   // null when the pattern does not compile
  std::uint32_t groups = 0;     // the pattern's own groups
  bool jit = false;             // compiled to machine code
  // Where the pattern's groups and the checks' marks are among PCRE2's
  // groups (see Translation); `remap` when they are not simply 1..groups.
  std::vector<std::vector<std::uint32_t>> instances;
  std::vector<std::uint32_t> checkStart;
  bool remap = false;

  RegexEngine() = default;
  RegexEngine(const RegexEngine&) = delete;
  RegexEngine& operator=(const RegexEngine&) = delete;
  ~RegexEngine() { pcre2_code_free(code); }

  // Calls onMatch(ovector) for each match in turn. Returns false when the
  // search fails (a limit, the work budget, invalid UTF-8); the caller then
  // discards whatever onMatch collected.
  template <typename OnMatch>
  bool ForEachMatch(const std::string& subject, OnMatch onMatch) const {
    if (code == nullptr) return false;
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    pcre2_jit_stack* stack = jit ? pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr) : nullptr;
    bool ok = context != nullptr && data != nullptr;
    if (ok) {
      if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
      CalloutState state{{kWorkBase + kWorkPerByte * subject.size()}, &checkStart};
      WorkBudget& budget = state.budget;
      pcre2_set_match_limit(context, kMatchLimit);
      pcre2_set_depth_limit(context, kDepthLimit);
      pcre2_set_heap_limit(context, kHeapLimitKiB);
      pcre2_set_callout(context, Callout, &state);
      // The pattern's groups in their own numbering; of a group with two
      // instances, the one set last.
      std::vector<PCRE2_SIZE> mapped(remap ? 2 * (static_cast<std::size_t>(groups) + 1) : 0);
      const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
      std::size_t start = 0;
      std::uint32_t options = 0;  // the first call validates the UTF-8 once
      for (;;) {
        int rc = pcre2_match(code, text, subject.size(), start, options, data, context);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0 || budget.left == 0) {
          ok = false;
          break;
        }
        --budget.left;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        if (remap) {
          mapped[0] = ovector[0];
          mapped[1] = ovector[1];
          for (std::uint32_t g = 1; g <= groups; ++g) {
            const PCRE2_SIZE* best = nullptr;
            for (std::uint32_t n : instances[g]) {
              const PCRE2_SIZE* pair = ovector + 2 * n;
              if (pair[0] != PCRE2_UNSET && (best == nullptr || pair[0] >= best[0])) best = pair;
            }
            mapped[2 * g] = best != nullptr ? best[0] : PCRE2_UNSET;
            mapped[2 * g + 1] = best != nullptr ? best[1] : PCRE2_UNSET;
          }
          onMatch(mapped.data());
        } else {
          onMatch(ovector);
        }
        if (!global) break;
        std::size_t next = ovector[1];
        // An empty match (or one that ends where the attempt began) moves
        // on by one whole character so the next attempt starts elsewhere.
        if (ovector[0] == ovector[1] || next <= start) {
          if (ovector[1] >= subject.size()) break;
          next = NextCharacter(subject, ovector[1] > start ? ovector[1] : start);
        }
        start = next;
        options = PCRE2_NO_UTF_CHECK;
      }
    }
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    return ok;
  }
};

struct MatchResults {
  std::string subject;              // UTF-8
  std::uint32_t groups = 0;
  // Per match, groups + 1 pairs of byte offsets into subject; a group that
  // took no part holds PCRE2_UNSET.
  std::vector<PCRE2_SIZE> spans;

  std::size_t Stride() const { return 2 * (static_cast<std::size_t>(groups) + 1); }
  std::size_t Count() const { return spans.size() / Stride(); }
  Text Part(std::size_t match, std::size_t group) const {
    const PCRE2_SIZE* pair = &spans[match * Stride() + 2 * group];
    if (pair[0] == PCRE2_UNSET || pair[1] < pair[0]) return {};
    return Utf8ToAnsi(std::string_view(subject).substr(pair[0], pair[1] - pair[0]));
  }
};

namespace {

// ECMAScript replacement patterns: $$, $&, $`, $', $n and $nn (01..99). A
// reference to a group the pattern lacks stays as written.
void AppendReplacement(std::string& out, std::string_view replacement, std::string_view subject,
                       const PCRE2_SIZE* ovector, std::uint32_t groups) {
  auto group = [&](std::uint32_t n) {
    PCRE2_SIZE from = ovector[2 * n];
    PCRE2_SIZE to = ovector[2 * n + 1];
    if (from != PCRE2_UNSET && to >= from) out.append(subject.substr(from, to - from));
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '$' || i + 1 == replacement.size()) {
      out.push_back(c);
      continue;
    }
    char next = replacement[i + 1];
    if (next == '$') {
      out.push_back('$');
      ++i;
    } else if (next == '&') {
      group(0);
      ++i;
    } else if (next == '`') {
      out.append(subject.substr(0, ovector[0]));
      ++i;
    } else if (next == '\'') {
      out.append(subject.substr(ovector[1]));
      ++i;
    } else if (digit(next)) {
      std::uint32_t one = static_cast<std::uint32_t>(next - '0');
      if (i + 2 < replacement.size() && digit(replacement[i + 2])) {
        std::uint32_t two = one * 10 + static_cast<std::uint32_t>(replacement[i + 2] - '0');
        if (two >= 1 && two <= groups) {
          group(two);
          i += 2;
          continue;
        }
      }
      if (one >= 1 && one <= groups) {
        group(one);
        ++i;
      } else {
        out.push_back('$');
      }
    } else {
      out.push_back('$');
    }
  }
}

}  // namespace

RegexMatcher::RegexMatcher() = default;

RegexMatcher::~RegexMatcher() {
  engine_.reset();
  matches_.reset();
}

RegexMatcher::RegexMatcher(const RegexMatcher& other) = default;
RegexMatcher& RegexMatcher::operator=(const RegexMatcher& other) = default;

bool RegexMatcher::Create(const Text& pattern, std::optional<bool> ignoreCase, std::optional<bool> multiline,
                          std::optional<bool> global) {
  matches_.reset();
  engine_.reset();
  // Without an engine there are no results either, so the count cannot stand.
  count_ = 0;

  auto engine = std::make_shared<RegexEngine>();
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return false;
  // Only "\n" ends a line for PCRE2: with CRLF conventions a failed attempt
  // at "\r\n" moves on past the "\n". The translation spells out ".", ^
  // and $ with every line terminator itself.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);

  engine->global = global.value_or(true);
  engine->pattern = AnsiToUtf8(pattern);
  const bool lines = multiline.value_or(true);
  Translation translation;
  if (!Translator(engine->pattern, lines, true).Run(translation)) {
    translation = Translation{};
    Translator(engine->pattern, lines, false).Run(translation);
  }

  std::uint32_t options = kBaseOptions | PCRE2_AUTO_CALLOUT |
                          // "$" without Multiline is the very end, not before
                          // a final newline (with it, the translation's).
                          PCRE2_DOLLAR_ENDONLY | PCRE2_NO_DOTSTAR_ANCHOR;
  if (ignoreCase.value_or(true)) options |= PCRE2_CASELESS;
  // PCRE2's start-of-match optimisations misread a lookahead followed by an
  // optional item ("(?=a)b?a" finds nothing in "a").
  if (translation.lookahead) options |= PCRE2_NO_START_OPTIMIZE;

  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  engine->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translation.pattern.data()), translation.pattern.size(),
                               options, &error, &errorOffset, context);
  pcre2_compile_context_free(context);
  if (engine->code != nullptr) {
    std::uint32_t all = 0;
    pcre2_pattern_info(engine->code, PCRE2_INFO_CAPTURECOUNT, &all);
    engine->groups = translation.userGroups;
    engine->instances = std::move(translation.instances);
    engine->checkStart = std::move(translation.checkStart);
    engine->remap = all != engine->groups;
    if (!engine->remap) {
      for (std::uint32_t g = 1; g <= engine->groups; ++g)
        if (engine->instances[g].size() != 1 || engine->instances[g][0] != g) engine->remap = true;
    }
    // Machine code is an order of magnitude faster, and its search for the
    // first character of a caseless pattern does not rescan the rest of the
    // subject on every call of a global search as the interpreter's does.
    // Where it is not available the interpreter runs, under the same limits.
    // Machine code repeats a backreference to an unset group wrongly
    // ("(a)?\1+b" finds nothing in "b"), so such patterns are interpreted.
    std::size_t jitSize = 0;
    if (!translation.backrefs && pcre2_jit_compile(engine->code, PCRE2_JIT_COMPLETE) == 0 &&
        pcre2_pattern_info(engine->code, PCRE2_INFO_JITSIZE, &jitSize) == 0)
      engine->jit = jitSize > 0;
  }

  engine_ = std::move(engine);
  return true;
}

Text RegexMatcher::GetPattern() const {
  if (!engine_) return {};
  return Utf8ToAnsi(engine_->pattern);
}

Text RegexMatcher::Replace(const Text& source, const Text& replacement) const {
  if (!engine_ || engine_->code == nullptr) return {};
  const std::string subject = AnsiToUtf8(source);
  const std::string with = AnsiToUtf8(replacement);
  std::string out;
  std::size_t copied = 0;
  const std::uint32_t groups = engine_->groups;
  bool ok = engine_->ForEachMatch(subject, [&](const PCRE2_SIZE* ovector) {
    out.append(subject, copied, ovector[0] - copied);
    AppendReplacement(out, with, subject, ovector, groups);
    copied = ovector[1];
  });
  if (!ok) return {};
  out.append(subject, copied);
  return Utf8ToAnsi(out);
}

int RegexMatcher::Search(const Text& text) {
  matches_.reset();
  count_ = 0;
  if (!engine_ || engine_->code == nullptr) return 0;

  auto results = std::make_shared<MatchResults>();
  results->subject = AnsiToUtf8(text);
  results->groups = engine_->groups;
  const std::size_t stride = results->Stride();
  bool ok = engine_->ForEachMatch(results->subject, [&](const PCRE2_SIZE* ovector) {
    results->spans.insert(results->spans.end(), ovector, ovector + stride);
  });
  if (!ok) return 0;

  std::size_t count = results->Count();
  count_ = count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  matches_ = std::move(results);
  return count_;
}

int RegexMatcher::GetMatchCount() const { return count_; }

Text RegexMatcher::GetMatchText(int i) const {
  if (!matches_ || i < 1 || static_cast<std::size_t>(i) > matches_->Count()) return {};
  return matches_->Part(static_cast<std::size_t>(i) - 1, 0);
}

Text RegexMatcher::GetSubMatchText(int i, int j) const {
  if (!matches_ || i < 1 || static_cast<std::size_t>(i) > matches_->Count()) return {};
  if (j < 1 || static_cast<std::uint32_t>(j) > matches_->groups) return {};
  return matches_->Part(static_cast<std::size_t>(i) - 1, static_cast<std::size_t>(j));
}

int RegexMatcher::GetSubMatchCount() const {
  if (count_ == 0 || !matches_) return 0;
  return static_cast<int>(matches_->groups);
}

}  // namespace kestrune
