// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/engine/download_task.h"

// The download list's state file: what of the tracked downloads must survive
// a restart, as a small JSON document, written by WriteAtomically. The
// tracker's own; any thread.

namespace kestrune::download_state {

// A state file larger than this is not read.
inline constexpr std::uint64_t kMaxStateFileBytes = 16u << 20;

// The list in `file`: empty when there is none (or it cannot be opened for
// reading). Only a regular file of at most kMaxStateFileBytes is read: a
// symlink is not followed and a FIFO or device is not waited on. Anything
// else, and a file that cannot be understood (truncated, not JSON, nested
// deeper than kMaxAnswerDepth, of the wrong shape or a later version), is
// renamed to `file`.damaged-<ms> and kept, and the list starts empty.
// A row Kestrune would not have written (a folder other than
// `downloadFolder`, a name that is not plain, sizes out of range) sets the
// whole file aside too.
std::vector<TrackedTask> Load(const std::string& file, const std::string& downloadFolder);
// The list a state document holds; nullopt for anything Load would set aside
// as not understood. Never throws.
std::optional<std::vector<TrackedTask>> Parse(std::string_view text, const std::string& downloadFolder);
// The document for these tasks; comparing two tells whether to write.
std::string Document(const std::vector<TrackedTask>& tasks);

std::int64_t WallClockMs();
std::string RandomHex(int digits);

}  // namespace kestrune::download_state
