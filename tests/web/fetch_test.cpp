// SPDX-License-Identifier: MIT
// The page fetcher's requests: lines, bodies, cookies and the cookie store.
#include "web/fetch.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetch_test_support.h"

namespace kestrune {
namespace {

using namespace fetch_test_support;

// The answer holds a NUL after "page", and FetchPageText hands back only the bytes before it. The
// target keeps its query and its already encoded %20 as given. Even a bodiless GET carries the
// form Content-Type line, and its Referer names the requested address itself.
TEST(FetchRequest, DefaultRequestCarriesTheDefaultLinesAndNothingElse) {
  // The length 9 puts the NUL and "tail" into the string; building it from the bare literal would
  // stop at the NUL and hide the case.
  RawServer server([](const RawRequest&, int) { return Ok(std::string("page\0tail", 9)); });
  const std::string address = server.Url("/list/page.html?x=1&y=%20");

  EXPECT_EQ(FetchPageText(address), "page");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/list/page.html?x=1&y=%20");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_THAT(requests[0].headerLines,
              ElementsAre("Host: 127.0.0.1:" + std::to_string(server.port()), "User-Agent: " + kDefaultAgent,
                          "Referer: " + address, "Accept: */*", "Accept-Language: zh-cn",
                          "Content-Type: application/x-www-form-urlencoded"));
  EXPECT_THAT(requests[0].body, IsEmpty());
}

TEST(FetchRequest, AddressWithoutSchemeAndWithCapitalsIsFetchedOverHttp) {
  RawServer server([](const RawRequest&, int) { return Ok("plain"); });
  // The address has no scheme, yet the fetch still goes out over plain HTTP to the loopback
  // server.
  const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/Mixed/Case";

  EXPECT_EQ(FetchPageText(address), "plain");
  // A scheme written in capitals reaches the same target.
  EXPECT_EQ(FetchPageText("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/Mixed/Case"), "plain");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/Mixed/Case");
  // Index 1 after Host is the Referer, following the User-Agent at 0; it repeats the address as
  // the caller wrote it, with no scheme added.
  EXPECT_EQ(LinesAfterHost(requests[0])[1], "Referer: " + address);
  EXPECT_EQ(requests[1].target, "/Mixed/Case");
}

// A browser sends a blank in an address as %20; libcurl refuses such an
// address outright, so nothing at all was asked.
TEST(FetchRequest, BlanksInThePathAreSentEncoded) {
  // Each pair is the path given and the target expected on the wire. Blanks in path and query both
  // become %20, while a %20 already present is sent unchanged rather than encoded again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/rom 2.0.zip", "/rom%202.0.zip"},
      {"/dir name/page.html?q=a b&r=%20", "/dir%20name/page.html?q=a%20b&r=%20"},
  };
  for (const auto& [path, target] : cases) {
    // A fresh server per case keeps each Requests() list to that case's single request.
    RawServer server([](const RawRequest&, int) { return Ok("found"); });
    FetchOutcome outcome;
    // The third argument receives a FetchOutcome, whose complete flag is checked next.
    EXPECT_EQ(FetchPageText(server.Url(path), {}, &outcome), "found") << path;
    EXPECT_TRUE(outcome.complete) << path;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_EQ(requests[0].target, target);
  }
}

// One case of the caller's own header text passed to FetchPage, and what must come of it. The name
// doubles as the test's suffix through the instantiation's name generator.
struct HeaderCase {
  std::string name;
  std::string callerLines;
  // The lines expected on the wire after Host, and the caller's text after
  // the call; "@" stands for the address.
  std::vector<std::string> wire;
  std::string linesAfter;
};
// GoogleTest prints a failing parameter through PrintTo; printing just the name keeps the long
// expected vectors out of the message.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Replaces each "@" with the address. Each pass searches from the start again, so it relies on the
// address holding no "@", which the loopback addresses built by Url never do.
std::string WithAddress(std::string text, const std::string& address) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, address);
  return text;
}

class FetchHeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FetchHeaderLines, CompletesTheCallersLinesAndSendsThemInOrder) {
  const HeaderCase& c = GetParam();
  RawServer server([](const RawRequest&, int) { return Ok("ok"); });
  const std::string address = server.Url("/h");
  // The caller's lines go in as a Text that FetchPage rewrites in place.
  Text lines = c.callerLines;

  // Arguments: method 0, no post text and no cookie texts, then the lines; besides the page, the
  // sixth slot is the only output looked at here.
  EXPECT_EQ(FetchPage(address, 0, {}, nullptr, nullptr, &lines), "ok");

  // What comes back in the caller's text is its own lines followed by Referer and the default
  // tail, joined by "\r\n". The User-Agent line that goes out first is never added to it.
  EXPECT_EQ(lines, WithAddress(c.linesAfter, address));
  std::vector<std::string> wire;
  for (const auto& line : c.wire) wire.push_back(WithAddress(line, address));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // LinesAfterHost drops the Host line, whose port changes with each run.
  EXPECT_THAT(LinesAfterHost(requests[0]), ElementsAreArray(wire));
}

// Across the cases, a User-Agent line goes first unless the caller's text already names an agent,
// and the caller's lines follow in their order. After them come whichever of Referer, Accept,
// Accept-Language and Content-Type the caller did not write with exactly those capitals, so
// "accept:" still gets the default Accept. A caller's Cookie line stays where it stands. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchHeaderLines,
    ::testing::Values(HeaderCase{"CallerLineFirst",
                                 "X-One: 1",
                                 {"User-Agent: " + kDefaultAgent, "X-One: 1", "Referer: @", "Accept: */*",
                                  "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                                 "X-One: 1\r\nReferer: @" + kDefaultTail},
                      HeaderCase{"SmallLetterUserAgentSetsTheAgentAndStays",
                                 "user-agent: Tiny/1.0\r\nX-Two: 2",
                                 {"user-agent: Tiny/1.0", "X-Two: 2", "Referer: @", "Accept: */*",
                                  "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                                 "user-agent: Tiny/1.0\r\nX-Two: 2\r\nReferer: @" + kDefaultTail},
                      HeaderCase{"UserAgentLineWithoutLineEnd",
                                 "User-Agent: Solo/2.0",
                                 {"User-Agent: Solo/2.0", "Referer: @", "Accept: */*", "Accept-Language: zh-cn",
                                  "Content-Type: application/x-www-form-urlencoded"},
                                 "User-Agent: Solo/2.0\r\nReferer: @" + kDefaultTail},
                      // The agent test looks for "User-Agent:" anywhere, so this line names
                      // the agent, which goes out on a User-Agent line of its own.
                      HeaderCase{"AgentFoundInsideAnotherLine",
                                 "X-User-Agent: Hidden/3.0",
                                 {"User-Agent: Hidden/3.0", "X-User-Agent: Hidden/3.0", "Referer: @", "Accept: */*",
                                  "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                                 "X-User-Agent: Hidden/3.0\r\nReferer: @" + kDefaultTail},
                      // With a blank agent line last, the agent falls back to the value of
                      // the first line; it must not run on into the following lines.
                      HeaderCase{"AgentFallbackStopsAtTheLineEnd",
                                 "X-Probe: Probe/4.0\r\nX-User-Agent:",
                                 {"User-Agent: Probe/4.0", "X-Probe: Probe/4.0", "Referer: @", "Accept: */*",
                                  "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                                 "X-Probe: Probe/4.0\r\nX-User-Agent:\r\nReferer: @" + kDefaultTail},
                      HeaderCase{"SmallLetterAcceptStillGetsTheDefaultAccept",
                                 "accept: text/html",
                                 {"User-Agent: " + kDefaultAgent, "accept: text/html", "Referer: @", "Accept: */*",
                                  "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                                 "accept: text/html\r\nReferer: @" + kDefaultTail},
                      HeaderCase{
                          "CallersOwnLinesAreNotRepeated",
                          "Referer: http://elsewhere/\r\nAccept: text/plain\r\nAccept-Language: en\r\nContent-Type: "
                          "text/plain",
                          {"User-Agent: " + kDefaultAgent, "Referer: http://elsewhere/", "Accept: text/plain",
                           "Accept-Language: en", "Content-Type: text/plain"},
                          "Referer: http://elsewhere/\r\nAccept: text/plain\r\nAccept-Language: en\r\nContent-Type: "
                          "text/plain"},
                      HeaderCase{"CallersCookieLineStaysBesideTheStore",
                                 "Cookie: pre=1",
                                 {"User-Agent: " + kDefaultAgent, "Cookie: pre=1", "Referer: @", "Accept: */*",
                                  "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"},
                                 "Cookie: pre=1\r\nReferer: @" + kDefaultTail}),
    [](const auto& info) { return info.param.name; });

// One method and body setup for FetchPage, and the verb, body and post bytes that must follow from
// it.
struct BodyCase {
  std::string name;
  // 0 is sent as GET and 1 as POST; the other values in the cases, 2 and 7, are sent as GET.
  int method;
  std::string postText;
  // The post bytes passed in. When these are not empty, they are sent instead of postText, as
  // PostBytesWinOverTheText shows.
  std::string postBytesBefore;
  std::string verb;
  std::string sentBody;  // also the post bytes afterwards when a body is due
  std::string postBytesAfter;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class FetchBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FetchBody, SendsTheVerbAndTheBody) {
  const BodyCase& c = GetParam();
  RawServer server([](const RawRequest&, int) { return Ok("done"); });
  Bytes postBytes = c.postBytesBefore;

  // The post bytes go in the ninth slot; the false before them is the same in every case.
  EXPECT_EQ(FetchPage(server.Url("/form"), c.method, c.postText, nullptr, nullptr, nullptr, nullptr, false, &postBytes),
            "done");

  // For method 0 the post text is not copied into the post bytes; whenever a body is sent, the
  // bytes end up holding it.
  EXPECT_EQ(postBytes, c.postBytesAfter);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.verb);
  EXPECT_EQ(requests[0].body, c.sentBody);
  std::vector<std::string> wire{"User-Agent: " + kDefaultAgent, "Referer: " + server.Url("/form"), "Accept: */*",
                                "Accept-Language: zh-cn", "Content-Type: application/x-www-form-urlencoded"};
  // Content-Length goes out for every POST, even an empty one ("Content-Length: 0" for
  // PostWithNothingToSend). Other non-zero methods send it only when a body goes out. Method 0
  // never has one, although GetIgnoresThePostText has text.
  if (c.method != 0 && (c.method == 1 || !c.sentBody.empty())) {
    wire.push_back("Content-Length: " + std::to_string(c.sentBody.size()));
  }
  EXPECT_THAT(LinesAfterHost(requests[0]), ElementsAreArray(wire));
}

// "x\0y" is built with its length so the NUL byte travels in both the post bytes and the body. 2
// << 20 is 2,097,152 bytes, and the expected header list leaves no room for an Expect line.
INSTANTIATE_TEST_SUITE_P(Cases, FetchBody,
                         ::testing::Values(BodyCase{"GetIgnoresThePostText", 0, "a=1", "", "GET", "", ""},
                                           BodyCase{"PostFillsThePostBytesFromTheText", 1, "a=1&b=2", "", "POST",
                                                    "a=1&b=2", "a=1&b=2"},
                                           BodyCase{"PostBytesWinOverTheText", 1, "ignored", std::string("x\0y", 3),
                                                    "POST", std::string("x\0y", 3), std::string("x\0y", 3)},
                                           BodyCase{"PostWithNothingToSend", 1, "", "", "POST", "", ""},
                                           BodyCase{"OtherMethodsSendGetWithABody", 2, "q=1", "", "GET", "q=1", "q=1"},
                                           // libcurl would ask for "100 Continue" before a body this large.
                                           BodyCase{"LargeBodyGoesOutAtOnce", 1, std::string(2 << 20, 'p'), "", "POST",
                                                    std::string(2 << 20, 'p'), std::string(2 << 20, 'p')},
                                           BodyCase{"OtherMethodsWithoutBodyArePlainGet", 7, "", "", "GET", "", ""}),
                         [](const auto& info) { return info.param.name; });

// --- Cookies passed by the caller ----------------------------------------------

TEST(FetchCookies, PassedCookiesAreSentAndTheAnswersMergedIn) {
  // Every request gets the same two cookies, both for path "/".
  RawServer server([](const RawRequest&, int) {
    return Answer("200 OK", {"Set-Cookie: a=1; path=/", "Set-Cookie: b=2; path=/"}, "body");
  });
  // b is passed with a value the answer will replace, and c is one the answer does not name.
  Text cookies = "b=9; c=3";
  Text newCookies = "stale";

  // The cookie text is the fourth argument and the new-cookie text the fifth.
  EXPECT_EQ(FetchPage(server.Url("/c"), 0, {}, &cookies, &newCookies), "body");

  // After the call, b=9 gives way to the answer's b=2, c=3 survives and a=1 is added, giving "a=1;
  // b=2; c=3".
  EXPECT_EQ(cookies, "a=1; b=2; c=3");
  // "stale" is dropped: the new-cookie text holds only the answer's cookies, each followed by ";"
  // with no blank.
  EXPECT_EQ(newCookies, "a=1;b=2;");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The Cookie line comes last and carries the passed text as it was before the merge, b=9
  // included.
  EXPECT_EQ(requests[0].headerLines.back(), "Cookie: b=9; c=3");
  // It appears exactly once, with no second Cookie line beside it.
  EXPECT_EQ(requests[0].CountHeaders("Cookie"), 1);
}

TEST(FetchCookies, PassedEmptyCookiesSendNoCookieLineButStillMerge) {
  RawServer server([](const RawRequest&, int) {
    return Answer("200 OK", {"Set-Cookie: a=1; path=/", "Set-Cookie: b=2; path=/"}, "body");
  });
  Text cookies;

  // An empty passed text sends no Cookie line at all rather than an empty one, yet the answer's
  // cookies still fill it.
  FetchPage(server.Url("/c"), 0, {}, &cookies);

  EXPECT_EQ(cookies, "a=1; b=2");
  EXPECT_EQ(server.Requests().at(0).CountHeaders("Cookie"), 0);
}

TEST(FetchCookies, NewCookiesWithoutPassedCookiesKeepTheirSpaces) {
  // A path of its own keeps these cookies of the process-wide store out of the
  // other tests' requests.
  RawServer server([](const RawRequest&, int) {
    return Answer("200 OK", {"Set-Cookie: a=1; path=/spaced", "Set-Cookie: b=2; path=/spaced"}, "body");
  });
  Text newCookies;

  // Only the new-cookie text is passed; the cookie text is null.
  FetchPage(server.Url("/spaced/c"), 0, {}, nullptr, &newCookies);

  // Without a passed cookie text, the cookies are joined by "; " and end with "; ", unlike the ";"
  // form in the merging test above.
  EXPECT_EQ(newCookies, "a=1; b=2; ");
}

TEST(FetchCookies, SetCookieWithoutAttributesKeepsItsCookie) {
  RawServer server([](const RawRequest&, int) {
    // "last=9" has no attributes after it; it must not be lost while "first=1; path=/" is read.
    return Answer("200 OK", {"Set-Cookie: first=1; path=/", "Set-Cookie: last=9"}, "body");
  });
  Text cookies;
  Text newCookies;

  FetchPage(server.Url("/c"), 0, {}, &cookies, &newCookies);

  // Both cookies reach the merged text and the new-cookie text, the attribute-free one last.
  EXPECT_EQ(cookies, "first=1; last=9");
  EXPECT_EQ(newCookies, "first=1;last=9;");
}

// --- The process-wide cookie store ---------------------------------------------

// Each test keeps its cookies under a path of its own: the store lives as long
// as the process and cookies do not tell loopback ports apart.
class FetchCookieStore : public ::testing::Test {
 protected:
  // Routes are registered before Start. cpp-httplib tries handlers in the order given, so the set
  // and hop routes go before the catch-all pattern that would match them too.
  void SetUp() override {
    server_.server().Get(R"(/(\w+)/set)", [](const httplib::Request& req, httplib::Response& res) {
      // Sets a cookie named after the first path segment and scoped to it: "/jar1/set" sets
      // "jar1=v; Path=/jar1".
      res.set_header("Set-Cookie", req.matches[1].str() + "=v; Path=/" + req.matches[1].str());
      res.set_content("set", "text/plain");
    });
    server_.server().Get(R"(/(\w+)/hop)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Set-Cookie", req.matches[1].str() + "=hop; Path=/" + req.matches[1].str());
      // Sets "<segment>=hop" on the redirect answer itself and sends the client on to
      // "/<segment>/landed".
      res.set_redirect("/" + req.matches[1].str() + "/landed");
    });
    // Any other two-segment path answers "page" and sets no cookie.
    server_.server().Get(R"(/(\w+)/\w+)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("page", "text/plain");
    });
    server_.Start();
  }

  // The Cookie header of the last request for `path`: "-" when it had none,
  // "?" when there was no such request.
  std::string CookieSentTo(const std::string& path) {
    std::string found = "?";
    for (const auto& request : server_.Requests()) {
      // Each later match overwrites, so the last request for the path decides. The path is the one
      // cpp-httplib records, without a query.
      if (request.path == path) found = request.Header("Cookie").empty() ? "-" : request.Header("Cookie");
    }
    return found;
  }

  test::LoopbackServer server_;
};

TEST_F(FetchCookieStore, ACookieSetByOneCallIsSentByTheNext) {
  // No cookie text is passed, so both calls go through the process-wide store.
  FetchPageText(server_.Url("/jar1/set"));
  FetchPageText(server_.Url("/jar1/check"));

  // "-" means the first request went out before any cookie was set.
  EXPECT_EQ(CookieSentTo("/jar1/set"), "-");
  EXPECT_EQ(CookieSentTo("/jar1/check"), "jar1=v");
}

TEST_F(FetchCookieStore, CookiesSetOnAFollowedRedirectAreStored) {
  // "page" comes from the landed route, so the redirect was followed.
  EXPECT_EQ(FetchPageText(server_.Url("/jar2/hop")), "page");
  FetchPageText(server_.Url("/jar2/check"));

  // The cookie set on the 3xx answer was already sent on the request that followed it.
  EXPECT_EQ(CookieSentTo("/jar2/landed"), "jar2=hop");
  EXPECT_EQ(CookieSentTo("/jar2/check"), "jar2=hop");
}

TEST_F(FetchCookieStore, IsSharedAcrossThreads) {
  // Each thread is joined before the next starts, so the calls stay in order and only the thread
  // differs; a store kept per thread would send nothing on the check.
  std::thread([&] { FetchPageText(server_.Url("/jar3/set")); }).join();
  std::thread([&] { FetchPageText(server_.Url("/jar3/check")); }).join();

  EXPECT_EQ(CookieSentTo("/jar3/check"), "jar3=v");
}

TEST_F(FetchCookieStore, PassedCookiesKeepTheStoreOutOfTheRequest) {
  FetchPageText(server_.Url("/jar4/set"));
  Text empty;
  // An empty passed text still keeps the store's jar4=v out of the request.
  FetchPage(server_.Url("/jar4/empty"), 0, {}, &empty);
  Text own = "own=1";
  FetchPage(server_.Url("/jar4/own"), 0, {}, &own);

  EXPECT_EQ(CookieSentTo("/jar4/empty"), "-");
  // A non-empty passed text is sent alone, without jar4=v beside it.
  EXPECT_EQ(CookieSentTo("/jar4/own"), "own=1");
}

TEST_F(FetchCookieStore, PassedCookiesAreNotStored) {
  Text cookies;
  FetchPage(server_.Url("/jar5/set"), 0, {}, &cookies);
  FetchPageText(server_.Url("/jar5/check"));

  // The passed text gets the answer's cookie merged in.
  EXPECT_EQ(cookies, "jar5=v");
  // The store does not get that cookie, so the later call without a passed text sends none.
  EXPECT_EQ(CookieSentTo("/jar5/check"), "-");
}

TEST_F(FetchCookieStore, ConcurrentCallsAllGetTheirPages) {
  std::vector<std::thread> threads;
  std::atomic<int> pages{0};
  // Eight threads run at once, each under its own path /con0 to /con7, so each check must carry
  // its own cookie and none of the others.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string jar = "/con" + std::to_string(i);
      FetchPageText(server_.Url(jar + "/set"));
      // pages is atomic because all eight threads may increment it at the same moment.
      if (FetchPageText(server_.Url(jar + "/check")) == "page") ++pages;
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(pages, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(CookieSentTo("/con" + std::to_string(i) + "/check"), "con" + std::to_string(i) + "=v");
  }
}

// --- Redirects ----------------------------------------------------------------

}  // namespace
}  // namespace kestrune
