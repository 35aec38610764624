// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <system_error>

// The state folder holds aria2's secret, its session (links and paths of
// unfinished downloads) and the download list: nothing another user of the
// machine should read. Every writer there goes through these, and every file
// that must survive a crash whole is written by WriteAtomically. Any thread.

namespace kestrune {

// Creates `folder` and any missing parent with mode 0700, and tightens an
// existing `folder` itself to 0700 (its parents are left as they are). False
// when it cannot be made or is not a folder; errno says why.
bool EnsurePrivateFolder(const std::string& folder);

// Makes the folder of `file` private as above, then creates `file` empty
// with mode 0600 if it is missing, or tightens it to 0600 if it is there (a
// symlink is neither followed nor accepted). Its content is kept.
bool EnsurePrivateFile(const std::string& file);

// Temporary file beside `file` (a random name, mode 0600), fsync, rename,
// fsync of the folder: a crash leaves the old content or the new, never half
// of one. The folder is made private as above when missing. What went wrong,
// or no error.
[[nodiscard]] std::error_code WriteAtomically(const std::string& file, const std::string& content);

}  // namespace kestrune
