// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The integrity check of a downloaded package. The maker's package file
// names carry the first ten hexadecimal digits of the package's MD5
// ("cancro_images_6.1.7_4.4_cn_7a1b2c3d4e.tgz"); a file whose MD5 does not
// start with them is damaged.

namespace kestrune {

// The MD5 token of a file name (UTF-8), lower case: the one field between
// "_" or "." separators (or the name's ends) that is exactly ten hexadecimal
// digits with at least one letter among them, so that a date or a build
// number is never taken for one. Nothing when there is no such field or more
// than one.
std::optional<std::string> Md5TokenOf(std::string_view fileName);

// The MD5 of a file as 32 lower-case hexadecimal digits, read in large
// pieces. `progress` (may be empty) is told the percentage read, 0..100, at
// most once a percent. Nothing when the file cannot be read, `stop` became
// true meanwhile, or libcrypto 3 is not installed: the digest is libcrypto's,
// loaded at the first call, not before. Any thread.
std::optional<std::string> Md5OfFile(const std::string& path, const std::function<void(int percent)>& progress = {},
                                     const std::atomic<bool>* stop = nullptr);

}  // namespace kestrune
