// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>

#include "text/text.h"

// A small regular-expression object over PCRE2 with ECMAScript (ES3/ES5)
// rules: "." matches no line terminator ("\r", "\n", U+2028, U+2029, each on
// its own); with Multiline ^ and $ hold beside each of them, also between
// "\r" and "\n" and after a terminator that ends the text; \s is every
// Unicode space separator (U+3000 among them) plus tab, VT, FF, U+00A0,
// U+FEFF and the line terminators; \v is VT alone; \uXXXX works; [] matches
// nothing and [^] anything, quantified or not; a group that took no part reads
// as empty, and a backreference to it (repeated or not) matches the empty
// string; an iteration of a repeat beyond its minimum count that matches
// nothing fails, so the engine backtracks into it (for a minimum of two or
// more only where the group holds no named group and no earlier such repeat).
// Patterns and subjects are code-page-936 text; matching runs on their
// Unicode form, so a trail byte never takes part in a match; every text read
// back is code-page-936 text again. Indexes are 1-based; an index outside the
// matches or groups reads as "".
//
// One difference from ECMAScript is kept on purpose: a capture inside a
// repeated group keeps the value of the last pass that set it, where
// ECMAScript clears it at each pass ("(?:(a)|b)+" on "ab": group 1 is "a",
// not ""). The engine the design names behaves this way and patterns written
// for it may rely on it.
//
// Global searches collect every match; after an empty match the next attempt
// starts one whole character further on (after "\r", at the "\n" of "\r\n").
// Non-global searches stop at the first match.
//
// Patterns may come from a remote page, so every search is bounded: a depth
// limit, a match limit per start position and a budget of work for the whole
// search that grows with the subject's length. A search that runs into any of
// them finds nothing (count 0), as does a pattern that does not compile. The
// depth limit lets a repeated group run over tens of thousands of iterations
// ("(a|b)*c" matches over about 20 000 characters).
//
// Not thread-safe: one object is used by one thread at a time, for a whole
// Create-Search-read sequence (the shared Matcher: SharedState::LockMatcher).
// Copies share the compiled pattern and the results, which never change once
// made, so a copy may be used on another thread than its original.

namespace kestrune {

struct RegexEngine;   // compiled pattern and its options
struct MatchResults;  // the matches of one Search

class RegexMatcher {
 public:
  RegexMatcher();
  // Releases the engine, then the matches.
  virtual ~RegexMatcher();
  // Shares the engine, the matches and the count with the original.
  RegexMatcher(const RegexMatcher& other);
  RegexMatcher& operator=(const RegexMatcher& other);

  // Discards the previous engine and results. Options not given default to
  // true. Returns whether an engine exists afterwards; a pattern that does not
  // compile still leaves an engine, one whose searches find nothing.
  virtual bool Create(const Text& pattern, std::optional<bool> ignoreCase = std::nullopt,
                      std::optional<bool> multiline = std::nullopt, std::optional<bool> global = std::nullopt);
  // The pattern as the engine holds it; "" without an engine.
  virtual Text GetPattern() const;
  // The source with the match (Global: every match) replaced. The replacement
  // may hold $1..$99, $&, $`, $' and $$. "" without an engine, for a pattern
  // that does not compile, or when the search runs into a limit.
  virtual Text Replace(const Text& source, const Text& replacement) const;
  // Replaces the previous results; returns the new match count.
  virtual int Search(const Text& text);
  virtual int GetMatchCount() const;
  virtual Text GetMatchText(int i) const;
  // Group j of match i; "" for a group that took no part.
  virtual Text GetSubMatchText(int i, int j) const;
  // The number of capture groups of the first match; 0 without matches.
  virtual int GetSubMatchCount() const;

 private:
  std::shared_ptr<const RegexEngine> engine_;
  std::shared_ptr<const MatchResults> matches_;
  int count_ = 0;
};

}  // namespace kestrune
