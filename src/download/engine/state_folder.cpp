// SPDX-License-Identifier: MIT
#include "download/engine/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kestrune {

namespace {

// Creates `folder` and any missing parents, outermost first by recursion, each new one with mode
// 0700; a folder already there counts as done. Something other than a folder in the way fails with
// errno ENOTDIR, and any stat error but ENOENT fails as it is.
bool MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  if (folder.has_parent_path() && folder.parent_path() != folder && !MakeFolders(folder.parent_path())) return false;
  // EEXIST passes too: the folder may appear between the stat above and this mkdir.
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool EnsurePrivateFolder(const std::string& folder) {
  const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!MakeFolders(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Only the last folder is set to 0700; parents that were already there keep their modes.
  if ((st.st_mode & 07777) == 0700) return true;
  return ::chmod(path.c_str(), 0700) == 0;
}

bool EnsurePrivateFile(const std::string& file) {
  const std::filesystem::path path(file);
  if (path.has_parent_path() && !EnsurePrivateFolder(path.parent_path().string())) return false;
  // O_NOFOLLOW fails on a symbolic link rather than following it, O_NONBLOCK keeps a FIFO from
  // blocking the open and S_ISREG then refuses it; without O_TRUNC the contents stay.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  return ok;
}

}  // namespace kestrune
