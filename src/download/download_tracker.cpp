// SPDX-License-Identifier: MIT
#include "download/download_tracker.h"

namespace kestrune {

std::shared_ptr<DownloadTracker> DownloadTracker::Create(TrackerOptions) { return nullptr; }

}  // namespace kestrune
