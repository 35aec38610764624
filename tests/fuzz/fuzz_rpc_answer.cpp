// SPDX-License-Identifier: MIT
// Reading an answer from whatever holds aria2's port: the depth and shape
// checks, the multicall split and the typed statuses.
#include <cstdlib>
#include <string_view>

#include "download/engine/aria2_rpc.h"

using namespace kestrune;

namespace {

// Each typed figure that is present must lie within its plausible bound. The error code must fit
// in 0 to 255, and the message must fit its byte limit. abort tells libFuzzer the input broke a
// rule.
void CheckStatus(const nlohmann::json& result) {
  const Aria2TaskStatus status = TaskStatusFrom(result);
  for (const auto& figure : {status.totalLength, status.completedLength})
    if (figure && (*figure < 0 || *figure > kMaxPlausibleBytes)) std::abort();
  if (status.downloadSpeed && (*status.downloadSpeed < 0 || *status.downloadSpeed > kMaxPlausibleSpeed)) std::abort();
  if (status.errorCode < 0 || status.errorCode > 255 || status.errorMessage.size() > kMaxErrorMessageBytes)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Aria2Answer whole = ReadAria2Reply(body);
  // Any reply that is accepted must have passed the depth check.
  if (whole.ok() && !NestingWithin(body, kMaxAnswerDepth)) std::abort();
  if (!whole.ok()) return 0;
  CheckStatus(whole.result);
  // An array result splits into one answer per element, and anything else counts as a single
  // answer.
  const std::size_t count = whole.result.is_array() ? whole.result.size() : 1;
  for (const Aria2Answer& answer : SplitMulticall(whole, count))
    if (answer.ok()) CheckStatus(answer.result);
  return 0;
}
