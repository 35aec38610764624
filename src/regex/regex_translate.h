// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

// The matcher's pattern translation: an ECMAScript-like pattern rewritten for
// PCRE2. Only the matcher includes this.

namespace kestrune::regex_detail {

// Options shared by the engine and the empty-match test of a group.
constexpr std::uint32_t kBaseOptions = PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF |
                                       PCRE2_ALLOW_EMPTY_CLASS |
                                       // \C could end a match inside a character;
                                       // the global search restarts there unchecked.
                                       PCRE2_NEVER_BACKSLASH_C;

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

  void CopyChar(std::size_t& i);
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

}  // namespace kestrune::regex_detail
