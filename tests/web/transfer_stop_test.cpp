// SPDX-License-Identifier: MIT
// Transfers that another thread ends at once: what a worker about to be
// joined relies on, whatever the transfer's own timeouts.
#include "web/transfer_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "fetch_test_support.h"
#include "web/fetch.h"

namespace kestrune {
namespace {

using namespace fetch_test_support;

Reply Never(const RawRequest& /*request*/, int /*index*/) { return Reply{{}, false, true}; }

TEST(TransferStopTest, EndsAFetchThatWouldWaitLongAndEveryLaterOneBeforeItConnects) {
  RawServer server(Never);
  TransferStop stop;
  FetchLimits limits;
  limits.stallTimeoutMs = 600000;
  limits.stop = &stop;
  FetchOutcome outcome;
  auto fetch = std::async(std::launch::async, [&] { return FetchPageText(server.Url("/hang"), limits, &outcome); });
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  stop.Stop();
  // Ten minutes otherwise: the guard only keeps a fault from holding the run.
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(fetch.get().empty());
  EXPECT_FALSE(outcome.answered);

  FetchOutcome later;
  EXPECT_TRUE(FetchPageText(server.Url("/again"), limits, &later).empty());
  EXPECT_FALSE(later.answered);
  EXPECT_EQ(server.Connections(), 1) << "a stopped owner's fetch never connects";
}

TEST(TransferStopTest, AFetchThatIsNotStoppedKeepsItsWholeAnswerAndItsOwnTimeouts) {
  const std::string body(std::size_t{1} << 20, 'k');
  RawServer server([&](const RawRequest& request, int index) {
    return request.target == "/hang" ? Never(request, index) : Ok(body);
  });
  TransferStop stop;
  FetchLimits limits;
  limits.stallTimeoutMs = 300;
  limits.stop = &stop;

  FetchOutcome whole;
  EXPECT_EQ(FetchPageText(server.Url("/page"), limits, &whole), body);
  EXPECT_TRUE(whole.complete);
  FetchOutcome stalled;
  EXPECT_TRUE(FetchPageText(server.Url("/hang"), limits, &stalled).empty());
  EXPECT_FALSE(stalled.answered);
}

}  // namespace
}  // namespace kestrune
