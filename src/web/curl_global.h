// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>

// libcurl, loaded by name ("libcurl.so.4") at its first use instead of being
// linked. Linked, it brings some thirty shared libraries of its own (TLS,
// HTTP/2, Kerberos, LDAP, SSH ...) into every start of the program, which
// needs none of them before its first read; that read runs on a worker.
//
// Every routine below stands for the libcurl routine of the same name. When
// libcurl cannot be loaded, the program goes on as with a dead network:
// easy_init, share_init and slist_append give nullptr, and the others do
// nothing (easy_perform gives CURLE_FAILED_INIT). Thread-safe; the first
// caller loads and sets up libcurl (curl_global_init) once for the process.

namespace kestrune {

// libcurl's process-wide set-up, done once whichever thread comes first;
// every part that makes its own transfers calls it before the first. False
// when libcurl could not be loaded.
bool EnsureCurlReady();

namespace curl {

struct Api {
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  // For transfers that another thread may end at once (transfer_stop.h).
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
};

// The loaded routines; all empty when libcurl could not be loaded.
const Api& Loaded();

inline CURL* easy_init() { return Loaded().easy_init ? Loaded().easy_init() : nullptr; }
inline void easy_cleanup(CURL* h) {
  if (h != nullptr && Loaded().easy_cleanup) Loaded().easy_cleanup(h);
}
inline CURLcode easy_perform(CURL* h) { return Loaded().easy_perform ? Loaded().easy_perform(h) : CURLE_FAILED_INIT; }
template <typename T>
CURLcode easy_setopt(CURL* h, CURLoption option, T value) {
  return Loaded().easy_setopt ? Loaded().easy_setopt(h, option, value) : CURLE_FAILED_INIT;
}
template <typename T>
CURLcode easy_getinfo(CURL* h, CURLINFO info, T out) {
  return Loaded().easy_getinfo ? Loaded().easy_getinfo(h, info, out) : CURLE_FAILED_INIT;
}
inline CURLSH* share_init() { return Loaded().share_init ? Loaded().share_init() : nullptr; }
template <typename T>
CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, T value) {
  return Loaded().share_setopt ? Loaded().share_setopt(share, option, value) : CURLSHE_NOT_BUILT_IN;
}
inline curl_slist* slist_append(curl_slist* list, const char* line) {
  return Loaded().slist_append ? Loaded().slist_append(list, line) : nullptr;
}
inline void slist_free_all(curl_slist* list) {
  if (list != nullptr && Loaded().slist_free_all) Loaded().slist_free_all(list);
}

}  // namespace curl
}  // namespace kestrune
