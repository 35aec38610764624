// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/engine/download_task.h"

// The download list's state file: what of the tracked downloads must survive
// a restart, as a small JSON document, and its atomic writing. The tracker's
// own; any thread.

namespace kestrune::download_state {

// The list in `file`: empty when there is none; a file that cannot be
// understood (truncated, not JSON, of the wrong shape or a later version), or
// with a row Kestrune would not have written (a folder other than
// `downloadFolder`, a name that is not plain, sizes out of range), is renamed
// out of the way and kept, and the list starts empty.
std::vector<TrackedTask> Load(const std::string& file, const std::string& downloadFolder);
// The document for these tasks; comparing two tells whether to write.
std::string Document(const std::vector<TrackedTask>& tasks);
// Temporary file, fsync, rename: a crash leaves the old content or the new,
// never half of one.
bool WriteAtomically(const std::string& file, const std::string& content);

std::int64_t WallClockMs();
std::string RandomHex(int digits);

}  // namespace kestrune::download_state
