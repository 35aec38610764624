// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The name a package is saved under comes from a link on a list page, which
// arrives over plain HTTP: anyone on the network can choose it. aria2 expands
// "${...}" in a file name and takes "/" and ".." as a path, so the name is
// made a plain one before aria2 sees it.
//
// Pure functions; any thread.

namespace kestrune {

// At most this many bytes of UTF-8. The file system allows 255, but the
// longest name on disk is aria2's control file of the last numbered copy's
// partial file, "<stem> (999)<ext>.part.aria2": 17 bytes more. (Where aria2
// names a file itself, "<stem>.<n><ext>" and its ".aria2" add less.)
inline constexpr std::size_t kMaxFileNameBytes = 238;

// Taken when nothing of a name is left but the extension.
inline constexpr std::string_view kFallbackFileStem = "download";

struct SafeFileName {
  std::string name;      // UTF-8, never empty, never more than kMaxFileNameBytes
  bool changed = false;  // name differs from what the page gave
};

// `pageName` (UTF-8 as the page gave it, possibly ill-formed) as one plain
// file name:
// - "/", "\\", "$", control characters (C0, DEL, C1, NUL included), the
//   characters that reorder text on screen (bidirectional controls), shell
//   metacharacters (` ; | & ' " ( ) < > * ? ! { } [ ] ~ #), the characters
//   Windows reserves (: and the above) and every byte that is not part of
//   well-formed UTF-8 each become one "_";
// - a leading run of "." and "-" becomes as many "_" (so no ".", hidden
//   file or option-like name is left), and so does every "." next to
//   another "." (no ".." anywhere);
// - a name longer than kMaxFileNameBytes is cut at a character boundary
//   before its extension, which is kept (an extension: the text after the
//   last ".", 1 to 16 ASCII letters or digits);
// - a name with nothing left but "_", ".", spaces and its extension (an
//   empty one, "...", "$()") becomes kFallbackFileStem plus that extension;
//   so does a name that is only an extension (".tgz" gives "download.tgz").
// The result passes through unchanged: MakeSafeFileName(r.name).name == r.name.
SafeFileName MakeSafeFileName(std::string_view pageName);

// Whether `name` is already a plain name by the rules above (what a saved row
// may name).
bool IsSafeFileName(std::string_view name);

}  // namespace kestrune
