// SPDX-License-Identifier: MIT
#include "download/engine/aria2_rpc.h"

#include <optional>
#include <string_view>
#include <utility>

#include "web/curl_global.h"
#include "web/transfer_stop.h"

namespace kestrune {

namespace {

using nlohmann::json;

// Where Collect gathers one answer: `limit` is the most bytes the body may reach, and `tooLong`
// records that the transfer was cut for passing it.
struct Reply {
  std::string body;
  std::size_t limit = 0;
  bool tooLong = false;
};

// Stops the transfer at the limit rather than holding an answer of any size.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* reply = static_cast<Reply*>(out);
  const std::size_t n = size * count;
  // The check comes before appending, so the body never exceeds the limit. Returning a count other
  // than n makes libcurl abort with a write error, so Post sees a failed transfer.
  if (reply->body.size() + n > reply->limit) {
    reply->tooLong = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

// The secret goes first: params ["gid"] with secret "s" become ["token:s", "gid"]. Params that are
// not an array are replaced by an empty one, so every call sends an array.
json WithToken(const Aria2Endpoint& endpoint, json params) {
  if (!params.is_array()) params = json::array();
  if (!endpoint.secret.empty()) params.insert(params.begin(), "token:" + endpoint.secret);
  return params;
}

// The outcome is Fault even when `error` is not an object; code and message then stay 0 and empty,
// and each is taken only when it has the right type.
void ReadFault(const json& error, Aria2Answer& answer) {
  answer.outcome = Aria2Answer::Outcome::Fault;
  if (!error.is_object()) return;
  if (auto code = error.find("code"); code != error.end() && code->is_number_integer()) answer.code = code->get<int>();
  if (auto message = error.find("message"); message != error.end() && message->is_string())
    answer.message = message->get<std::string>();
}

// Posts one JSON-RPC request with a fixed id to the loopback port and reads the body through
// Collect. A failed transfer returns the default NoAnswer, or Refused; a completed one goes to
// ReadAria2Reply.
Aria2Answer Post(const Aria2Endpoint& endpoint, const std::string& method, json params, std::size_t limit) {
  Aria2Answer answer;
  // Without libcurl's global setup nothing is sent, and the answer stays a NoAnswer with no
  // message.
  if (!EnsureCurlReady()) return answer;
  const std::string body =
      json{{"jsonrpc", "2.0"}, {"id", "k"}, {"method", method}, {"params", std::move(params)}}.dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/jsonrpc";

  CURL* curl = curl::easy_init();
  if (!curl) return answer;
  Reply reply;
  reply.limit = limit;
  curl_slist* headers = curl::slist_append(nullptr, "Content-Type: application/json");
  curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // The endpoint is local: never through a proxy the environment names.
  curl::easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals, which it needs when calls run on several threads.
  curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // One budget serves for connecting and for the whole transfer, so a call ends within timeoutMs
  // either way.
  curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.timeoutMs));
  curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.timeoutMs));
  curl::easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl reads the body through this pointer without copying it; `body` lives until Post
  // returns, past the transfer.
  curl::easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl::easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = PerformTransfer(curl, endpoint.stop);
  // The header list and the handle are freed whatever the outcome, before any return.
  curl::slist_free_all(headers);
  curl::easy_cleanup(curl);
  // Only a refused connection is told apart; every other failure keeps NoAnswer. When the answer
  // was both too long and late, the timeout's message wins because it is set last.
  if (rc == CURLE_COULDNT_CONNECT) answer.outcome = Aria2Answer::Outcome::Refused;
  if (reply.tooLong) answer.message = "answer too long";
  if (rc == CURLE_OPERATION_TIMEDOUT) answer.message = "no answer in time";
  // The HTTP status is not looked at: the body of any completed transfer is read as JSON-RPC.
  if (rc != CURLE_OK) return answer;
  return ReadAria2Reply(reply.body);
}

// Digits only, no sign, and within `max`.
std::optional<std::int64_t> DecimalWithin(std::string_view digits, std::int64_t max) {
  // 19 digits is the length of int64's largest value; the exact bound is checked in the loop.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Rejects before multiplying, so nothing overflows. With max 255 and "256", value is 25 when
    // the 6 comes, (255 - 6) / 10 is 24, and 25 > 24 fails. For "255", 25 > 25 is false and 255 is
    // returned.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string CutUtf8(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

Aria2Status StatusNamed(const std::string& name) {
  static const std::pair<const char*, Aria2Status> kNames[] = {
      {"active", Aria2Status::Active}, {"waiting", Aria2Status::Waiting},   {"paused", Aria2Status::Paused},
      {"error", Aria2Status::Error},   {"complete", Aria2Status::Complete}, {"removed", Aria2Status::Removed},
  };
  for (const auto& [text, status] : kNames)
    if (name == text) return status;
  return Aria2Status::Unknown;
}

}  // namespace

bool NestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // A closing bracket with nothing open is ignored, so it cannot make room for deeper
        // nesting later.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  // An unterminated string or unbalanced brackets still pass: only the deepest opening reached
  // counts.
  return true;
}

Aria2Answer ReadAria2Reply(std::string_view body) {
  Aria2Answer answer;
  // nlohmann parses without recursion, but copies and frees a value
  // recursively: an answer nested a hundred thousand deep would overflow
  // the stack there.
  if (!NestingWithin(body, kMaxAnswerDepth)) {
    answer.message = "answer nested too deep";
    return answer;
  }
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so the
  // answer stays a NoAnswer.
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return answer;
  // A reply holding `result` is a Result even if it also holds `error`; one with neither stays a
  // NoAnswer.
  if (auto result = parsed.find("result"); result != parsed.end()) {
    answer.outcome = Aria2Answer::Outcome::Result;
    answer.result = std::move(*result);
  } else if (auto error = parsed.find("error"); error != parsed.end()) {
    ReadFault(*error, answer);
  }
  return answer;
}

Aria2Answer CallAria2(const Aria2Endpoint& endpoint, const Aria2Call& call) {
  return Post(endpoint, call.method, WithToken(endpoint, call.params), kMaxCallAnswerBytes);
}

std::vector<Aria2Answer> MulticallAria2(const Aria2Endpoint& endpoint, const std::vector<Aria2Call>& calls,
                                        Aria2Answer& whole) {
  json list = json::array();
  for (const Aria2Call& call : calls)
    list.push_back({{"methodName", call.method}, {"params", WithToken(endpoint, call.params)}});
  // The outer parameter list gets no token; each inner call carries its own.
  whole = Post(endpoint, "system.multicall", json::array({std::move(list)}), kMaxPollAnswerBytes);
  return SplitMulticall(whole, calls.size());
}

std::vector<Aria2Answer> SplitMulticall(Aria2Answer& whole, std::size_t count) {
  // A request that failed as a whole is returned untouched, with no per-call answers.
  if (!whole.ok()) return {};
  // Any other count would pair answers with the wrong calls, so the whole becomes a NoAnswer.
  if (!whole.result.is_array() || whole.result.size() != count) {
    whole.outcome = Aria2Answer::Outcome::NoAnswer;
    whole.result = nullptr;
    return {};
  }
  // Each entry is [result] for a call that went through, a fault object for
  // one that did not. Moved out, not copied.
  std::vector<Aria2Answer> answers(count);
  for (std::size_t i = 0; i < count; ++i) {
    json& entry = whole.result[i];
    // An entry that is neither a one-element array nor an object becomes a Fault with code 0 and
    // no message.
    if (entry.is_array() && entry.size() == 1) {
      answers[i].outcome = Aria2Answer::Outcome::Result;
      answers[i].result = std::move(entry[0]);
    } else {
      ReadFault(entry, answers[i]);
    }
  }
  whole.result = nullptr;
  return answers;
}

const nlohmann::json& TaskStatusKeys() {
  static const json keys = {"status",       "totalLength", "completedLength", "downloadSpeed", "errorCode",
                            "errorMessage", "files"};
  return keys;
}

Aria2TaskStatus TaskStatusFrom(const nlohmann::json& result) {
  Aria2TaskStatus task;
  if (!result.is_object()) return task;
  task.status = StatusNamed(aria2_json::String(result, "status"));
  task.totalLength = aria2_json::BoundedNumber(result, "totalLength", kMaxPlausibleBytes);
  task.completedLength = aria2_json::BoundedNumber(result, "completedLength", kMaxPlausibleBytes);
  // A total of 100 with 150 completed leaves completedLength unknown. A total of 0, not yet known,
  // keeps whatever completed says.
  if (task.totalLength && task.completedLength && *task.totalLength > 0 && *task.completedLength > *task.totalLength)
    task.completedLength.reset();
  task.downloadSpeed = aria2_json::BoundedNumber(result, "downloadSpeed", kMaxPlausibleSpeed);
  // aria2's codes are a byte: its exit status.
  task.errorCode = static_cast<int>(aria2_json::BoundedNumber(result, "errorCode", 255).value_or(0));
  task.errorMessage = CutUtf8(aria2_json::String(result, "errorMessage"), kMaxErrorMessageBytes);
  if (auto files = result.find("files"); files != result.end() && files->is_array() && !files->empty())
    if (const json& first = (*files)[0]; first.is_object()) task.firstFilePath = aria2_json::String(first, "path");
  return task;
}

std::vector<Aria2StatusAnswer> TellStatuses(const Aria2Endpoint& endpoint, const std::vector<std::string>& gids,
                                            Aria2Answer& whole) {
  std::vector<Aria2Call> calls;
  calls.reserve(gids.size());
  // Each call asks tellStatus for the gid with only the keys TaskStatusFrom reads; MulticallAria2
  // adds the token.
  for (const std::string& gid : gids) calls.push_back({"aria2.tellStatus", json::array({gid, TaskStatusKeys()})});
  std::vector<Aria2Answer> answers = MulticallAria2(endpoint, calls, whole);
  // This is empty when the request failed as a whole, because MulticallAria2 then gives no
  // answers.
  std::vector<Aria2StatusAnswer> statuses(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    statuses[i].outcome = answers[i].outcome;
    statuses[i].code = answers[i].code;
    statuses[i].message = std::move(answers[i].message);
    // Only a Result is read; a Fault keeps the default Unknown status beside its code and message.
    if (answers[i].ok()) statuses[i].status = TaskStatusFrom(answers[i].result);
  }
  return statuses;
}

namespace aria2_json {

std::int64_t Number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // Floats and other types give 0. Strings go through std::stoll, which takes leading spaces and a
  // sign and stops at the first non-digit: "12abc" gives 12, "-5" gives -5.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return 0;
  try {
    return std::stoll(it->get<std::string>());
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<std::int64_t> BoundedNumber(const nlohmann::json& object, const char* key, std::int64_t max) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // nlohmann::json stores non-negative integers as unsigned, so they are checked here first; a
  // value above max is nullopt.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(max) ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                                                    : std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 && value <= max ? std::optional<std::int64_t>(value) : std::nullopt;
  }
  // Fractional numbers, booleans and other types are nullopt; a string must be plain decimal
  // digits within max.
  if (!it->is_string()) return std::nullopt;
  return DecimalWithin(it->get_ref<const std::string&>(), max);
}

std::string String(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace aria2_json

}  // namespace kestrune
