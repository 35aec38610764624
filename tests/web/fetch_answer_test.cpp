// SPDX-License-Identifier: MIT
// The page fetcher's answers: redirects, UTF-8 pages, header blocks, proxies,
// failures and bounds.
#include "web/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetch_test_support.h"

namespace kestrune {
namespace {

using namespace fetch_test_support;

TEST(FetchRedirect, MovedAnswerIsFollowedToTheLocationAndTheFirstPath) {
  RawServer second([](const RawRequest&, int) { return Ok("second"); });
  RawServer first([&](const RawRequest&, int) {
    return Answer("301 Moved Permanently", {"Location: http://127.0.0.1:" + std::to_string(second.port())}, "moved");
  });
  const std::string address = first.Url("/mv/page?q=1");
  Text target;
  Text headers;
  Text lines;

  EXPECT_EQ(FetchPage(address, 0, {}, nullptr, nullptr, &lines, &target, true, nullptr, nullptr, &headers), "second");

  ASSERT_EQ(first.Requests().size(), 1u);
  const auto followUps = second.Requests();
  ASSERT_EQ(followUps.size(), 1u);
  EXPECT_EQ(followUps[0].target, "/mv/page?q=1");
  // The follow-up sends the lines as the first call completed them.
  EXPECT_EQ(lines, "Referer: " + address + kDefaultTail);
  // Lines after Host are compared because the two servers listen on different ports, so Host alone
  // differs; every other header line is sent again as it was.
  EXPECT_EQ(LinesAfterHost(followUps[0]), LinesAfterHost(first.Requests()[0]));
  // Only the final answer's block lands in headers. Ok("second") announces a Content-Length of 6,
  // one for each body byte.
  EXPECT_EQ(headers, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
  // The redirect target ends up holding that same final header block.
  EXPECT_EQ(target, headers);
}

TEST(FetchRedirect, MovedFollowUpLeavesTheCookieStoreOut) {
  test::LoopbackServer second;
  second.server().Get("/mvs/seed", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "mvs=1; Path=/mvs");
    res.set_content("seed", "text/plain");
  });
  second.Page("/mvs/page", "second");
  second.Start();
  RawServer first(
      [&](const RawRequest&, int) { return Answer("301 Moved Permanently", {"Location: " + second.Url()}, ""); });
  // FetchPageText goes through the cookie store, so this seed request leaves mvs=1 stored for the
  // /mvs path.
  FetchPageText(second.Url("/mvs/seed"));

  EXPECT_EQ(FetchPage(first.Url("/mvs/page"), 0, {}, nullptr, nullptr, nullptr, nullptr, true), "second");

  // The first call takes part in the store, the follow-up gets every argument
  // as passed, the cookies as an empty text among them.
  EXPECT_EQ(first.Requests().at(0).CountHeaders("Cookie: mvs=1"), 1);
  // The second server sees two requests: the seed and the follow-up. The moved request itself went
  // to the first server.
  const auto requests = second.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/mvs/page");
  // The follow-up carries no stored cookie value, although its path /mvs/page lies under the
  // cookie's Path.
  EXPECT_EQ(requests[1].Header("Cookie"), "");
}

TEST(FetchRedirect, MovedFollowUpSendsTheMergedCookiesOnceMore) {
  RawServer second([](const RawRequest&, int) { return Ok("second"); });
  RawServer first([&](const RawRequest&, int) {
    return Answer("301 Moved Permanently",
                  {"Set-Cookie: n=2; path=/", "Location: http://127.0.0.1:" + std::to_string(second.port())}, "");
  });
  // The answer's Set-Cookie n=2 is merged into this caller-held text with the new name first,
  // giving "n=2; o=1".
  Text cookies = "o=1";

  FetchPage(first.Url("/p"), 0, {}, &cookies, nullptr, nullptr, nullptr, true);

  EXPECT_EQ(cookies, "n=2; o=1");
  const auto lines = LinesAfterHost(second.Requests().at(0));
  // The follow-up carries two Cookie lines: first the text as originally passed, then the merged
  // text last.
  EXPECT_EQ(lines[lines.size() - 2], "Cookie: o=1");
  EXPECT_EQ(lines.back(), "Cookie: n=2; o=1");
}

// One row of the redirect table, with the status the server sends for "/from" and the outcome
// expected under the given noRedirect flag.
struct RedirectCase {
  std::string name;
  std::string status;
  bool noRedirect;
  std::string body;                  // what FetchPage returns
  std::vector<std::string> targets;  // requests that reached the server
  std::string redirectTarget;        // "*" stands for the final header block
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class FetchAutomaticRedirect : public ::testing::TestWithParam<RedirectCase> {};

// With noRedirect false, each of 301, 302 and 303 pointing to "/to" is followed and the final body
// returned. With noRedirect true a 302 is left alone: its own body comes back and only the
// Location value, "/to", is written to the target.
TEST_P(FetchAutomaticRedirect, FollowsAsTheFlagSays) {
  const RedirectCase& c = GetParam();
  RawServer server([&](const RawRequest& request, int) {
    if (request.target == "/from") return Answer(c.status, {"Location: /to"}, "redirect body");
    return Ok("landed");
  });
  Text target;
  Text headers;

  EXPECT_EQ(FetchPage(server.Url("/from"), 0, {}, nullptr, nullptr, nullptr, &target, c.noRedirect, nullptr, nullptr,
                      &headers),
            c.body);

  EXPECT_EQ(Targets(server.Requests()), c.targets);
  EXPECT_EQ(target, c.redirectTarget == "*" ? headers : c.redirectTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchAutomaticRedirect,
    ::testing::Values(
        RedirectCase{"FoundIsFollowedAutomatically", "302 Found", false, "landed", {"/from", "/to"}, "*"},
        RedirectCase{"FoundWithNoRedirectIsNotFollowed", "302 Found", true, "redirect body", {"/from"}, "/to"},
        RedirectCase{"MovedIsFollowedAutomatically", "301 Moved Permanently", false, "landed", {"/from", "/to"}, "*"},
        RedirectCase{"SeeOtherIsFollowedAutomatically", "303 See Other", false, "landed", {"/from", "/to"}, "*"}),
    [](const auto& info) { return info.param.name; });

// A plain 200 answer leaves the target exactly as the caller passed it, so a reused target must be
// cleared by the caller.
TEST(FetchRedirect, RedirectTargetIsNotClearedAtTheStart) {
  RawServer server([](const RawRequest&, int) { return Ok("x"); });
  Text target = "kept";

  FetchPage(server.Url("/"), 0, {}, nullptr, nullptr, nullptr, &target);

  EXPECT_EQ(target, "kept");
}

// Each answer points at a fresh path (/loop1, /loop2, ...), so no address ever repeats; only the
// redirect count ends the chain, and the result is empty bytes.
TEST(FetchRedirect, RedirectLoopEnds) {
  RawServer server([](const RawRequest&, int index) {
    return Answer("302 Found", {"Location: /loop" + std::to_string(index + 1)}, "");
  });

  EXPECT_THAT(FetchPageText(server.Url("/loop0")), IsEmpty());

  // The first request plus one per allowed redirect: a limit of N means the server sees N + 1
  // requests.
  EXPECT_EQ(server.Requests().size(), FetchLimits{}.maxAutomaticRedirects + 1u);
}

TEST(FetchRedirect, SuccessiveMovedFollowUpsStopAtTheLimit) {
  // Every answer moves the request back to this server's own root and numbers its body by request
  // index.
  RawServer server([&](const RawRequest&, int index) {
    return Answer("301 Moved Permanently", {"Location: http://127.0.0.1:" + std::to_string(server.port())},
                  "answer " + std::to_string(index + 1));
  });
  // A limit of 3 allows the first request plus 3 follow-ups, 4 requests in all. The body returned
  // is the fourth answer's, "answer 4", even though that answer is itself a 301.
  FetchLimits limits;
  limits.maxMovedFollowUps = 3;
  Text headers;

  EXPECT_EQ(FetchPage(server.Url("/again"), 0, {}, nullptr, nullptr, nullptr, nullptr, true, nullptr, nullptr, &headers,
                      limits),
            "answer 4");
  EXPECT_EQ(server.Requests().size(), 4u);
  // The headers hold the last 301 block, since no 200 ever came.
  EXPECT_THAT(headers, HasSubstr("301 Moved"));

  // The server's index keeps counting across both calls. This call starts at "answer 5" and ends
  // at "answer 15", 11 requests, so for both checks to hold the default maxMovedFollowUps is 10.
  EXPECT_EQ(FetchPage(server.Url("/again"), 0, {}, nullptr, nullptr, nullptr, nullptr, true), "answer 15");
  EXPECT_EQ(server.Requests().size(), 4u + FetchLimits{}.maxMovedFollowUps + 1u);
}

TEST(FetchRedirect, OtherStatusTextsAreNotFollowedByTheFetcher) {
  // "301" must stand between "HTTP/1.1 " and " Moved".
  RawServer elsewhere([](const RawRequest&, int) { return Ok("elsewhere"); });
  const std::string location = "Location: http://127.0.0.1:" + std::to_string(elsewhere.port());
  // Each status misses one part of the match: the right code with other text, "Moved" after 302,
  // and "Moved" after 307. With noRedirect true none is followed automatically either, so each
  // call returns its own body.
  for (const std::string status : {"301 Gone Away", "302 Moved Temporarily", "307 Moved"}) {
    RawServer server([&](const RawRequest&, int) { return Answer(status, {location}, "stay"); });
    EXPECT_EQ(FetchPage(server.Url("/s"), 0, {}, nullptr, nullptr, nullptr, nullptr, true), "stay") << status;
  }
  EXPECT_THAT(elsewhere.Requests(), IsEmpty());
}

// --- The UTF-8 test -----------------------------------------------------------

const std::string kUtf8Chinese = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
// The bytes FetchPage returns for kUtf8Chinese once it converts a page. The tests compare these
// bytes only.
const std::string kAnsiChinese = "\xD6\xD0\xCE\xC4";

// One row of the UTF-8 table: extra answer headers, where a charset marker sits in the body, and
// whether conversion is expected.
struct Utf8Case {
  std::string name;
  std::vector<std::string> headers;
  std::size_t markerAt;  // 1-based position in the body; 0: none
  std::string marker;
  bool converted;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class FetchUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(FetchUtf8, ConvertsWhenThePageDeclaresUtf8) {
  const Utf8Case& c = GetParam();
  std::string head;
  // markerAt - 1 filler bytes put the marker's first byte at 1-based position markerAt. For
  // example, markerAt 100 gives 99 'x' followed by "charset=utf-8".
  if (c.markerAt > 0) head = std::string(c.markerAt - 1, 'x') + c.marker;
  const std::string body = head + "|" + kUtf8Chinese;
  RawServer server([&](const RawRequest&, int) { return Answer("200 OK", c.headers, body); });

  // Conversion touches only the UTF-8 part; the ASCII head and "|" come back unchanged.
  EXPECT_EQ(FetchPage(server.Url("/u")), c.converted ? head + "|" + kAnsiChinese : body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchUtf8,
    ::testing::Values(Utf8Case{"MarkerAtByte100", {}, 100, "charset=utf-8", true},
                      Utf8Case{"MarkerAtByte1", {}, 1, "charset=utf-8", true},
                      Utf8Case{"MarkerAtByte499", {}, 499, "charset=utf-8", true},
                      Utf8Case{"MarkerAtByte500", {}, 500, "charset=utf-8", false},
                      Utf8Case{"MarkerAtByte600", {}, 600, "charset=utf-8", false},
                      Utf8Case{"MarkerInCapitals", {}, 100, "charset=UTF-8", false},
                      Utf8Case{"NoMarker", {}, 0, "", false},
                      Utf8Case{"ContentTypeHeader", {"Content-Type: text/html; charset=utf-8"}, 0, "", true},
                      Utf8Case{"ContentTypeHeaderInCapitals", {"Content-Type: text/html; charset=UTF-8"}, 0, "", false},
                      Utf8Case{"HeaderMarkerConvertsWhateverTheBodySays",
                               {"Content-Type: text/html; charset=utf-8"},
                               600,
                               "charset=utf-8",
                               true}),
    [](const auto& info) { return info.param.name; });

// --- Response headers -----------------------------------------------------------

TEST(FetchResponseHeaders, AreTheRawBlockOfTheAnswer) {
  // Header names keep their case ("x-lower" stays lower), and the length 4 matches "body".
  const std::string head = HeadOf("200 OK", {"X-A: 1", "x-lower: 2"}, 4);
  RawServer server([&](const RawRequest&, int) { return Reply{head + "body"}; });
  // The stale value is replaced, not appended to.
  Text headers = "stale";

  FetchPage(server.Url("/"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, &headers);

  EXPECT_EQ(headers, head);
}

TEST(FetchResponseHeaders, BareLineFeedsComeBackAsCarriageReturnLineFeed) {
  // The server ends its lines with bare "\n". The block handed back ends every line, including the
  // blank one, with "\r\n".
  RawServer server([](const RawRequest&, int) { return Reply{"HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok"}; });
  Text headers;

  EXPECT_EQ(FetchPage(server.Url("/"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, &headers),
            "ok");

  EXPECT_EQ(headers, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n");
}

TEST(FetchResponseHeaders, TrailersOfAChunkedBodyStayOut) {
  // The trailer line "X-T: late" arrives after the chunks and is kept out of the block; only the
  // Trailer declaration in the head stays.
  RawServer server([](const RawRequest&, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n2\r\nok\r\n0\r\nX-T: late\r\n\r\n"};
  });
  Text headers;

  EXPECT_EQ(FetchPage(server.Url("/"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, &headers),
            "ok");

  EXPECT_EQ(headers, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n");
}

TEST(FetchResponseHeaders, LongHeaderBlockIsKeptWhole) {
  // A 6000-byte filler line makes the block long. It still comes back whole in both headers and
  // target, its Set-Cookie still reaches the cookie text with the path attribute dropped, and its
  // Content-Type still triggers the UTF-8 conversion.
  const std::vector<std::string> lines{"X-Filler: " + std::string(6000, 'f'), "Set-Cookie: big=1; path=/",
                                       "Content-Type: text/html; charset=utf-8"};
  const std::string head = HeadOf("200 OK", lines, kUtf8Chinese.size());
  RawServer server([&](const RawRequest&, int) { return Reply{head + kUtf8Chinese}; });
  Text cookies;
  Text headers;
  Text target;

  EXPECT_EQ(FetchPage(server.Url("/"), 0, {}, &cookies, nullptr, nullptr, &target, false, nullptr, nullptr, &headers),
            kAnsiChinese);

  EXPECT_EQ(headers, head);
  EXPECT_EQ(target, head);
  EXPECT_EQ(cookies, "big=1");
}

TEST(FetchResponseHeaders, LongHeaderBlockStillLeadsToTheMovedFollowUp) {
  RawServer second([](const RawRequest&, int) { return Ok("second"); });
  // The same long block under a Moved status: the Location after the filler is still found, and
  // the follow-up reuses "/big".
  RawServer first([&](const RawRequest&, int) {
    return Answer(
        "301 Moved Permanently",
        {"X-Filler: " + std::string(6000, 'f'), "Location: http://127.0.0.1:" + std::to_string(second.port())}, "");
  });

  EXPECT_EQ(FetchPage(first.Url("/big"), 0, {}, nullptr, nullptr, nullptr, nullptr, true), "second");
  EXPECT_EQ(Targets(second.Requests()), std::vector<std::string>{"/big"});
}

// --- Proxy --------------------------------------------------------------------

TEST(FetchProxy, HttpAddressGoesThroughTheProxy) {
  RawServer origin([](const RawRequest&, int) { return Ok("direct"); });
  RawServer proxy([](const RawRequest&, int) { return Ok("proxied"); });
  const std::string address = origin.Url("/via?x=1");
  const Text proxyText = "127.0.0.1:" + std::to_string(proxy.port());

  // Through a proxy, the request line carries the full address while Host names the origin.
  // ElementsAre fixes both the set and the order of header lines; Referer is the address itself,
  // and Content-Type is sent even on a plain GET.
  EXPECT_EQ(FetchPage(address, 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, &proxyText), "proxied");

  EXPECT_EQ(origin.Connections(), 0);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target + " " + requests[0].version, "GET " + address + " HTTP/1.1");
  EXPECT_THAT(requests[0].headerLines,
              ElementsAre("Host: 127.0.0.1:" + std::to_string(origin.port()), "User-Agent: " + kDefaultAgent,
                          "Referer: " + address, "Accept: */*", "Accept-Language: zh-cn",
                          "Content-Type: application/x-www-form-urlencoded"));
}

TEST(FetchProxy, EmptyProxyTextAndNoProxyGoDirect) {
  RawServer origin([](const RawRequest&, int) { return Ok("direct"); });
  RawServer proxy([](const RawRequest&, int) { return Ok("proxied"); });
  const Text empty;

  // An empty proxy text counts as no proxy.
  EXPECT_EQ(FetchPage(origin.Url("/a"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, &empty), "direct");
  // The environment's proxy settings have no say either. Only this thread
  // reads the environment (the servers' threads do not).
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // FetchPageText passes no proxy, and the http_proxy variable set just above makes no difference.
  const Text viaEnvironment = FetchPageText(origin.Url("/b"));
  ::unsetenv("http_proxy");  // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(viaEnvironment, "direct");

  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(Targets(origin.Requests()), (std::vector<std::string>{"/a", "/b"}));
}

TEST(FetchProxy, HttpsAddressGoesDirect) {
  // Nothing here speaks TLS: the origin sees the handshake, the proxy nothing.
  RawServer origin([](const RawRequest&, int) { return Ok("never"); });
  RawServer proxy([](const RawRequest&, int) { return Ok("proxied"); });
  const Text proxyText = "127.0.0.1:" + std::to_string(proxy.port());
  FetchLimits limits;
  // A short stall limit keeps the failed TLS attempt from holding the test up.
  limits.stallTimeoutMs = 200;

  EXPECT_THAT(FetchPage("https://127.0.0.1:" + std::to_string(origin.port()) + "/s", 0, {}, nullptr, nullptr, nullptr,
                        nullptr, false, nullptr, &proxyText, nullptr, limits),
              IsEmpty());

  // One connection to the origin and none to the proxy show that the https address went direct.
  EXPECT_EQ(origin.Connections(), 1);
  EXPECT_EQ(proxy.Connections(), 0);
}

// --- Failures and bounds ----------------------------------------------------------

TEST(FetchFailure, UnreachablePortGivesEmptyBytes) {
  Text headers = "stale";
  Text target;

  // DeadPort gives a port with nothing listening, so the connect fails.
  const DeadPort dead;
  EXPECT_THAT(FetchPage("http://127.0.0.1:" + std::to_string(dead.port()) + "/x", 0, {}, nullptr, nullptr, nullptr,
                        &target, false, nullptr, nullptr, &headers),
              IsEmpty());
  // A failed fetch clears a headers text that was passed in non-empty.
  EXPECT_THAT(headers, IsEmpty());
  EXPECT_THAT(target, IsEmpty());
}

TEST(FetchFailure, ServerThatNeverAnswersIsLeftAfterTheStallTimeout) {
  RawServer server([](const RawRequest&, int) { return Reply{{}, false, true}; });
  FetchLimits limits;
  limits.stallTimeoutMs = 300;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(FetchPage(server.Url("/hang"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr,
                        nullptr, limits),
              IsEmpty());
  // The 20-second bound only checks that the 300 ms stall limit ends the wait, not its exact
  // timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(FetchFailure, SlowButSteadyBodyIsNotCutOff) {
  // Bytes keep moving, so the stall timeout never fires although the whole
  // transfer takes longer than it.
  FetchLimits limits;
  limits.stallTimeoutMs = 1500;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so bind picks a free port and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The thread reads the request once, sends the head, then one body byte every 500 ms. The six
  // bytes take about 3 s in all, twice the 1.5 s stall limit, but no gap exceeds 500 ms.
  std::thread trickle([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)recv(fd, buffer, sizeof buffer, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed client socket from raising SIGPIPE in the test process.
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (char c : std::string("steady")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      send(fd, &c, 1, MSG_NOSIGNAL);
    }
    close(fd);
  });

  EXPECT_EQ(FetchPage("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slow", 0, {}, nullptr, nullptr,
                      nullptr, nullptr, false, nullptr, nullptr, nullptr, limits),
            "steady");
  // The thread is joined before the listener it accepted on is closed.
  trickle.join();
  close(listener);
}

struct SizeCase {
  std::string name;
  std::size_t bodySize;
  bool announced;  // with Content-Length; else the body ends with the connection
  bool kept;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FetchBodyLimit : public ::testing::TestWithParam<SizeCase> {};

// A body over maxBodyBytes yields empty bytes rather than a truncated body, whether its length is
// announced or it simply ends with the connection.
TEST_P(FetchBodyLimit, LargerBodyCountsAsAFailedRead) {
  const SizeCase& c = GetParam();
  const std::string body(c.bodySize, 'b');
  RawServer server([&](const RawRequest&, int) {
    if (c.announced) return Ok(body);
    return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true};
  });
  FetchLimits limits;
  limits.maxBodyBytes = 1000;

  EXPECT_EQ(FetchPage(server.Url("/big"), 0, {}, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr,
                      limits),
            c.kept ? body : "");
}

// With a limit of 1000, a 1000-byte body is kept and a 1001-byte one is not, so the limit is
// inclusive.
INSTANTIATE_TEST_SUITE_P(Cases, FetchBodyLimit,
                         ::testing::Values(SizeCase{"AtTheLimit", 1000, true, true},
                                           SizeCase{"OverTheLimit", 1001, true, false},
                                           SizeCase{"UnannouncedAtTheLimit", 1000, false, true},
                                           SizeCase{"UnannouncedOverTheLimit", 200000, false, false}),
                         [](const auto& info) { return info.param.name; });

// --- Other schemes ------------------------------------------------------------------

class FetchLocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so concurrent runs of the test binary get separate
    // folders. The file's content contains "SECRET", the substring the tests look for.
    folder_ = std::filesystem::temp_directory_path() / ("kestrune-fetch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "secret.txt") << "TOP-SECRET-CONTENT";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string FolderUrl() const { return "file://" + folder_.string(); }

  std::filesystem::path folder_;
};

TEST_F(FetchLocalFile, AutomaticRedirectToAFileIsRefused) {
  RawServer server(
      [&](const RawRequest&, int) { return Answer("302 Found", {"Location: " + FolderUrl() + "/secret.txt"}, ""); });

  EXPECT_THAT(FetchPageText(server.Url("/secret.txt")), Not(HasSubstr("SECRET")));
}

TEST_F(FetchLocalFile, MovedFollowUpToAFileIsRefused) {
  RawServer server(
      [&](const RawRequest&, int) { return Answer("301 Moved Permanently", {"Location: " + FolderUrl()}, "moved"); });

  // With true the Moved follow-up is refused; with false the automatic one is. Both end in empty
  // bytes.
  for (bool noRedirect : {true, false}) {
    EXPECT_THAT(FetchPage(server.Url("/secret.txt"), 0, {}, nullptr, nullptr, nullptr, nullptr, noRedirect), IsEmpty());
  }
  // Each call reached the server exactly once.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(FetchLocalFile, OtherSchemesAreNeverFetched) {
  RawServer server([](const RawRequest&, int) { return Ok("served"); });
  const std::string port = std::to_string(server.port());
  for (const std::string& address : std::vector<std::string>{
           FolderUrl() + "/secret.txt", "FILE:" + folder_.string() + "/secret.txt", "ftp://127.0.0.1:" + port + "/x",
           "gopher://127.0.0.1:" + port + "/x", "dict://127.0.0.1:" + port + "/x", "127.0.0.1:" + port + "/a\r\nb"}) {
    EXPECT_THAT(FetchPageText(address), IsEmpty()) << address;
  }
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace kestrune
