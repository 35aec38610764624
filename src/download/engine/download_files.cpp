// SPDX-License-Identifier: MIT
#include "download/engine/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace kestrune::download_files {

namespace {

// Folder and name are joined as given, with no check or normalisation.
std::string In(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Anything at all under that name, a dangling link included.
bool Present(const std::string& path) {
  struct stat st {};
  // An entry is present when lstat succeeds, or when it fails for any reason but ENOENT (a
  // permission error, say), so an unreadable entry is never taken for free.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates `path` new and empty; false with errno when something is there or
// it cannot be made.
bool CreateNew(const std::string& path) {
  // O_EXCL makes creation fail if another claimant got there first, and O_NOFOLLOW refuses a
  // symlink at the name; on failure errno is left for the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Renames without ever replacing what is at `to`: renameat2's no-replace, or
// a hard link and an unlink where the file system has no such rename.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only EINVAL or ENOSYS, an unsupported rename, fall back; any other error, EEXIST included,
  // returns false with errno set.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // link fails with EEXIST when `to` exists, so the fallback never replaces either; the source is
  // unlinked only after the link exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

bool IsPlainName(const std::string& name) {
  // ".hidden", "-rf", "a/b" and a name holding a tab are all refused, as is one longer than 255
  // bytes.
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-') return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::string NumberedName(const std::string& name, int n) {
  if (n <= 1) return name;
  // The marker goes before the last extension; a name that is all extension
  // (".zip") or has none takes it at its end.
  const std::size_t dot = name.rfind('.');
  const std::string marker = " (" + std::to_string(n) + ")";
  // "report.tar.gz" with 2 becomes "report.tar (2).gz"; ".zip" becomes ".zip (2)" and "README"
  // becomes "README (2)".
  if (dot == std::string::npos || dot == 0) return name + marker;
  return name.substr(0, dot) + marker + name.substr(dot);
}

// Undoes NumberedName: in "a (2).zip" the dot is at 5, " (" at 1 and ')' at 4, giving "a.zip".
std::string WithoutNumber(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t end = dot == std::string::npos || dot == 0 ? name.size() : dot;
  const std::size_t open = name.rfind(" (", end);
  // At least one digit must sit between " (" and ")", so "a ().zip" and "a (x).zip" come back
  // unchanged.
  if (open == std::string::npos || end < open + 4 || name[end - 1] != ')') return name;
  for (std::size_t i = open + 2; i + 1 < end; ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, open) + name.substr(end);
}

std::string PartNameOf(const std::string& fileName) { return fileName + ".part"; }

// Tries "name", "name (2)" and so on up to kMostCopies. It skips a number whose file or part is in
// `taken`, or whose file or control file is on disk. The first part created exclusively is the
// claim.
std::optional<Claimed> ClaimNew(const std::string& folder, const std::string& name, const std::set<std::string>& taken,
                                int* error) {
  int last = EEXIST;
  for (int n = 1; n <= kMostCopies; ++n) {
    Claimed claim{NumberedName(name, n), PartNameOf(NumberedName(name, n))};
    if (taken.count(claim.fileName) || taken.count(claim.partName)) continue;
    if (Present(In(folder, claim.fileName)) || Present(In(folder, claim.partName + ".aria2"))) continue;
    if (CreateNew(In(folder, claim.partName))) return claim;
    last = errno;
    // EEXIST means another process took that part, so the next number is tried; any other error
    // ends the search. When every number is taken, `error` is EEXIST.
    if (last != EEXIST) break;
  }
  if (error) *error = last;
  return std::nullopt;
}

std::optional<std::string> ClaimPart(const std::string& folder, const std::string& fileName,
                                     const std::set<std::string>& taken, int* error) {
  int last = EEXIST;
  for (int n = 1; n <= kMostCopies; ++n) {
    // The number falls before ".part": "a.zip" with 2 gives "a.zip (2).part".
    const std::string part = NumberedName(PartNameOf(fileName), n);
    if (taken.count(part) || Present(In(folder, part + ".aria2"))) continue;
    if (CreateNew(In(folder, part))) return part;
    last = errno;
    if (last != EEXIST) break;
  }
  if (error) *error = last;
  return std::nullopt;
}

std::optional<std::string> Finish(const std::string& folder, const std::string& partName, const std::string& fileName,
                                  bool replace, const std::set<std::string>& taken) {
  if (replace) {
    // std::rename replaces a file already at the target.
    if (std::rename(In(folder, partName).c_str(), In(folder, fileName).c_str()) == 0) return fileName;
    return std::nullopt;
  }
  for (int n = 1; n <= kMostCopies; ++n) {
    const std::string name = NumberedName(fileName, n);
    if (taken.count(name)) continue;
    if (RenameNoReplace(In(folder, partName), In(folder, name))) return name;
    // Only a name in use moves on to the next number; any other failure gives up and leaves the
    // part in place.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void DeletePart(const std::string& folder, const std::string& partName) {
  // Nothing is removed for an empty name; errors from unlink, such as a file already gone, are
  // ignored.
  if (partName.empty()) return;
  ::unlink(In(folder, partName).c_str());
  ::unlink(In(folder, partName + ".aria2").c_str());
}

PartOnDisk JudgePart(const std::string& folder, const std::string& partName) {
  struct stat st {};
  // lstat is used so that a symlink, a folder or anything else that is not a regular file counts
  // as Gone.
  if (partName.empty() || ::lstat(In(folder, partName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return PartOnDisk::Gone;
  // A control file beside the part, or an empty part, makes it Resumable; a non-empty part with no
  // control file is Whole.
  if (Present(In(folder, partName + ".aria2")) || st.st_size == 0) return PartOnDisk::Resumable;
  return PartOnDisk::Whole;
}

bool ContentMatchesName(const std::string& path, const std::string& fileName) {
  auto endsWith = [&](std::string_view end) {
    return fileName.size() >= end.size() && fileName.compare(fileName.size() - end.size(), end.size(), end) == 0;
  };
  std::string_view magic;
  // Only .zip, .tgz and .gz names are checked against magic bytes; any other name passes.
  if (endsWith(".zip"))
    magic = std::string_view("PK\x03\x04", 4);
  else if (endsWith(".tgz") || endsWith(".gz"))
    magic = "\x1f\x8b";
  else
    return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A file that cannot be opened, or is shorter than its magic, does not match.
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t got = ::read(fd, head, magic.size());
  ::close(fd);
  return got == static_cast<ssize_t>(magic.size()) && std::string_view(head, magic.size()) == magic;
}

bool ControlFileDamaged(const std::string& folder, const std::string& partName) {
  const std::string path = In(folder, partName) + ".aria2";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A control file that is absent or cannot be opened does not count as damaged.
  if (fd < 0) return false;
  std::string bytes;
  char buffer[4096];
  ssize_t got = 0;
  // A control file of a multi-gigabyte download is a few kilobytes; one far
  // larger is not aria2's.
  constexpr std::size_t kMostBytes = std::size_t{16} * 1024 * 1024;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= kMostBytes) bytes.append(buffer, got);
  ::close(fd);
  if (got < 0 || bytes.size() > kMostBytes) return true;
  // Version 1, big-endian: version(2) extension(4) hashLength(4) hash
  // pieceLength(4) totalLength(8) uploadLength(8) bitfieldLength(4) bitfield
  // pieces(4), then per piece index(4) length(4) bitfieldLength(4) bitfield.
  std::size_t at = 0;
  auto take = [&](std::size_t n) {
    // Compares the bytes left rather than at + n, so a huge length read from the file cannot wrap
    // the sum; `at` never passes the size.
    if (bytes.size() - at < n) return false;
    at += n;
    return true;
  };
  auto number = [&](std::uint32_t& value) {
    if (bytes.size() - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    at += 4;
    return true;
  };
  std::uint32_t length = 0, pieces = 0;
  // Only version 1, bytes 00 01, is understood; anything else is damaged.
  if (bytes.size() < 2 || bytes[0] != 0 || bytes[1] != 1) return true;
  at = 2;
  // Reads in order: extension, hash length and hash, piece length with total and upload lengths,
  // bitfield length and bitfield, then the piece count.
  if (!take(4) || !number(length) || !take(length) || !take(4 + 8 + 8) || !number(length) || !take(length) ||
      !number(pieces))
    return true;
  for (std::uint32_t i = 0; i < pieces; ++i)
    if (!take(8) || !number(length) || !take(length)) return true;
  // Bytes left over after the last piece also count as damage.
  return at != bytes.size();
}

void StartPartAfresh(const std::string& folder, const std::string& partName) {
  // Without O_CREAT a missing part is not created; an existing one is cut to zero before its
  // control file is removed.
  const int fd = ::open(In(folder, partName).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  ::unlink((In(folder, partName) + ".aria2").c_str());
}

std::optional<std::int64_t> FreeBytes(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  // The space open to an unprivileged user: blocks free for non-root times the fragment size.
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

}  // namespace kestrune::download_files
