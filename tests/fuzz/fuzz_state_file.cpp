// SPDX-License-Identifier: MIT
// The download list's state file as it may be found on disk: whatever is
// read back is written again and read the same.
#include <cstdlib>
#include <string_view>

#include "download/engine/download_state_file.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tasks = download_state::Parse(text, "/tmp");
  if (!tasks) return 0;
  const std::string again = download_state::Document(*tasks);
  const auto reread = download_state::Parse(again, "/tmp");
  if (!reread || reread->size() != tasks->size() || download_state::Document(*reread) != again) std::abort();
  return 0;
}
