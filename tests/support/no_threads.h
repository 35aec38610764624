// SPDX-License-Identifier: MIT
#pragma once

namespace kestrune::test {

// Thread creation fails on demand, as it does when memory runs out or the
// user is at the limit of processes (which root never meets): while one is
// held, every thread that the holding thread starts fails with EAGAIN.
// Threads started elsewhere (Qt's, the other tests' workers) start as ever.
// A test that uses it links the failing pthread_create in.
class NoThreads {
 public:
  NoThreads();
  ~NoThreads();
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;
};

}  // namespace kestrune::test
