// SPDX-License-Identifier: MIT
#include "web/http_reader.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "text/codepage.h"

namespace kestrune {
namespace {

using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The header lines HttpReadBytes sends when the caller names none, in the order DefaultLines puts
// them.
constexpr const char* kAgentLine = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char* kAcceptLine =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*";
constexpr const char* kLanguageLine = "Accept-Language: zh-cn";
// Upper bound for tests whose failure would be a hang; it sits well above the 300 ms and 1000 ms
// limits some of them set.
constexpr auto kHangBound = std::chrono::seconds(20);

// A request exactly as it came over the wire.
struct WireRequest {
  // The whole first line, for example "GET /list HTTP/1.1".
  std::string requestLine;
  std::vector<std::string> headerLines;  // in order, without "\r\n"
  std::string body;

  std::string Verb() const { return requestLine.substr(0, requestLine.find(' ')); }
};

// What the server does with one connection: write bytes (one write per
// element, with `pause` between them), or hold the connection without an
// answer until the server stops.
struct Reply {
  std::vector<std::string> pieces;
  // Slept before each piece after the first; there is no pause before the first piece.
  std::chrono::milliseconds pause{0};
  // Keeps the socket open after the pieces until the server is destroyed, so the client sees
  // neither an end nor a close.
  bool hold = false;
};

// The headers argument goes after Connection: close and must end each of its lines with "\r\n",
// since only one more "\r\n" closes the head. For example, Response("200 OK", "ok") gives
// "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok".
std::string Response(const std::string& status, const std::string& body, const std::string& headers = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         headers + "\r\n" + body;
}

// One piece, no pause and no hold, so the socket is closed right after the write.
Reply Answer(const std::string& status, const std::string& body, const std::string& headers = {}) {
  return Reply{{Response(status, body, headers)}};
}

// A loopback server that speaks just enough HTTP to record requests byte for
// byte (verb case, header order and all) and to misbehave on purpose. One
// connection at a time, one request per connection.
class WireServer {
 public:
  using Responder = std::function<Reply(const WireRequest&)>;

  // Port 0 lets the system choose a free port, which getsockname then reads back. A failed bind
  // aborts, since no test could run without the server.
  explicit WireServer(Responder responder) : responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ::listen(listener_, 16);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listener and port_ are ready.
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ ends Serve within one 20 ms poll. The join comes before closing the held sockets
  // because Serve fills held_ without the lock.
  ~WireServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<WireRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Polls in 20 ms slices so a stop is seen quickly. Returns true once the socket is readable
  // (data, a new connection or a close) and false only when stopping.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time: the next accept waits until this one's reply is written and
  // its socket closed or held. A connection that yields no whole request is closed unrecorded.
  void Serve() {
    while (Readable(listener_)) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::optional<WireRequest> request = ReadRequest(fd);
      if (!request) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before the responder runs, so even a held reply leaves it in
        // Requests().
        requests_.push_back(*request);
      }
      Reply reply = responder_(*request);
      // Checking stop_ lets the destructor cut a long paused reply short. A failed send, such as
      // one to a client that has gone, drops the rest.
      for (std::size_t i = 0; i < reply.pieces.size() && !stop_; ++i) {
        if (i > 0) std::this_thread::sleep_for(reply.pause);
        if (::send(fd, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL) < 0) break;
      }
      if (reply.hold) {
        held_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }

  // Reads until the blank line and splits the head into the request line and header lines. It then
  // reads on until Content-Length body bytes are there, returning nullopt if the peer closes or
  // the server stops first.
  std::optional<WireRequest> ReadRequest(int fd) {
    std::string data;
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, data)) return std::nullopt;
    }
    WireRequest request;
    std::size_t from = 0;
    std::size_t contentLength = 0;
    // The head ends at "\r\n\r\n", whose first "\r\n" ends the last header line, so each find here
    // stops at or before headEnd.
    while (from < headEnd) {
      std::size_t end = data.find("\r\n", from);
      std::string line = data.substr(from, end - from);
      if (from == 0) {
        request.requestLine = line;
      } else {
        request.headerLines.push_back(line);
        // Matched without regard to case; std::stoul skips the blank after the colon.
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) contentLength = std::stoul(line.substr(15));
      }
      from = end + 2;
    }
    // Bytes already read past the head start the body.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < contentLength) {
      if (!ReadMore(fd, request.body)) return std::nullopt;
    }
    return request;
  }

  // Makes one recv of up to 64 KiB once the socket is readable. Returns false on a close, an error
  // or a stop.
  bool ReadMore(int fd, std::string& data) {
    if (!Readable(fd)) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  Responder responder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mutex_;
  std::vector<WireRequest> requests_;
};

// A loopback port with nothing listening on it.
int DeadPort() {
  // Binds to port 0 for a free loopback port, then closes the socket so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The body is captured by value, so every request is answered alike.
WireServer::Responder Always(const std::string& body) {
  return [body](const WireRequest&) { return Answer("200 OK", body); };
}

// Host names the loopback port and Referer the requested address; these five are the only lines a
// plain request carries.
std::vector<std::string> DefaultLines(const WireServer& server, const std::string& address) {
  return {"Host: 127.0.0.1:" + std::to_string(server.port()), kAgentLine, kAcceptLine, "Referer: " + address,
          kLanguageLine};
}

TEST(HttpReadBytes, DefaultRequestCarriesExactlyTheDefaultLines) {
  // 13 bytes, so the NUL and the three high bytes are part of the body, and the reader must return
  // them unchanged.
  const std::string body("raw\0\xff\xc4\xe3 bytes", 13);
  WireServer server(Always(body));
  const Text address = server.Url("/dir/page.html?a=1&b=2");

  EXPECT_EQ(HttpReadBytes(address), body);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /dir/page.html?a=1&b=2 HTTP/1.1");
  EXPECT_THAT(requests[0].headerLines, ElementsAreArray(DefaultLines(server, address)));
  EXPECT_EQ(requests[0].body, "");
}

TEST(HttpReadBytes, CallerLinesComeFirstAndReplaceTheDefaultsTheyName) {
  WireServer server(Always("ok"));
  const Text address = server.Url("/");
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());

  // The fourth argument holds the caller's lines, each ending in "\r\n".
  HttpReadBytes(address, {}, nullptr, "aCCEPT: text/plain\r\nX-Token: 7\r\n");
  HttpReadBytes(address, {}, nullptr, "referer: http://elsewhere/\r\nACCEPT-LANGUAGE: en\r\n");
  // "X-Accept: " holds "Accept: ": no default Accept line, and libcurl adds
  // none of its own either.
  HttpReadBytes(address, {}, nullptr, "X-Accept: 1\r\n");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Caller lines go between the agent line and the defaults. A default is left out when a caller
  // line names it in any capitals, and the remaining defaults keep the order Accept, Referer,
  // Accept-Language.
  EXPECT_THAT(requests[0].headerLines,
              ElementsAre(host, kAgentLine, "aCCEPT: text/plain", "X-Token: 7", "Referer: " + address, kLanguageLine));
  // Here Referer and Accept-Language are named, so only Accept is added, after the caller's lines.
  EXPECT_THAT(requests[1].headerLines,
              ElementsAre(host, kAgentLine, "referer: http://elsewhere/", "ACCEPT-LANGUAGE: en", kAcceptLine));
  EXPECT_THAT(requests[2].headerLines,
              ElementsAre(host, kAgentLine, "X-Accept: 1", "Referer: " + address, kLanguageLine));
}

struct MethodCase {
  const char* name;
  // The method text as passed, in any capitals.
  Text method;
  Text postData;
  std::string verb;
  // Whether Content-Type and Content-Length go out, with the post data as the body.
  bool formLines;
};

class Methods : public testing::TestWithParam<MethodCase> {};

TEST_P(Methods, VerbBodyAndFormLines) {
  const MethodCase& c = GetParam();
  WireServer server(Always("ok"));
  const Text address = server.Url("/list");

  // The method is the second argument, with no proxy, no caller lines and the post data fifth.
  EXPECT_EQ(HttpReadBytes(address, c.method, nullptr, {}, c.postData), "ok");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, c.verb + " /list HTTP/1.1");
  std::vector<std::string> lines = DefaultLines(server, address);
  if (c.formLines) {
    lines.push_back("Content-Type: application/x-www-form-urlencoded");
    // Content-Length counts the post data's bytes.
    lines.push_back("Content-Length: " + std::to_string(c.postData.size()));
  }
  EXPECT_THAT(requests[0].headerLines, ElementsAreArray(lines));
  EXPECT_EQ(requests[0].body, c.formLines ? c.postData : "");
}

// Only "POST" in any capitals sends a body, and the verb goes out as written ("post", "Post"). An
// empty method, GET or PUT goes out as a GET without a body, and POST without data has no form
// lines. In the last case, the length is the size in bytes of the text Ansi returns.
INSTANTIATE_TEST_SUITE_P(
    HttpReadBytes, Methods,
    testing::Values(MethodCase{"EmptyIsGet", "", "", "GET", false},
                    MethodCase{"GetIgnoresPostData", "GET", "a=1", "GET", false},
                    MethodCase{"PutIsSentAsGet", "PUT", "a=1", "GET", false},
                    MethodCase{"PostWithForm", "POST", "Yz0=dq&Yz1=42&Yz2=&Yz3=&Yz4=", "POST", true},
                    MethodCase{"PostWithoutDataHasNoFormLines", "POST", "", "POST", false},
                    MethodCase{"LowerCasePostIsSentAsWritten", "post", "a=1", "post", true},
                    MethodCase{"LengthCountsBytesOfTwoByteCharacters", "Post", Ansi("中文"), "Post", true}),
    [](const testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

TEST(HttpReadBytes, ErrorPageBodyIsReturned) {
  // A 404 still yields its body, like any other status.
  WireServer server([](const WireRequest&) { return Answer("404 Not Found", "<h1>missing</h1>"); });
  EXPECT_EQ(HttpReadBytes(server.Url("/nope")), "<h1>missing</h1>");
}

TEST(HttpReadBytes, ResponseHeadersAreTheFinalResponsesWholeBlock) {
  const std::string longValue(3000, 'v');
  WireServer server([&](const WireRequest& r) {
    if (r.requestLine.starts_with("GET /old")) return Answer("302 Found", "moved", "Location: /new\r\n");
    return Answer("200 OK", "fresh", "X-Long: " + longValue + "\r\n");
  });
  // The preset "stale" shows that the sixth argument is overwritten, not appended to.
  Text headers = "stale";
  EXPECT_EQ(HttpReadBytes(server.Url("/old"), {}, nullptr, {}, {}, &headers), "fresh");
  // Only the final answer's head is kept, down to and including the blank line; the 302's head is
  // dropped, and the 3000-byte line comes back whole.
  EXPECT_EQ(headers, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nX-Long: " + longValue + "\r\n\r\n");

  Text none = "stale";
  // A failed connection leaves the header text empty.
  HttpReadBytes("http://127.0.0.1:" + std::to_string(DeadPort()) + "/", {}, nullptr, {}, {}, &none);
  EXPECT_EQ(none, "");
}

TEST(HttpReadBytes, RedirectedPostBecomesAPlainGet) {
  WireServer server([](const WireRequest& r) {
    if (r.requestLine.find("/form") != std::string::npos) return Answer("302 Found", "", "Location: /result?id=1\r\n");
    if (r.requestLine.find("/keep") != std::string::npos)
      return Answer("307 Temporary Redirect", "", "Location: /result\r\n");
    return Answer("200 OK", "result");
  });
  const Text address = server.Url("/form");
  // A 302 after "post" sends the next request as a GET.
  EXPECT_EQ(HttpReadBytes(address, "post", nullptr, {}, "a=1"), "result");
  EXPECT_EQ(HttpReadBytes(server.Url("/keep"), "POST", nullptr, {}, "b=2"), "result");

  auto requests = server.Requests();
  // The requests are post /form, GET /result?id=1, POST /keep and POST /result; the third is not
  // checked.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].requestLine, "post /form HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "GET /result?id=1 HTTP/1.1");
  // The GET after the 302 carries only the default lines, with the first address as Referer, and
  // has no form lines or body.
  EXPECT_THAT(requests[1].headerLines, ElementsAreArray(DefaultLines(server, address)));
  EXPECT_EQ(requests[1].body, "");
  // 307 keeps the method and the form.
  EXPECT_EQ(requests[3].requestLine, "POST /result HTTP/1.1");
  EXPECT_EQ(requests[3].body, "b=2");
}

TEST(HttpReadBytes, RedirectsLeavingPlainHttpOrLoopingAreNotFollowedForEver) {
  WireServer server([](const WireRequest& r) {
    if (r.requestLine.find("/secure") != std::string::npos)
      return Answer("301 Moved Permanently", "go secure", "Location: https://127.0.0.1:1/\r\n");
    return Answer("302 Found", "again", "Location: /loop\r\n");
  });
  // A Location under https is not followed: the 301's own body comes back after a single request.
  EXPECT_EQ(HttpReadBytes(server.Url("/secure")), "go secure");
  EXPECT_EQ(server.Requests().size(), 1u);

  auto start = steady_clock::now();
  // A Location that points back at itself ends with the last 302's body, after fewer than 40
  // requests and within kHangBound.
  EXPECT_EQ(HttpReadBytes(server.Url("/loop")), "again");
  EXPECT_LT(server.Requests().size(), 40u);
  EXPECT_LT(steady_clock::now() - start, kHangBound);
}

TEST(HttpReadBytes, UnreachableHostGivesEmptyBytes) {
  auto start = steady_clock::now();
  // Nothing listens on the port, so the connection is refused and the result is empty.
  EXPECT_EQ(HttpReadBytes("http://127.0.0.1:" + std::to_string(DeadPort()) + "/"), "");
  EXPECT_LT(steady_clock::now() - start, kHangBound);
}

TEST(HttpReadBytes, ServerThatNeverAnswersIsGivenUp) {
  // No pieces and a hold: the request is read but never answered.
  WireServer server([](const WireRequest&) { return Reply{{}, {}, true}; });
  HttpReaderOptions options;
  // The limit is given in milliseconds.
  options.timeoutMs = 300;
  auto start = steady_clock::now();
  EXPECT_EQ(HttpReadBytes(server.Url("/"), {}, nullptr, {}, {}, nullptr, options), "");
  EXPECT_LT(steady_clock::now() - start, kHangBound);
}

TEST(HttpReadBytes, StalledBodyGivesWhatArrivedBefore) {
  WireServer server([](const WireRequest&) {
    // Content-Length promises 100 bytes, but only the 10 of "first part" arrive before the hold.
    return Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part"}, {}, true};
  });
  HttpReaderOptions options;
  options.timeoutMs = 300;
  auto start = steady_clock::now();
  EXPECT_EQ(HttpReadBytes(server.Url("/"), {}, nullptr, {}, {}, nullptr, options), "first part");
  EXPECT_LT(steady_clock::now() - start, kHangBound);
}

TEST(HttpReadBytes, SlowButMovingTransferIsNotCutOff) {
  // The limit is on standing still, not on the whole transfer: ten pieces
  // 150 ms apart take longer than the limit but never stall for that long.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"};
  // The head, then one piece per digit.
  for (char c = '0'; c <= '9'; ++c) pieces.emplace_back(1, c);
  // Ten 150 ms pauses add up to about 1.5 s, past the 1000 ms limit.
  WireServer server([&](const WireRequest&) { return Reply{pieces, std::chrono::milliseconds(150)}; });
  HttpReaderOptions options;
  options.timeoutMs = 1000;
  EXPECT_EQ(HttpReadBytes(server.Url("/"), {}, nullptr, {}, {}, nullptr, options), "0123456789");
}

TEST(HttpReadBytes, ProcessEventsRunsBeforeEach512BytePieceOnTheCallingThread) {
  // 1500 bytes make pieces of 512, 512 and 476.
  const std::string body(1500, 'x');
  WireServer server(Always(body));
  WireServer empty(Always(""));
  int calls = 0;
  bool otherThread = false;
  const auto caller = std::this_thread::get_id();
  HttpReaderOptions options;
  options.processEvents = [&] {
    ++calls;
    // This stays false only if every call runs on the thread that called HttpReadBytes.
    otherThread |= std::this_thread::get_id() != caller;
  };

  EXPECT_EQ(HttpReadBytes(server.Url("/"), {}, nullptr, {}, {}, nullptr, options), body);
  // At least three pieces of at most 512 bytes, and the read that finds the end.
  EXPECT_GE(calls, 4);
  EXPECT_FALSE(otherThread);

  calls = 0;
  EXPECT_EQ(HttpReadBytes(empty.Url("/"), {}, nullptr, {}, {}, nullptr, options), "");
  // With no body, the read that finds the end is the only call.
  EXPECT_EQ(calls, 1);
}

TEST(HttpReadBytes, BodyOver64MiBGivesEmptyBytes) {
  const std::string chunk(1 << 20, 'z');
  // 65u << 20 is 68,157,440 bytes, one MiB past 64 MiB. The server sends 65 pieces of 1 MiB, yet
  // nothing is returned, not even the first part.
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string((65u << 20)) +
                                     "\r\nConnection: close\r\n\r\n"};
  for (int i = 0; i < 65; ++i) pieces.push_back(chunk);
  WireServer server([&](const WireRequest&) { return Reply{pieces}; });
  EXPECT_EQ(HttpReadBytes(server.Url("/")), "");
}

TEST(HttpReadBytes, ProxyGetsTheSameRequestWithTheFullAddress) {
  WireServer proxy(Always("via proxy"));
  // Port 1 is only named: the reader connects to the proxy, never to it.
  const Text address = "http://127.0.0.1:1/page?x=1";
  const Text proxyText = "127.0.0.1:" + std::to_string(proxy.port());

  EXPECT_EQ(HttpReadBytes(address, {}, &proxyText), "via proxy");

  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request line carries the full address, and Host names the target rather than the proxy.
  EXPECT_EQ(requests[0].requestLine, "GET http://127.0.0.1:1/page?x=1 HTTP/1.1");
  EXPECT_THAT(requests[0].headerLines,
              ElementsAre("Host: 127.0.0.1:1", kAgentLine, kAcceptLine, "Referer: " + address, kLanguageLine));
}

// Through a proxy every address would reach the wire, so the proxy shows
// which ones the reader refuses before sending anything.
TEST(HttpReadBytes, AddressesUnderOtherSchemesAreNotSentAnywhere) {
  WireServer proxy(Always("via proxy"));
  const Text proxyText = "127.0.0.1:" + std::to_string(proxy.port());
  for (const char* address : {"https://example.com/a", "file:///etc/passwd", "FILE://host/share",
                              "javascript:alert('http://a/b')", "mailto:someone@example.com", "data:text/html,x"})
    EXPECT_EQ(HttpReadBytes(address, {}, &proxyText), "") << address;
  // None of the refused addresses reached the proxy.
  EXPECT_THAT(proxy.Requests(), IsEmpty());

  // Without a scheme, a port or an empty port still reads as before.
  for (const char* address : {"example.com:8080/a", "example.com:/a", "example.com/a:b"})
    EXPECT_EQ(HttpReadBytes(address, {}, &proxyText), "via proxy") << address;
  // All three addresses went through the proxy.
  EXPECT_EQ(proxy.Requests().size(), 3u);
}

// The proxy variables change while only this thread reads the environment
// (the server's thread does not).
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(HttpReadBytes, EmptyOrMissingProxyConnectsDirectlyWhateverTheEnvironment) {
  WireServer server(Always("direct"));
  // The environment points at a port where nothing listens, so a reader that followed it would get
  // no page.
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(DeadPort());
  ::setenv("http_proxy", deadProxy.c_str(), 1);
  ::setenv("HTTP_PROXY", deadProxy.c_str(), 1);
  // An empty proxy text and no proxy at all both mean a direct connection.
  const Text empty;
  Bytes withEmpty = HttpReadBytes(server.Url("/"), {}, &empty);
  // Both reads are done before the variables are removed. The checks come after, so the
  // environment is restored whatever they find.
  Bytes without = HttpReadBytes(server.Url("/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(withEmpty, "direct");
  EXPECT_EQ(without, "direct");
}
// NOLINTEND(concurrency-mt-unsafe)

TEST(HttpReadBytes, BlanksInThePathAreSentEncoded) {
  WireServer server(Always("ok"));
  EXPECT_EQ(HttpReadBytes(server.Url("/a b/c")), "ok");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The blank goes out as %20 in the request line.
  EXPECT_EQ(requests[0].requestLine, "GET /a%20b/c HTTP/1.1");
}

// The shapes an answer may take on the wire, each read to its end and no
// further: a server that keeps the connection open after a whole answer is
// not waited on.
struct ShapeCase {
  const char* name;
  std::vector<std::string> pieces;
  // Whether the server keeps the socket open after the pieces.
  bool hold;
  Bytes body;
};

class AnswerShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(AnswerShapes, BodyIsTakenAsSent) {
  const ShapeCase& c = GetParam();
  // 20 ms pass between pieces.
  WireServer server([&](const WireRequest&) { return Reply{c.pieces, std::chrono::milliseconds(20), c.hold}; });
  HttpReaderOptions options;
  options.timeoutMs = 60000;  // a hold is never waited out
  auto start = steady_clock::now();
  EXPECT_EQ(HttpReadBytes(server.Url("/"), {}, nullptr, {}, {}, nullptr, options), c.body);
  EXPECT_LT(steady_clock::now() - start, kHangBound);
}

INSTANTIATE_TEST_SUITE_P(
    HttpReadBytes, AnswerShapes,
    testing::Values(
        ShapeCase{"LengthAndKeptOpen", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwh", "ole"}, true, "whol"},
        ShapeCase{"ChunkedAndKeptOpen",
                  {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
                  true,
                  "abcde"},
        ShapeCase{"NoLengthEndsWhenClosed", {"HTTP/1.0 200 OK\r\n\r\nuntil ", "close"}, false, "until close"},
        ShapeCase{"CutShortGivesWhatCame", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npart"}, false, "part"},
        ShapeCase{"InterimAnswerIsPassedOver",
                  {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"},
                  true,
                  "final"},
        ShapeCase{
            "HeaderThatNeverEndsGivesNothing", {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200 * 1024, 'p')}, true, ""},
        // Lines the parser keeps until they end: past the header's limit the
        // answer counts as broken off.
        ShapeCase{"ChunkLineThatNeverEndsGivesWhatCame",
                  {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n1;" + std::string(200 * 1024, 'e')},
                  true,
                  "x"},
        ShapeCase{"TrailerThatNeverEndsGivesWhatCame",
                  {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Pad: " +
                   std::string(200 * 1024, 't')},
                  true,
                  "x"},
        ShapeCase{"NotHttpGivesNothing", {"SSH-2.0-OpenSSH_9.2\r\n"}, false, ""},
        ShapeCase{"ClosedWithoutAWordGivesNothing", {}, false, ""},
        ShapeCase{"ClosedInTheHeaderGivesNothing", {"HTTP/1.1 200 OK\r\nContent-Len"}, false, ""}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// Where each form of Location leads, read from the second request line.
TEST(HttpReadBytes, RelativeRedirectsAreResolvedAgainstTheAddress) {
  // Each pair is a Location and the request line it must lead to from /dir/list?page=1. A bare
  // name replaces the last segment, a query alone keeps the path, a fragment is dropped and a
  // blank becomes %20.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"next.html", "GET /dir/next.html HTTP/1.1"},
      {"?page=2", "GET /dir/list?page=2 HTTP/1.1"},
      {"/top#part", "GET /top HTTP/1.1"},
      {"sub dir/a", "GET /dir/sub%20dir/a HTTP/1.1"},
  };
  for (const auto& [location, requestLine] : cases) {
    WireServer server([&location = location](const WireRequest& r) {
      // Only the first request is redirected; the followed one gets 200 "there".
      if (r.requestLine.starts_with("GET /dir/list?page=1 "))
        return Answer("302 Found", "", "Location: " + location + "\r\n");
      return Answer("200 OK", "there");
    });
    EXPECT_EQ(HttpReadBytes(server.Url("/dir/list?page=1")), "there") << location;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << location;
    EXPECT_EQ(requests[1].requestLine, requestLine);
  }

  // Another server, named without a scheme, gets its own Host line.
  WireServer other(Always("other"));
  const std::string otherHost = "127.0.0.1:" + std::to_string(other.port());
  // "//host/x" has no scheme, yet the reader goes to that host and port.
  WireServer first([&](const WireRequest&) { return Answer("301 Moved", "", "Location: //" + otherHost + "/x\r\n"); });
  EXPECT_EQ(HttpReadBytes(first.Url("/")), "other");
  ASSERT_EQ(other.Requests().size(), 1u);
  // Index 0 is the Host line.
  EXPECT_EQ(other.Requests()[0].headerLines[0], "Host: " + otherHost);
}

// The background checks read while the window is idle; libcurl and the TLS,
// Kerberos and LDAP libraries it brings would stay resident from then on.
TEST(HttpReadBytes, ReadingLoadsNoLibcurl) {
  WireServer server(Always("ok"));
  EXPECT_EQ(HttpReadBytes(server.Url("/")), "ok");
  // With RTLD_NOLOAD, dlopen returns null unless the library is already loaded, so this checks
  // that the read left libcurl out of the process.
  EXPECT_EQ(::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

struct AddressCase {
  const char* name;
  // The address as given; host, port and path are what the three functions must return for it.
  Text address;
  Text host;
  int port;
  Text path;
};

class Addresses : public testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, AreCutIntoHostPortAndPath) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(HostOfAddress(c.address), c.host);
  EXPECT_EQ(PortOfAddress(c.address), c.port);
  EXPECT_EQ(PathOfAddress(c.address), c.path);
}

// The host comes back in small letters and the port defaults to 80. The path defaults to "/" and
// keeps its query, and the scheme is matched in any capitals.
INSTANTIATE_TEST_SUITE_P(
    HttpReadBytes, Addresses,
    testing::Values(AddressCase{"SchemeInCapitalsMixedHostPortAndQuery",
                                "HTTP://Pan.Example.COM:8080/share/link?uk=1&s=2", "pan.example.com", 8080,
                                "/share/link?uk=1&s=2"},
                    AddressCase{"EndsAfterTheHost", "http://www.example.com", "www.example.com", 80, "/"},
                    AddressCase{"EndsAfterThePort", "http://example.com:81", "example.com", 81, "/"},
                    AddressCase{"WithoutScheme", "Example.com/dir/f.html", "example.com", 80, "/dir/f.html"},
                    AddressCase{"WithoutSchemeOrPath", "example.com:8000", "example.com", 8000, "/"},
                    AddressCase{"ChinesePath", Ansi("http://a.com/下载/文件.txt"), "a.com", 80, Ansi("/下载/文件.txt")},
                    // The host is looked for after the scheme, not inside "http://".
                    AddressCase{"HostThatAppearsInTheScheme", "http://t/x", "t", 80, "/x"},
                    AddressCase{"HostNamedHttp", "http://http/y", "http", 80, "/y"}),
    [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
