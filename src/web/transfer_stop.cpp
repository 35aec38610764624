// SPDX-License-Identifier: MIT
#include "web/transfer_stop.h"

#include <algorithm>

#include "web/curl_global.h"

namespace kestrune {

void TransferStop::Stop() {
  stopped_.store(true, std::memory_order_release);
  // Only a write to each transfer's wake-up socket: no lock is held across
  // anything that waits.
  std::lock_guard<std::mutex> lock(mutex_);
  for (CURLM* multi : running_) curl::Loaded().multi_wakeup(multi);
}

CURLcode PerformTransfer(CURL* easy, TransferStop* stop) {
  if (stop == nullptr) return curl::easy_perform(easy);
  const curl::Api& api = curl::Loaded();
  if (api.multi_init == nullptr) return CURLE_FAILED_INIT;
  if (stop->Stopped()) return CURLE_ABORTED_BY_CALLBACK;
  CURLM* multi = api.multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (api.multi_add_handle(multi, easy) != CURLM_OK) {
    api.multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  {
    std::lock_guard<std::mutex> lock(stop->mutex_);
    stop->running_.push_back(multi);
  }
  // A Stop from here on either is seen by the check below or wakes the poll.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!stop->Stopped()) {
    int running = 0;
    if (api.multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_FAILED_INIT;
      while (const CURLMsg* message = api.multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      break;
    }
    if (api.multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(stop->mutex_);
    stop->running_.erase(std::find(stop->running_.begin(), stop->running_.end(), multi));
  }
  api.multi_remove_handle(multi, easy);
  api.multi_cleanup(multi);
  return result;
}

}  // namespace kestrune
