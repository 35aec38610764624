// SPDX-License-Identifier: MIT
#include "download/engine/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestrune::download_files {

namespace {

// No name is tried for ever: a folder with this many copies is not one to
// add another to.
constexpr int kMostCopies = 999;

std::string In(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// Anything at all under that name, a dangling link included.
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates `path` new and empty; false with errno when something is there or
// it cannot be made.
bool CreateNew(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Renames without ever replacing what is at `to`: renameat2's no-replace, or
// a hard link and an unlink where the file system has no such rename.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

bool IsPlainName(const std::string& name) {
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
  if (dot == std::string::npos || dot == 0) return name + marker;
  return name.substr(0, dot) + marker + name.substr(dot);
}

std::string WithoutNumber(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t end = dot == std::string::npos || dot == 0 ? name.size() : dot;
  const std::size_t open = name.rfind(" (", end);
  if (open == std::string::npos || end < open + 4 || name[end - 1] != ')') return name;
  for (std::size_t i = open + 2; i + 1 < end; ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, open) + name.substr(end);
}

std::string PartNameOf(const std::string& fileName) { return fileName + ".part"; }

std::optional<Claimed> ClaimNew(const std::string& folder, const std::string& name, const std::set<std::string>& taken,
                                int* error) {
  int last = EEXIST;
  for (int n = 1; n <= kMostCopies; ++n) {
    Claimed claim{NumberedName(name, n), PartNameOf(NumberedName(name, n))};
    if (taken.count(claim.fileName) || taken.count(claim.partName)) continue;
    if (Present(In(folder, claim.fileName)) || Present(In(folder, claim.partName + ".aria2"))) continue;
    if (CreateNew(In(folder, claim.partName))) return claim;
    last = errno;
    if (last != EEXIST) break;
  }
  if (error) *error = last;
  return std::nullopt;
}

std::optional<std::string> ClaimPart(const std::string& folder, const std::string& fileName,
                                     const std::set<std::string>& taken, int* error) {
  int last = EEXIST;
  for (int n = 1; n <= kMostCopies; ++n) {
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
    if (std::rename(In(folder, partName).c_str(), In(folder, fileName).c_str()) == 0) return fileName;
    return std::nullopt;
  }
  for (int n = 1; n <= kMostCopies; ++n) {
    const std::string name = NumberedName(fileName, n);
    if (taken.count(name)) continue;
    if (RenameNoReplace(In(folder, partName), In(folder, name))) return name;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void DeletePart(const std::string& folder, const std::string& partName) {
  if (partName.empty()) return;
  ::unlink(In(folder, partName).c_str());
  ::unlink(In(folder, partName + ".aria2").c_str());
}

PartOnDisk JudgePart(const std::string& folder, const std::string& partName) {
  struct stat st {};
  if (partName.empty() || ::lstat(In(folder, partName).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return PartOnDisk::Gone;
  if (Present(In(folder, partName + ".aria2")) || st.st_size == 0) return PartOnDisk::Resumable;
  return PartOnDisk::Whole;
}

}  // namespace kestrune::download_files
