// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>

#include "download/download_list.h"
#include "download/engine/download_tracker.h"

namespace kestrune::test {

// The download engine over `manager`, its list kept in `stateFolder`: what a
// test that hands packages over installs, with no list window.
inline Downloads EngineOnly(const DownloadManagerConfig& manager, const std::string& stateFolder) {
  TrackerOptions options;
  options.manager = manager;
  options.stateFile = stateFolder + "/downloads.json";
  Downloads downloads;
  downloads.tracker = DownloadTracker::Create(std::move(options));
  return downloads;
}

}  // namespace kestrune::test
