// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

// When a failed download is tried again by itself: which failures may pass
// by waiting, how long to wait before each try, and when to give up. Pure
// rules, so that they are tested by tables; the tracker applies them.

namespace kestrune::download_retry {

enum class Failure {
  Passing,    // the network or the server may come back: try again
  Throttled,  // the server asks for less (429, 503): again, with fewer connections
  Expired,    // the server no longer takes the address (403, 410): look for a new one
  Lasting,    // waiting will not mend it (404, disk full, file exists, ...)
};

// aria2's error code and message for a download that stopped with an error.
// aria2 reports every HTTP status it does not expect as code 22 (with the
// status in its message) and a refused or reset connection as code 1.
Failure Classify(int errorCode, const std::string& errorMessage);

// The HTTP status one of aria2's messages names ("... status=429"); 0 when it
// names none (after several tries aria2 says only "No URI available.").
int HttpStatusIn(const std::string& errorMessage);

// The wait before automatic try `tries` (1 for the first): 5 s, 15 s, 45 s, ...
// growing threefold, never more than 10 minutes.
std::int64_t WaitBeforeTryMs(int tries);

// Failing for this long without a try that got anywhere, a download is left
// to the user.
constexpr std::int64_t kGiveUpAfterMs = 24LL * 60 * 60 * 1000;

// The connections a throttled download uses next: half of what it had, at
// least one.
int FewerConnections(int connections);

}  // namespace kestrune::download_retry
