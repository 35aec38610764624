// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrune {

// Ends the transfers of one owner at once, from any thread, so that a worker
// about to be joined never sits out a transfer's timeout first. Once stopped,
// it stays stopped: every transfer made with it afterwards ends before it
// begins.
class TransferStop {
 public:
  TransferStop() = default;
  TransferStop(const TransferStop&) = delete;
  TransferStop& operator=(const TransferStop&) = delete;

  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // For work that is not a transfer (reading a large file) and looks at a
  // flag between steps.
  const std::atomic<bool>& Flag() const { return stopped_; }

 private:
  friend CURLcode PerformTransfer(CURL* easy, TransferStop* stop);

  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<CURLM*> running_;  // the transfers under way, to be woken
};

// curl_easy_perform on `easy`, ended at once when `stop` is stopped
// (CURLE_ABORTED_BY_CALLBACK); without a stop, curl_easy_perform itself.
// The easy handle's own options, timeouts included, hold as they do there.
CURLcode PerformTransfer(CURL* easy, TransferStop* stop);

}  // namespace kestrune
