// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// Other programs: finding one, starting one that outlives us, and what /proc
// says of a running one. Linux only; any thread.

namespace kestrune {

// `name` when it holds a "/" and is executable, else the first executable
// regular file of that name in $PATH (an empty entry is the current folder);
// empty when there is none.
std::string FindExecutable(const std::string& name);

// Starts `arguments` (the program's path first) detached from this process:
// its own session, no inherited descriptors, the environment without proxy
// variables. It is not our child, so it needs no reaping and outlives us.
// Its process id, or -1.
int SpawnDetached(const std::vector<std::string>& arguments);

// Gone, or a zombie waiting for whoever adopted it to reap it.
bool ProcessGone(int pid);

// Whether `pid` runs with `argument` on its command line: the pid of a
// program that ended may since have gone to another.
bool RunsWith(int pid, const std::string& argument);

}  // namespace kestrune
