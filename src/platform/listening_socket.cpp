// SPDX-License-Identifier: MIT
#include "platform/listening_socket.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kestrune {

namespace {

constexpr const char* kListen = "0A";

// The addresses, as /proc/net/tcp{,6} print them (host byte order words),
// that a connection to 127.0.0.1 reaches.
bool ReachedFromLoopback(const std::string& address) {
  return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000" ||
         address == "0000000000000000FFFF00000100007F";
}

// The inodes of the listening sockets on `port` reached from 127.0.0.1;
// false when the table cannot be read.
bool ListeningInodes(const char* table, int port, std::set<unsigned long>& inodes) {
  std::ifstream in(table);
  if (!in) return false;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || state != kListen || local.substr(colon + 1) != wanted) continue;
    if (ReachedFromLoopback(local.substr(0, colon))) inodes.insert(inode);
  }
  return true;
}

std::set<unsigned long> SocketsOf(int pid) {
  std::set<unsigned long> inodes;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace

bool PortListenedOnlyBy(int pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  std::set<unsigned long> listening;
  if (!ListeningInodes("/proc/net/tcp", port, listening)) return false;
  // A machine without IPv6 has no tcp6 table; that hides no listener.
  ListeningInodes("/proc/net/tcp6", port, listening);
  if (listening.empty()) return false;
  const std::set<unsigned long> own = SocketsOf(pid);
  for (unsigned long inode : listening)
    if (inode == 0 || !own.count(inode)) return false;
  return true;
}

}  // namespace kestrune
