// SPDX-License-Identifier: MIT
#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

extern char** environ;

namespace kestrune {

namespace {

// The name runs up to the first '=' (the whole entry when there is none) and is lowercased, so
// HTTP_PROXY and http_proxy both match.
bool IsProxyVariable(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  std::string name(entry.substr(0, eq));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "http_proxy" || name == "https_proxy" || name == "ftp_proxy" || name == "all_proxy" ||
         name == "no_proxy";
}

}  // namespace

std::string FindExecutable(const std::string& name) {
  if (name.empty()) return {};
  // A name containing '/' is not searched for in PATH; it is checked only for execute permission.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* set = std::getenv("PATH");
  const std::string path = set ? set : "";
  std::size_t start = 0;
  // The test is <= so that a trailing ':' gives one last empty entry. For example, PATH "/bin:"
  // tries "/bin/name", then "./name".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the current folder. Built without assigning a literal
    // to a string: gcc 12 at -O3 takes that for an overlapping copy
    // (-Wrestrict) and would fail the Release build.
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
    candidate += '/';
    candidate += name;
    struct stat st {};
    // S_ISREG skips folders, which pass the X_OK check too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// Double fork: the child starts a new session, forks the grandchild that execs, then exits at
// once. The grandchild is thereby orphaned and adopted elsewhere, and its pid comes back through
// the pipe.
int SpawnDetached(const std::vector<std::string>& arguments) {
  // Everything the children need is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!IsProxyVariable(*e)) envp.push_back(*e);
  envp.push_back(nullptr);

  int report[2];
  // O_CLOEXEC keeps the pipe and /dev/null from reaching the exec'd program. dup2 copies /dev/null
  // onto 0 to 2 without that flag.
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }

  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close_range(3, ~0u, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    const pid_t reported = grandchild;
    [[maybe_unused]] ssize_t n = ::write(report[1], &reported, sizeof reported);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(null);
  pid_t pid = -1;
  if (child > 0) {
    int status = 0;
    // Reaps the short-lived child, retrying when a signal interrupts the wait, so that it leaves
    // no zombie.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end is closed here and in the exited child, so a short read or EOF gives -1. A
    // failed fork leaves pid at -1.
    if (::read(report[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = -1;
  }
  ::close(report[0]);
  return pid;
}

// kill with signal 0 only probes. EPERM means the process exists under another user, so it is not
// gone. The state letter follows ") " in /proc/pid/stat; rfind is used because the command name
// may itself contain ')'.
bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// cmdline holds NUL-separated arguments, and only whole arguments are compared.
bool RunsWith(int pid, const std::string& argument) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry == argument) return true;
  return false;
}

}  // namespace kestrune
