// SPDX-License-Identifier: MIT
#include "web/curl_global.h"

#include <dlfcn.h>

namespace kestrune {
namespace {

// Looks up one exported name and stores it, cast to the slot's pointer type. It returns true only
// when found, so the && chain below stops at the first missing symbol.
template <typename F>
bool Resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// The Api is set only when every routine resolves and global set-up succeeds. Otherwise api keeps
// its null pointers, which the wrappers treat as a dead network.
struct Loader {
  curl::Api api;

  Loader() {
    // Never closed: transfers on workers may outlive everything else.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    // Filled locally first, so a partial load never leaves some pointers set in api.
    curl::Api found;
    CURLcode (*globalInit)(long) = nullptr;
    const bool complete = Resolve(library, "curl_global_init", globalInit) &&
                          Resolve(library, "curl_easy_init", found.easy_init) &&
                          Resolve(library, "curl_easy_cleanup", found.easy_cleanup) &&
                          Resolve(library, "curl_easy_perform", found.easy_perform) &&
                          Resolve(library, "curl_easy_setopt", found.easy_setopt) &&
                          Resolve(library, "curl_easy_getinfo", found.easy_getinfo) &&
                          Resolve(library, "curl_share_init", found.share_init) &&
                          Resolve(library, "curl_share_setopt", found.share_setopt) &&
                          Resolve(library, "curl_slist_append", found.slist_append) &&
                          Resolve(library, "curl_slist_free_all", found.slist_free_all) &&
                          Resolve(library, "curl_multi_init", found.multi_init) &&
                          Resolve(library, "curl_multi_add_handle", found.multi_add_handle) &&
                          Resolve(library, "curl_multi_remove_handle", found.multi_remove_handle) &&
                          Resolve(library, "curl_multi_perform", found.multi_perform) &&
                          Resolve(library, "curl_multi_poll", found.multi_poll) &&
                          Resolve(library, "curl_multi_wakeup", found.multi_wakeup) &&
                          Resolve(library, "curl_multi_info_read", found.multi_info_read) &&
                          Resolve(library, "curl_multi_cleanup", found.multi_cleanup);
    // A failed curl_global_init also leaves api empty, although the library stays open.
    if (!complete || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    api = found;
  }
};

const Loader& TheLoader() {
  // Built once by thread-safe static initialisation and never deleted, so no destructor runs at
  // exit while workers may still call through it.
  static const Loader* loader = new Loader();  // lives as long as the process
  return *loader;
}

}  // namespace

// easy_init stands for the whole set, because api is assigned all at once or not at all.
bool EnsureCurlReady() { return TheLoader().api.easy_init != nullptr; }

namespace curl {
// The first call here also performs the load.
const Api& Loaded() { return TheLoader().api; }
}  // namespace curl

}  // namespace kestrune
