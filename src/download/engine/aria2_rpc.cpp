// SPDX-License-Identifier: MIT
#include "download/engine/aria2_rpc.h"

#include <utility>

#include "web/curl_global.h"

namespace kestrune {

namespace {

using nlohmann::json;

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

json WithToken(const Aria2Endpoint& endpoint, json params) {
  if (!params.is_array()) params = json::array();
  if (!endpoint.secret.empty()) params.insert(params.begin(), "token:" + endpoint.secret);
  return params;
}

void ReadFault(const json& error, Aria2Answer& answer) {
  answer.outcome = Aria2Answer::Outcome::Fault;
  if (!error.is_object()) return;
  if (auto code = error.find("code"); code != error.end() && code->is_number_integer()) answer.code = code->get<int>();
  if (auto message = error.find("message"); message != error.end() && message->is_string())
    answer.message = message->get<std::string>();
}

Aria2Answer Post(const Aria2Endpoint& endpoint, const std::string& method, json params) {
  Aria2Answer answer;
  if (!EnsureCurlReady()) return answer;
  const std::string body =
      json{{"jsonrpc", "2.0"}, {"id", "k"}, {"method", method}, {"params", std::move(params)}}.dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.port) + "/jsonrpc";

  CURL* curl = curl::easy_init();
  if (!curl) return answer;
  std::string reply;
  curl_slist* headers = curl::slist_append(nullptr, "Content-Type: application/json");
  curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // The endpoint is local: never through a proxy the environment names.
  curl::easy_setopt(curl, CURLOPT_PROXY, "");
  curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(endpoint.timeoutMs));
  curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.timeoutMs));
  curl::easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl::easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl::easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl::easy_perform(curl);
  curl::slist_free_all(headers);
  curl::easy_cleanup(curl);
  if (rc == CURLE_COULDNT_CONNECT) answer.outcome = Aria2Answer::Outcome::Refused;
  if (rc != CURLE_OK) return answer;

  json parsed = json::parse(reply, nullptr, false);
  if (!parsed.is_object()) return answer;
  if (auto result = parsed.find("result"); result != parsed.end()) {
    answer.outcome = Aria2Answer::Outcome::Result;
    answer.result = std::move(*result);
  } else if (auto error = parsed.find("error"); error != parsed.end()) {
    ReadFault(*error, answer);
  }
  return answer;
}

}  // namespace

Aria2Answer CallAria2(const Aria2Endpoint& endpoint, const Aria2Call& call) {
  return Post(endpoint, call.method, WithToken(endpoint, call.params));
}

std::vector<Aria2Answer> MulticallAria2(const Aria2Endpoint& endpoint, const std::vector<Aria2Call>& calls,
                                        Aria2Answer& whole) {
  json list = json::array();
  for (const Aria2Call& call : calls)
    list.push_back({{"methodName", call.method}, {"params", WithToken(endpoint, call.params)}});
  whole = Post(endpoint, "system.multicall", json::array({std::move(list)}));
  if (!whole.ok()) return {};
  if (!whole.result.is_array() || whole.result.size() != calls.size()) {
    whole.outcome = Aria2Answer::Outcome::NoAnswer;
    return {};
  }
  // Each entry is [result] for a call that went through, a fault object for
  // one that did not.
  std::vector<Aria2Answer> answers(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json& entry = whole.result[i];
    if (entry.is_array() && entry.size() == 1) {
      answers[i].outcome = Aria2Answer::Outcome::Result;
      answers[i].result = entry[0];
    } else {
      ReadFault(entry, answers[i]);
    }
  }
  whole.result = nullptr;
  return answers;
}

namespace aria2_json {

std::int64_t Number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return 0;
  try {
    return std::stoll(it->get<std::string>());
  } catch (const std::exception&) {
    return 0;
  }
}

std::string String(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace aria2_json

}  // namespace kestrune
