// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// aria2's JSON-RPC over HTTP on the loopback interface, one blocking call at
// a time. The RPC secret is put in front of every call's parameters, inside a
// system.multicall too; it is never part of what an answer reports.
//
// Nothing here throws: a dead endpoint, a timeout, a reply that is not
// JSON-RPC all come back as an answer with an outcome saying so. Any thread;
// no state is shared between calls.

namespace kestrune {

struct Aria2Endpoint {
  int port = 6800;
  std::string secret;  // empty: none sent
  int timeoutMs = 2000;
};

struct Aria2Answer {
  enum class Outcome {
    Result,    // `result` holds the call's result
    Fault,     // aria2 refused the call: `code` and `message` say why
    Refused,   // nothing listens on the port
    NoAnswer,  // a timeout, or something other than aria2 answered
  };
  Outcome outcome = Outcome::NoAnswer;
  nlohmann::json result;
  int code = 0;
  std::string message;

  bool ok() const { return outcome == Outcome::Result; }
};

struct Aria2Call {
  std::string method;
  nlohmann::json params = nlohmann::json::array();
};

Aria2Answer CallAria2(const Aria2Endpoint& endpoint, const Aria2Call& call);

// All `calls` in one request. On success, one answer per call in their order
// (each a Result or a Fault of its own) and `whole` is a Result; otherwise an
// empty list and `whole` says what went wrong with the request as a whole (an
// unknown secret is a Fault of the whole request).
std::vector<Aria2Answer> MulticallAria2(const Aria2Endpoint& endpoint, const std::vector<Aria2Call>& calls,
                                        Aria2Answer& whole);

namespace aria2_json {

// aria2 gives its numbers as decimal strings; a number or a numeric string
// under `key`, else 0.
std::int64_t Number(const nlohmann::json& object, const char* key);
// The string under `key`, else empty.
std::string String(const nlohmann::json& object, const char* key);

}  // namespace aria2_json

}  // namespace kestrune
