// SPDX-License-Identifier: MIT
#include "download/engine/aria2_rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace kestrune {
namespace {

using nlohmann::json;
using Outcome = Aria2Answer::Outcome;

// A fake aria2: answers every POST to /jsonrpc with what the test sets, and
// holds a call unanswered while `silent`.
class FakeAria2 {
 public:
  // The handler is registered before Start, so the first call already meets it. Each call waits
  // while silent_ is set, then answers with whatever body_ holds at that moment, so an Answer
  // between calls changes only the next reply.
  FakeAria2() {
    server_.server().Post("/jsonrpc", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is checked again after every wake-up, so only Speak clearing the flag lets a
      // held call go on. wait gives up mutex_ while blocked, so Answer and Speak can still take
      // it.
      released_.wait(lock, [this] { return !silent_; });
      res.set_content(body_, "application/json");
    });
    server_.Start();
  }
  // Speak comes first so that a call a test left held by FallSilent returns, rather than staying
  // blocked in its handler while the server is stopped.
  ~FakeAria2() {
    Speak();
    server_.Stop();
  }

  void Answer(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
  }
  void FallSilent() {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = true;
  }
  // The flag is cleared under the lock and the waiters are woken after it is released. notify_all
  // lets every held call through, not just one.
  void Speak() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      silent_ = false;
    }
    released_.notify_all();
  }

  test::LoopbackServer& server() { return server_; }
  // This secret is the one the poll test expects to see sent as "token:s3cret" in each call.
  Aria2Endpoint Endpoint() const { return {server_.port(), "s3cret", 1000}; }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::string body_;
  bool silent_ = false;
  test::LoopbackServer server_;
};

// Wraps `inner` in `depth` levels of arrays: Nested(2) is "[[1]]". Inside {"result":...} the
// object adds one more level. So Nested(kMaxAnswerDepth - 1) makes an answer exactly
// kMaxAnswerDepth deep, and Nested(kMaxAnswerDepth) makes one a level over.
std::string Nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// One reply body to serve and the outcome CallAria2 must give for it. The label names the
// instantiated test.
struct ReplyCase {
  const char* label;
  std::string body;
  Outcome outcome;
};

// Lets gtest print only the label, since some bodies are a hundred thousand characters long or
// bytes that are not text.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

class Aria2ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// A single aria2.getVersion call against each body. A well-formed result or fault is read as such;
// anything unparsable, not an object, too deep or too long is NoAnswer.
TEST_P(Aria2ReplyTest, ReadsOnlyAWellFormedBoundedAnswer) {
  FakeAria2 aria2;
  aria2.Answer(GetParam().body);
  const Aria2Answer answer = CallAria2(aria2.Endpoint(), {"aria2.getVersion", json::array()});
  EXPECT_EQ(answer.outcome, GetParam().outcome);
}

// The text around the filler, {"result":" and "}, is 11 + 2 = 13 bytes. So kMaxCallAnswerBytes -
// 13 filler bytes make a body of exactly kMaxCallAnswerBytes, which is read, and one byte more is
// not. DeepUnclosed opens 100000 objects and closes none. BracketsInAString puts 1000 brackets and
// an escaped quote inside a string, where they must not count as depth.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Aria2ReplyTest,
    ::testing::Values(
        ReplyCase{"Result", R"({"id":"k","jsonrpc":"2.0","result":{"version":"1.36.0"}})", Outcome::Result},
        ReplyCase{"Fault", R"({"id":"k","error":{"code":1,"message":"Unauthorized"}})", Outcome::Fault},
        ReplyCase{"Garbage", "\x89PNG\r\n\x1a\n garbage", Outcome::NoAnswer},
        ReplyCase{"Truncated", R"({"result":{"version":"1.3)", Outcome::NoAnswer},
        ReplyCase{"NotAnObject", "[1,2,3]", Outcome::NoAnswer},
        ReplyCase{"DeepestAllowed", R"({"result":)" + Nested(kMaxAnswerDepth - 1) + "}", Outcome::Result},
        ReplyCase{"OneTooDeep", R"({"result":)" + Nested(kMaxAnswerDepth) + "}", Outcome::NoAnswer},
        ReplyCase{"HundredThousandDeep", R"({"result":)" + Nested(100000) + "}", Outcome::NoAnswer},
        ReplyCase{"DeepUnclosed", std::string(100000, '{'), Outcome::NoAnswer},
        // Brackets inside strings, escaped quotes too, are not nesting.
        ReplyCase{"BracketsInAString", R"({"result":")" + std::string(1000, '[') + R"(\"]"})", Outcome::Result},
        ReplyCase{"AtTheSize", R"({"result":")" + std::string(kMaxCallAnswerBytes - 13, 'a') + R"("})",
                  Outcome::Result},
        ReplyCase{"JustOverTheSize", R"({"result":")" + std::string(kMaxCallAnswerBytes - 12, 'a') + R"("})",
                  Outcome::NoAnswer}),
    [](const auto& info) { return std::string(info.param.label); });

// The server offers 200 MiB whose string never closes. The client must give up once the limit is
// passed and report "answer too long". The count of bytes actually written shows it stopped
// reading rather than draining the rest.
TEST(Aria2RpcTest, AHugeAnswerIsNotReadPastTheLimit) {
  constexpr std::size_t kHuge = 200u << 20;
  test::LoopbackServer server;
  // Shared and atomic because the provider runs on the server's thread, while the test reads the
  // count afterwards.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.server().Post("/jsonrpc", [sent](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kHuge, "application/json",
                             [sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(64 * 1024, ' ');
                               const std::size_t n = std::min(length, chunk.size());
                               // The first call writes only the 11-byte opening {"result":". Every
                               // later call sends up to 64 KiB of spaces, so the string is never
                               // closed and the answer is never valid JSON.
                               if (offset == 0) return sink.write("{\"result\":\"", 11);
                               if (!sink.write(chunk.data(), n)) return false;
                               *sent += n;
                               return true;
                             });
  });
  server.Start();
  Aria2Answer whole;
  // One call through the multicall path. With no answer at all the list of answers is empty, and
  // `whole` carries the reason.
  const auto answers = MulticallAria2({server.port(), "", 10000}, {{"aria2.getVersion", json::array()}}, whole);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(whole.outcome, Outcome::NoAnswer);
  EXPECT_EQ(whole.message, "answer too long");
  server.Stop();
  // What the socket buffers took beyond the limit, not the whole answer.
  EXPECT_LT(sent->load(), 64u << 20);
}

// A call held by FallSilent gets no reply, so the poll must end on its own timeout: no statuses
// and the message "no answer in time".
TEST(Aria2RpcTest, AnAria2ThatFallsSilentIsANoAnswerAfterTheTimeout) {
  FakeAria2 aria2;
  aria2.FallSilent();
  Aria2Answer whole;
  EXPECT_TRUE(TellStatuses(aria2.Endpoint(), {"a1"}, whole).empty());
  EXPECT_EQ(whole.outcome, Outcome::NoAnswer);
  EXPECT_EQ(whole.message, "no answer in time");
  // Releases the held call so the server thread can end. The destructor does the same, so this
  // only makes it happen as soon as the checks are done.
  aria2.Speak();
}

// A tellStatus result as aria2 might send it, and the typed status TaskStatusFrom must make of it.
struct StatusCase {
  const char* label;
  json result;
  Aria2TaskStatus expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

// Arguments follow the field order of Aria2TaskStatus: status, totalLength, completedLength,
// downloadSpeed, errorCode, errorMessage, firstFilePath. Code, message and path default to 0 and
// empty, which is what a result lacking them must give.
Aria2TaskStatus Status(Aria2Status status, std::optional<std::int64_t> total, std::optional<std::int64_t> done,
                       std::optional<std::int64_t> speed, int code = 0, std::string message = "",
                       std::string path = "") {
  return {status, total, done, speed, code, std::move(message), std::move(path)};
}

class TaskStatusTest : public ::testing::TestWithParam<StatusCase> {};

// Compares field by field so that a failure names the field that differs.
TEST_P(TaskStatusTest, FiguresOutOfRangeAreUnknown) {
  const Aria2TaskStatus got = TaskStatusFrom(GetParam().result);
  const Aria2TaskStatus& want = GetParam().expected;
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.totalLength, want.totalLength);
  EXPECT_EQ(got.completedLength, want.completedLength);
  EXPECT_EQ(got.downloadSpeed, want.downloadSpeed);
  EXPECT_EQ(got.errorCode, want.errorCode);
  EXPECT_EQ(got.errorMessage, want.errorMessage);
  EXPECT_EQ(got.firstFilePath, want.firstFilePath);
}

// Two ASCII bytes and 400 three-byte characters make 1202 bytes. The expected cut of 1022 bytes is
// "xy" plus exactly 340 whole characters, so the message is shortened between characters, never
// inside one.
const std::string kLongMessage = [] {
  std::string s = "xy";
  for (int i = 0; i < 400; ++i) s += "错";  // 1202 bytes
  return s;
}();

// Figures are read from decimal strings or JSON integers. Negative values, values above
// kMaxPlausibleBytes or kMaxPlausibleSpeed, exponent forms, leading spaces and fractions all
// become unknown; values exactly at the limits are kept. A completed length over a known total is
// dropped but the total is kept. A total of 0 counts as not known yet, so 11 done stands. Error
// code 4096 falls back to 0, and files that are not objects give no path.
INSTANTIATE_TEST_SUITE_P(
    Results, TaskStatusTest,
    ::testing::Values(
        StatusCase{"Active",
                   {{"status", "active"},
                    {"totalLength", "1000"},
                    {"completedLength", "330"},
                    {"downloadSpeed", "98000"},
                    {"files", {{{"path", "/dl/a.tgz"}}}}},
                   Status(Aria2Status::Active, 1000, 330, 98000, 0, "", "/dl/a.tgz")},
        StatusCase{"Error",
                   {{"status", "error"}, {"errorCode", "3"}, {"errorMessage", "404"}},
                   Status(Aria2Status::Error, std::nullopt, std::nullopt, std::nullopt, 3, "404")},
        StatusCase{"UnknownStatusAndNothingElse", {{"status", "bogus"}}, Status(Aria2Status::Unknown, {}, {}, {})},
        StatusCase{"NotAnObject", json::array({1, 2}), Status(Aria2Status::Unknown, {}, {}, {})},
        StatusCase{"Negative",
                   {{"status", "active"}, {"totalLength", "-1"}, {"completedLength", -5}, {"downloadSpeed", "-2"}},
                   Status(Aria2Status::Active, {}, {}, {})},
        StatusCase{"Absurd",
                   {{"status", "active"},
                    {"totalLength", "1125899906842625"},  // 1 PiB + 1
                    {"completedLength", "99999999999999999999999"},
                    {"downloadSpeed", "8589934592000"}},
                   Status(Aria2Status::Active, {}, {}, {})},
        StatusCase{"AtTheLimits",
                   {{"status", "active"},
                    {"totalLength", "1125899906842624"},
                    {"completedLength", 0},
                    {"downloadSpeed", "100000000000"}},
                   Status(Aria2Status::Active, kMaxPlausibleBytes, 0, kMaxPlausibleSpeed)},
        StatusCase{"NotDecimal",
                   {{"status", "active"}, {"totalLength", "1e3"}, {"completedLength", " 5"}, {"downloadSpeed", 1.5}},
                   Status(Aria2Status::Active, {}, {}, {})},
        StatusCase{"MoreDoneThanTheTotal",
                   {{"status", "active"}, {"totalLength", "10"}, {"completedLength", "11"}},
                   Status(Aria2Status::Active, 10, {}, {})},
        StatusCase{"TotalNotKnownYet",
                   {{"status", "active"}, {"totalLength", "0"}, {"completedLength", "11"}},
                   Status(Aria2Status::Active, 0, 11, {})},
        StatusCase{
            "ErrorCodeNotAByte", {{"status", "error"}, {"errorCode", "4096"}}, Status(Aria2Status::Error, {}, {}, {})},
        StatusCase{"LongMessageCutAtACharacter",
                   {{"status", "error"}, {"errorMessage", kLongMessage}},
                   Status(Aria2Status::Error, {}, {}, {}, 0, kLongMessage.substr(0, 1022))},
        StatusCase{
            "FilesOfTheWrongShape", {{"status", "paused"}, {"files", {"x"}}}, Status(Aria2Status::Paused, {}, {}, {})}),
    [](const auto& info) { return std::string(info.param.label); });

// Several gids go out as one multicall. aria2 wraps each success in a one-element array and gives
// each failure as a code-and-message object; the answers come back in the order of the gids.
TEST(Aria2RpcTest, APollYieldsTypedStatusesAndSendsTheSecretInEveryCall) {
  FakeAria2 aria2;
  aria2.Answer(R"({"id":"k","result":[
      [{"status":"active","totalLength":"100","completedLength":"33","downloadSpeed":"8589934592000"}],
      {"code":1,"message":"GID b2 is not found"}]})");
  Aria2Answer whole;
  const std::vector<Aria2StatusAnswer> statuses = TellStatuses(aria2.Endpoint(), {"a1", "b2"}, whole);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(whole.ok());
  EXPECT_EQ(statuses[0].outcome, Outcome::Result);
  EXPECT_EQ(statuses[0].status.status, Aria2Status::Active);
  EXPECT_EQ(statuses[0].status.completedLength, 33);
  // A speed above the plausible limit is unknown, while the other figures of the same status are
  // kept.
  EXPECT_EQ(statuses[0].status.downloadSpeed, std::nullopt);
  EXPECT_EQ(statuses[1].outcome, Outcome::Fault);
  EXPECT_EQ(statuses[1].message, "GID b2 is not found");

  // In the first recorded request, params[0] is the list of batched calls, and each one must carry
  // the token as its own first parameter.
  const json sent = json::parse(aria2.server().Requests().at(0).body);
  ASSERT_EQ(sent["params"][0].size(), 2u);
  for (const json& call : sent["params"][0]) {
    EXPECT_EQ(call["methodName"], "aria2.tellStatus");
    EXPECT_EQ(call["params"][0], "token:s3cret");
  }

  // One entry for two gids cannot be matched to the calls, so the whole answer is rejected.
  // `whole` is overwritten, turning from ok to NoAnswer.
  aria2.Answer(R"({"id":"k","result":[[{"status":"active"}]]})");
  EXPECT_TRUE(TellStatuses(aria2.Endpoint(), {"a1", "b2"}, whole).empty()) << "one entry for two calls";
  EXPECT_EQ(whole.outcome, Outcome::NoAnswer);
}

}  // namespace
}  // namespace kestrune
