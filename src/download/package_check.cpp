// SPDX-License-Identifier: MIT
#include "download/package_check.h"

namespace kestrune {

// Both always return nothing: no file name yields a token and no file is hashed.
std::optional<std::string> Md5TokenOf(std::string_view) { return std::nullopt; }

std::optional<std::string> Md5OfFile(const std::string&, const std::function<void(int)>&, const std::atomic<bool>*) {
  return std::nullopt;
}

}  // namespace kestrune
