// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

// One Kestrune per user session: two would each keep the download list and
// overwrite each other's state file. The first start holds a lock file in the
// user's runtime folder for as long as it runs and listens on a Unix socket
// beside it; a later start connects, and the first brings its main window to
// the front and answers, after which the later one exits.
//
// The lock, not the socket, says who runs: the kernel drops it with the
// process, so a socket file left by a crashed instance never blocks a start,
// and of two starts at once exactly one takes it. Both descriptors are
// close-on-exec, so that nothing the program starts (aria2, which outlives
// it) inherits the lock.

namespace kestrune {

class SingleInstance {
 public:
  enum class Outcome {
    First,      // this start runs; ListenFd() takes the later starts
    Raised,     // another instance runs and came to the front: exit
    NoAnswer,   // another instance holds the lock but did not answer in time
    Unguarded,  // no usable runtime folder: this start runs unguarded
  };

  // Claims the session for this process, or asks the instance that has it to
  // come to the front. Blocks for at most `waitMs`, while an instance that is
  // still starting (lock taken, socket not yet listening) or ending (socket
  // closed, lock not yet released) settles. Call before anything costly.
  static SingleInstance Claim(const std::string& runtimeFolder, int waitMs = 5000);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }
  // First: the listening socket (non-blocking) to watch for readability; -1
  // otherwise or when it could not be made (later starts then wait in vain).
  int ListenFd() const { return listenFd_; }

  // First, when ListenFd() is readable: accepts every start waiting, runs
  // `bringToFront` once when there was any, then answers each so that it
  // exits. Never blocks.
  void AnswerWaitingStarts(const std::function<void()>& bringToFront);

 private:
  explicit SingleInstance(Outcome outcome) : outcome_(outcome) {}

  Outcome outcome_;
  int lockFd_ = -1;
  int listenFd_ = -1;
};

}  // namespace kestrune
