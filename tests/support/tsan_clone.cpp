// SPDX-License-Identifier: MIT
// Linked into the test executables of a ThreadSanitizer build only.
//
// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child
// shares the parent's memory until it calls exec. The ThreadSanitizer runtime
// of this toolchain treats every clone() as a fork and updates its state in
// the child, which here is the parent's own state: when another thread is
// alive at that moment, the parent is left marked as "forked while
// multi-threaded", and its next pthread_create() dies. A test that opens a
// launcher from a worker thread met it whenever the worker had not quite
// ended.
//
// Defined in the executable, this clone() comes before the runtime's and
// hands the call straight to the C library, as posix_spawn() does for its own
// vfork-style child: the runtime never sees a child that runs only until exec.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>

namespace {

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction LibcClone() {
  static const CloneFunction libc = [] {
    void* handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = handle != nullptr ? dlsym(handle, "clone") : nullptr;
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<CloneFunction>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  }();
  return libc;
}

}  // namespace

// The C library reads the three trailing arguments only for the flags that
// name them; they are passed on as they came.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list rest;
  va_start(rest, arg);
  void* parentTid = va_arg(rest, void*);
  void* tls = va_arg(rest, void*);
  void* childTid = va_arg(rest, void*);
  va_end(rest);
  return LibcClone()(fn, stack, flags, arg, parentTid, tls, childTid);
}
