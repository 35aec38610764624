// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune {
class TransferStop;
}

// aria2's JSON-RPC over HTTP on the loopback interface, one blocking call at
// a time. The RPC secret is put in front of every call's parameters, inside a
// system.multicall too; it is never part of what an answer reports.
//
// Nothing here throws: a dead endpoint, a timeout, a reply that is not
// JSON-RPC all come back as an answer with an outcome saying so. Any thread;
// no state is shared between calls.

namespace kestrune {

// What an answer may weigh at most: a poll's multicall carries every
// download's status, any other call a small result. A longer answer is not
// read on past the limit; it is a NoAnswer.
inline constexpr std::size_t kMaxPollAnswerBytes = 4u << 20;
inline constexpr std::size_t kMaxCallAnswerBytes = 1u << 20;
// Arrays and objects nested deeper than this in an answer make it a
// NoAnswer; checked before the answer is parsed, without recursion. aria2's
// deepest answer (a multicall of tellStatus with its files and their uris)
// is six levels.
inline constexpr int kMaxAnswerDepth = 64;

struct Aria2Endpoint {
  int port = 6800;
  std::string secret;    // empty: none sent
  int timeoutMs = 2000;  // for the whole call: an aria2 that stops answering is a NoAnswer after it
  // Ends a call under way at once (a NoAnswer), for a worker that is to be
  // joined; none: the call runs to its answer or its timeout.
  TransferStop* stop = nullptr;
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
  std::string message;  // a Fault's message, or what was wrong with a NoAnswer (UTF-8)

  bool ok() const { return outcome == Outcome::Result; }
};

struct Aria2Call {
  std::string method;
  nlohmann::json params = nlohmann::json::array();
};

// The answer to one call; at most kMaxCallAnswerBytes are read.
Aria2Answer CallAria2(const Aria2Endpoint& endpoint, const Aria2Call& call);

// All `calls` in one request. On success, one answer per call in their order
// (each a Result or a Fault of its own) and `whole` is a Result; otherwise an
// empty list and `whole` says what went wrong with the request as a whole (an
// unknown secret is a Fault of the whole request). At most
// kMaxPollAnswerBytes are read.
std::vector<Aria2Answer> MulticallAria2(const Aria2Endpoint& endpoint, const std::vector<Aria2Call>& calls,
                                        Aria2Answer& whole);

// A download's status as aria2.tellStatus gives it, read into plain values
// at the boundary: a figure that is missing, not a decimal number, negative
// or beyond what any download could reach is unknown (nullopt), never a
// guess.
enum class Aria2Status { Active, Waiting, Paused, Error, Complete, Removed, Unknown };

// Beyond these a figure is taken for garbage: 1 PiB for a length, 100 GB/s
// for a speed.
inline constexpr std::int64_t kMaxPlausibleBytes = std::int64_t{1} << 50;
inline constexpr std::int64_t kMaxPlausibleSpeed = 100'000'000'000;
// aria2's own message is cut (at a character) beyond this.
inline constexpr std::size_t kMaxErrorMessageBytes = 1024;

struct Aria2TaskStatus {
  Aria2Status status = Aria2Status::Unknown;
  std::optional<std::int64_t> totalLength;      // 0 while aria2 does not know it yet
  std::optional<std::int64_t> completedLength;  // unknown too when above a known, non-zero total
  std::optional<std::int64_t> downloadSpeed;    // bytes a second
  int errorCode = 0;                            // aria2's exit-status code; 0: none or unknown
  std::string errorMessage;                     // UTF-8 as aria2 gave it, cut at kMaxErrorMessageBytes
  std::string firstFilePath;  // files[0].path as aria2 reports it: for display only, never a path to act on
};

// The keys TellStatuses asks for, which TaskStatusFrom reads.
const nlohmann::json& TaskStatusKeys();

// A tellStatus result read as above; anything that is not an object gives
// an Unknown status with nothing known.
Aria2TaskStatus TaskStatusFrom(const nlohmann::json& result);

struct Aria2StatusAnswer {
  Aria2Answer::Outcome outcome = Aria2Answer::Outcome::NoAnswer;  // Result or Fault
  int code = 0;                                                   // a Fault's
  std::string message;                                            // a Fault's ("... is not found")
  Aria2TaskStatus status;                                         // a Result's
};

// aria2.tellStatus of every gid in one multicall (a poll): one answer per
// gid in their order, as MulticallAria2 gives them, read into typed values.
std::vector<Aria2StatusAnswer> TellStatuses(const Aria2Endpoint& endpoint, const std::vector<std::string>& gids,
                                            Aria2Answer& whole);

// The reading of an answer's body, for the fuzzer and the calls above: the
// depth and the JSON-RPC shape are checked; the size is the caller's.
// Never throws.
Aria2Answer ReadAria2Reply(std::string_view body);
// Whether `text` nests arrays and objects at most `maxDepth` deep (strings
// are skipped, escapes included); it need not be valid JSON.
bool NestingWithin(std::string_view text, int maxDepth);
// A multicall's whole answer split into one answer per call; an empty list,
// and `whole` a NoAnswer, when it does not hold `count` entries.
std::vector<Aria2Answer> SplitMulticall(Aria2Answer& whole, std::size_t count);

namespace aria2_json {

// aria2 gives its numbers as decimal strings; a number or a numeric string
// under `key`, else 0. (TaskStatusFrom reads statuses with bounds.)
std::int64_t Number(const nlohmann::json& object, const char* key);
// A non-negative integer or a string of decimal digits under `key` that is
// at most `max`; nullopt otherwise (missing, negative, fractional, too large).
std::optional<std::int64_t> BoundedNumber(const nlohmann::json& object, const char* key, std::int64_t max);
// The string under `key`, else empty.
std::string String(const nlohmann::json& object, const char* key);

}  // namespace aria2_json

}  // namespace kestrune
