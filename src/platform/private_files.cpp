// SPDX-License-Identifier: MIT
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace kestrune {

namespace {

// Stats the folder first: an existing folder is accepted, an existing non-folder fails with errno
// ENOTDIR, and any error other than ENOENT fails as it stands. Parents are made before the folder
// itself, each new one with mode 0700. EEXIST counts as success, so a folder made by another
// writer in the meantime is accepted.
bool MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  // The parent_path() != folder test ends the recursion at "/", whose parent is itself.
  if (folder.has_parent_path() && folder.parent_path() != folder && !MakeFolders(folder.parent_path())) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Eight hex digits, each from the low four bits of one draw, from a generator seeded once per
// thread.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += hex[random() & 15u];
  return suffix;
}

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

bool EnsurePrivateFolder(const std::string& folder) {
  const std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!MakeFolders(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The mask 07777 also keeps the setuid, setgid and sticky bits, so 0700 plus any of them is
  // changed back to plain 0700.
  if ((st.st_mode & 07777) == 0700) return true;
  return ::chmod(path.c_str(), 0700) == 0;
}

bool EnsurePrivateFile(const std::string& file) {
  const std::filesystem::path path(file);
  if (path.has_parent_path() && !EnsurePrivateFolder(path.parent_path().string())) return false;
  // No O_TRUNC, so existing content is kept. O_NOFOLLOW makes a symlink fail the open. O_NONBLOCK
  // stops the open from hanging on a FIFO, which S_ISREG then rejects.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  return ok;
}

std::error_code WriteAtomically(const std::string& file, const std::string& content) {
  const std::filesystem::path path(file);
  // The result is ignored: when the folder is still missing, the open below fails and reports it.
  if (path.has_parent_path()) EnsurePrivateFolder(path.parent_path().string());
  // A random name: two writers of the same file never share a temporary one.
  const std::string temporary = file + ".new-" + RandomSuffix();
  // O_EXCL makes the open fail on a leftover file with the same name rather than reuse it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  std::error_code error;
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? LastError() : std::make_error_code(std::errc::no_space_on_device);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = LastError();
  if (::close(fd) != 0 && !error) error = LastError();
  // Because the temporary file sits beside `file`, the rename replaces it in one step. On any
  // failure the temporary file is removed.
  if (!error && std::rename(temporary.c_str(), file.c_str()) != 0) error = LastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Fsyncing the folder makes the rename itself durable. A failure here is not reported, since the
  // new content is already in place.
  if (const int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace kestrune
