// SPDX-License-Identifier: MIT
#include "support/no_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace {

thread_local bool t_noThreads = false;

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Clang links a sanitizer's runtime into the executable, its pthread_create a
// weak alias of the interceptor: this one takes the alias's place, so it hands
// the call to the interceptor, which keeps the runtime told of every thread.
// Without a sanitizer the next definition is the C library's.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),  // NOLINT
                                            void*) __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  if (t_noThreads) return EAGAIN;
  static const CreateThread next =
      __interceptor_pthread_create != nullptr
          ? __interceptor_pthread_create
          : reinterpret_cast<CreateThread>(::dlsym(RTLD_NEXT, "pthread_create"));  // NOLINT
  return next(thread, attr, start, arg);
}

namespace kestrune::test {

NoThreads::NoThreads() { t_noThreads = true; }

NoThreads::~NoThreads() { t_noThreads = false; }

}  // namespace kestrune::test
