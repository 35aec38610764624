// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The files of the download list's rows: names Kestrune chooses itself and
// claims on disk before aria2 writes a byte, and the only operations that
// ever delete or rename a file. A row's partial file is made new here
// (O_EXCL), so a file that was in the folder before, the user's or another
// row's, can never be the one a download writes to or a cancel deletes.
// All names are plain names (no "/"), UTF-8; folders are absolute.

namespace kestrune::download_files {

// No name is tried for ever: a folder with this many copies of a name is not
// one to add another to.
inline constexpr int kMostCopies = 999;

// A name a row may carry: one plain name in its folder that aria2 takes as it
// is (no "/" or "\\", no "$" it would expand, no control character, not
// hidden or taken for an option, at most 255 bytes).
bool IsPlainName(const std::string& name);

// `name` with a marker before its extension that cannot be read as a version
// ("miui_MI3W_6.1.7_4.4.zip", 2 -> "miui_MI3W_6.1.7_4.4 (2).zip"); 1: the name
// itself.
std::string NumberedName(const std::string& name, int n);

// The name a numbered copy was made from (its marker taken out): what the
// package's own name says, such as its MD5 token.
std::string WithoutNumber(const std::string& name);

// The partial file aria2 writes a download of `fileName` to.
std::string PartNameOf(const std::string& fileName);

struct Claimed {
  std::string fileName;  // the finished file's name, free when claimed
  std::string partName;  // created empty, ours
};

// Claims a new download of `name` in `folder`: the first numbered name whose
// finished and partial names are free on disk and not in `taken` (names the
// other rows hold in the folder), with its partial file created empty.
// Nothing when no name could be claimed; `error` then holds the errno.
std::optional<Claimed> ClaimNew(const std::string& folder, const std::string& name, const std::set<std::string>& taken,
                                int* error = nullptr);

// Claims a partial file for a download again of `fileName` (whose finished
// file may exist and stays as it is). Nothing when none could be claimed.
std::optional<std::string> ClaimPart(const std::string& folder, const std::string& fileName,
                                     const std::set<std::string>& taken, int* error = nullptr);

// Gives the complete partial file its finished name: `fileName` itself when
// `replace` (a download again takes the old file's place, atomically),
// otherwise the first numbered name that is free, never over a file that is
// there. The name it now has; nothing when it could not be renamed.
std::optional<std::string> Finish(const std::string& folder, const std::string& partName, const std::string& fileName,
                                  bool replace, const std::set<std::string>& taken);

// The file at `path` begins as the archive that `fileName` names: ".zip" a
// zip's local header, ".tgz" or ".gz" gzip's magic; other endings are not
// looked at. A server that answers with a web page instead of the package
// fails here, whatever the name's token would say.
bool ContentMatchesName(const std::string& path, const std::string& fileName);

// aria2's control file beside the partial file is there but cannot be read
// as one (cut short when the disk filled up, say): aria2 would refuse to go
// on with the download for ever.
bool ControlFileDamaged(const std::string& folder, const std::string& partName);

// Empties a partial file of ours and deletes aria2's control file beside it:
// the download starts again from nothing (and reads as such if the program
// ends before it does).
void StartPartAfresh(const std::string& folder, const std::string& partName);

// The bytes an unprivileged user may still write in `folder`'s file system;
// nothing when it cannot be told.
std::optional<std::int64_t> FreeBytes(const std::string& folder);

// Deletes a partial file of ours and aria2's control file beside it.
void DeletePart(const std::string& folder, const std::string& partName);

// What is on disk of a partial file aria2 no longer knows.
enum class PartOnDisk {
  Gone,       // nothing: the download is lost
  Resumable,  // the control file is beside it (or nothing was written yet)
  Whole,      // written and no control file: aria2 finished it
};
PartOnDisk JudgePart(const std::string& folder, const std::string& partName);

}  // namespace kestrune::download_files
