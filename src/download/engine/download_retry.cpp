// SPDX-License-Identifier: MIT
#include "download/engine/download_retry.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace kestrune::download_retry {

int HttpStatusIn(const std::string& message) {
  static constexpr std::string_view kKey = "status=";
  const std::size_t at = message.rfind(kKey);
  if (at == std::string::npos) return 0;
  int status = 0;
  const char* first = message.data() + at + kKey.size();
  const auto [end, error] = std::from_chars(first, message.data() + message.size(), status);
  return error == std::errc() && end - first == 3 ? status : 0;
}

Failure Classify(int errorCode, const std::string& errorMessage) {
  switch (errorCode) {
    case 1:   // refused, reset, cut off: aria2 names no code of its own for them
    case 2:   // timed out
    case 5:   // too slow
    case 6:   // network problem
    case 19:  // name resolution
      return Failure::Passing;
    case 22:
    case 29: {  // an HTTP status it did not expect; 29: the server is overloaded
      const int status = HttpStatusIn(errorMessage);
      if (status == 429 || status == 503 || (errorCode == 29 && status == 0)) return Failure::Throttled;
      if (status == 408 || (status >= 500 && status <= 599)) return Failure::Passing;
      if (status == 403 || status == 410) return Failure::Expired;
      return Failure::Lasting;
    }
    default: return Failure::Lasting;
  }
}

std::int64_t WaitBeforeTryMs(int tries) {
  constexpr std::int64_t kFirstMs = 5000;
  constexpr std::int64_t kLongestMs = std::int64_t{10} * 60 * 1000;
  std::int64_t wait = kFirstMs;
  for (int i = 1; i < tries && wait < kLongestMs; ++i) wait *= 3;
  return std::min(wait, kLongestMs);
}

int FewerConnections(int connections) { return std::max(1, connections / 2); }

}  // namespace kestrune::download_retry
