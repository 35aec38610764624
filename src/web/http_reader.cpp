// SPDX-License-Identifier: MIT
#include "web/http_reader.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

// The background checks read plain http only, so the reader speaks HTTP/1.1
// over a socket of its own, with Boost.Beast's parser for the answers. It
// never loads libcurl, whose TLS, Kerberos, LDAP and SSH libraries would add
// some 8 MiB to an idle program that has not read a list page yet.

namespace kestrune {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr std::string_view kDefaultAcceptLine =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*\r\n";
constexpr std::string_view kLanguageLine = "Accept-Language: zh-cn\r\n";
constexpr std::string_view kFormTypeLine = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kMaxBody = std::size_t{64} << 20;
// A header block that never ends is a hostile or broken server, not a page.
constexpr std::uint32_t kMaxHeader = 100 * 1024;
// Redirects are followed like a browser would, but a loop must end.
constexpr int kMaxRedirects = 20;
constexpr int kDefaultPort = 80;

bool StartsWithHttp(std::string_view text) { return Find(Left(text, 7), "http://", 1, Case::Ignore) == 1; }

// The host-and-port part: after the scheme (if any), up to the first "/".
Text HostAndPort(const Text& address) {
  if (StartsWithHttp(address)) {
    int slash = Find(address, "/", 8);
    return slash == -1 ? address.substr(7) : address.substr(7, static_cast<std::size_t>(slash - 8));
  }
  int slash = Find(address, "/");
  return slash == -1 ? address : Left(address, slash - 1);
}

// The block as the request sends it: the caller's lines, then whichever of
// the default lines the caller did not give, then the form lines for a body.
Text BuildHeaderBlock(const Text& address, const Text& extraHeaders, const Text* formBody) {
  Text block = extraHeaders;
  if (Find(block, "Accept: ", 1, Case::Ignore) == -1) block += kDefaultAcceptLine;
  if (Find(block, "Referer: ", 1, Case::Ignore) == -1) block += "Referer: " + address + "\r\n";
  if (Find(block, "Accept-Language: ", 1, Case::Ignore) == -1) block += kLanguageLine;
  if (formBody != nullptr && !formBody->empty()) {
    block += kFormTypeLine;
    block += "Content-Length: " + std::to_string(formBody->size()) + "\r\n";
  }
  return block;
}

// Blanks and control bytes would end the request line early; they go out
// percent-encoded. Other bytes are sent as the address has them.
std::string EscapeForWire(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7F) {
      std::array<char, 4> hex{};
      std::snprintf(hex.data(), hex.size(), "%%%02X", c);
      out += hex.data();
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Where one request goes: the server's host and port, and the path with its
// query as the address gives it.
struct Target {
  Text host;
  int port = kDefaultPort;
  Text path = "/";

  // The Host line's value, and the request target a proxy is given.
  std::string HostField() const { return port == kDefaultPort ? host : host + ":" + std::to_string(port); }
  std::string AbsoluteForm() const { return "http://" + HostField() + path; }
};

// An address under another scheme ("https://", "file:///", "javascript:",
// "mailto:") would be cut into a host named after the scheme and a port made
// of what follows its ":"; a remote configuration could point the reader at
// one. Such addresses are refused: an empty port followed by "//", or a port
// that does not start with a digit. "host:8080/x" and "host/x" pass.
bool NamesAnotherScheme(const Text& address) {
  if (StartsWithHttp(address)) return false;
  const Text hostAndPort = HostAndPort(address);
  int colon = Find(hostAndPort, ":");
  if (colon == -1) return false;
  std::string_view port = std::string_view(hostAndPort).substr(static_cast<std::size_t>(colon));
  if (port.empty()) return std::string_view(address).substr(hostAndPort.size()).starts_with("//");
  return port.front() < '0' || port.front() > '9';
}

std::optional<Target> TargetOf(const Text& address) {
  Target target{HostOfAddress(address), PortOfAddress(address), EscapeForWire(PathOfAddress(address))};
  if (target.port == 0) target.port = kDefaultPort;  // no usable port number: the service's default
  if (target.host.empty() || target.port < 0 || target.port > 65535 || NamesAnotherScheme(address)) return std::nullopt;
  return target;
}

// Where a redirect's Location leads from `from`, or nothing when it leaves
// plain http.
std::optional<Target> Redirected(const Target& from, std::string_view location) {
  location = location.substr(0, location.find('#'));
  if (StartsWithHttp(location)) return TargetOf(Text(location));
  if (location.starts_with("//")) return TargetOf("http:" + Text(location));
  // Any other scheme ("https:", "ftp:" ...) is not followed.
  const std::size_t schemeEnd = location.find_first_of(":/?");
  if (schemeEnd != std::string_view::npos && location[schemeEnd] == ':') return std::nullopt;
  Target next = from;
  if (location.starts_with("/")) {
    next.path = EscapeForWire(location);
  } else if (location.starts_with("?")) {
    next.path = from.path.substr(0, from.path.find('?')) + EscapeForWire(location);
  } else {
    const std::string_view directory = std::string_view(from.path).substr(0, from.path.find('?'));
    next.path = std::string(directory.substr(0, directory.rfind('/') + 1)) + EscapeForWire(location);
  }
  return next;
}

bool HasLine(const Text& block, std::string_view name) {
  std::size_t from = 0;
  while (from < block.size()) {
    if (Find(std::string_view(block).substr(from, name.size()), name, 1, Case::Ignore) == 1) return true;
    std::size_t end = block.find("\r\n", from);
    if (end == Text::npos) break;
    from = end + 2;
  }
  return false;
}

// The request line, Host, User-Agent and the block's lines (empty ones
// dropped: they would end the header early), then the body.
std::string RequestBytes(std::string_view verb, const std::string& requestTarget, const Target& server,
                         const Text& block, std::string_view body) {
  std::string out;
  out.append(verb).append(" ").append(requestTarget).append(" HTTP/1.1\r\n");
  if (!HasLine(block, "Host:")) out.append("Host: ").append(server.HostField()).append("\r\n");
  if (!HasLine(block, "User-Agent:")) out.append("User-Agent: ").append(kUserAgent).append("\r\n");
  std::size_t from = 0;
  while (from < block.size()) {
    std::size_t end = block.find("\r\n", from);
    if (end == Text::npos) end = block.size();
    if (end > from) out.append(block, from, end - from).append("\r\n");
    from = end + 2;
  }
  out.append("\r\n").append(body);
  return out;
}

// Milliseconds left until `deadline`, as poll() takes them; -1 for none.
int MillisecondsLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::optional<Clock::time_point> DeadlineAfter(long timeoutMs) {
  if (timeoutMs <= 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// A connected socket of the reader's own, closed with it. Every wait is
// bounded by the reader's time limit, counted from the last byte moved.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (fd_ != -1) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries the server's addresses in turn; connecting to them all, name lookup
  // aside, shares one time limit.
  bool Open(const Target& server, long timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0) return false;
    const auto deadline = DeadlineAfter(timeoutMs);
    for (addrinfo* a = found; a != nullptr && fd_ == -1; a = a->ai_next) {
      int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd == -1) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && Connected(fd, deadline))) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    return fd_ != -1;
  }

  bool SendAll(std::string_view data, long timeoutMs) {
    while (!data.empty()) {
      ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const bool mayWait = sent == -1 && (errno == EAGAIN || errno == EINTR);
      if (!mayWait || !Wait(fd_, POLLOUT, DeadlineAfter(timeoutMs))) return false;
    }
    return true;
  }

  enum class Received { Some, Closed, Failed };

  // Appends what arrives next to `into`.
  Received Receive(std::string& into, long timeoutMs) {
    std::array<char, 16384> buffer{};
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
        return Received::Some;
      }
      if (n == 0) return Received::Closed;
      if (errno != EAGAIN && errno != EINTR) return Received::Failed;
      if (!Wait(fd_, POLLIN, DeadlineAfter(timeoutMs))) return Received::Failed;
    }
  }

 private:
  static bool Wait(int fd, short events, std::optional<Clock::time_point> deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
      int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  static bool Connected(int fd, std::optional<Clock::time_point> deadline) {
    if (!Wait(fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  int fd_ = -1;
};

// One response as far as it came.
struct Response {
  Bytes body;
  Text headers;  // the status line and header lines, whole, once they all came
  int status = 0;
  std::string location;
  bool complete = false;
  bool tooLarge = false;
};

// Reads the answer to the request just sent. The body is taken in 512 bytes
// at a time, with the thread's window messages dispatched before each piece.
Response ReadResponse(Connection& connection, const HttpReaderOptions& options) {
  Response response;
  std::string pending;  // arrived, not yet taken by the parser
  for (;;) {            // once for each interim (1xx) answer, then for the final one
    http::response_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    boost::beast::error_code error;
    std::size_t dispatched = 0;
    bool closed = false;
    while (!parser.is_done() && !error) {
      std::size_t used = 0;
      if (!pending.empty()) {
        const bool hadHeader = parser.is_header_done();
        used = parser.put(boost::asio::buffer(pending), error);
        if (!hadHeader && parser.is_header_done()) {
          response.headers = pending.substr(0, used);
          parser.eager(true);
        }
        pending.erase(0, used);
        const std::size_t taken = parser.get().body().size();
        for (; dispatched < taken; dispatched += kReadChunk) {
          if (options.processEvents) options.processEvents();
        }
        if (error == http::error::need_more) error = {};
        // The parser waits for a line's end before it takes any of a chunk's
        // size line or of the trailer, and puts no limit on either: a line
        // that never ends would be kept whole, however much of it came.
        if (!error && used == 0 && pending.size() > kMaxHeader) error = http::error::header_limit;
      }
      if (error || parser.is_done() || (used > 0 && !pending.empty())) continue;
      if (closed) {
        // The server closed: that ends a body sent without a length, and cuts
        // short any other. Before a whole header there is no answer at all
        // (the parser takes no part of a header).
        if (parser.got_some()) {
          parser.put_eof(error);
        } else {
          error = http::error::partial_message;
        }
        break;
      }
      switch (connection.Receive(pending, options.timeoutMs)) {
        case Connection::Received::Some: break;
        case Connection::Received::Closed: closed = true; break;
        case Connection::Received::Failed: error = boost::asio::error::timed_out; break;
      }
    }
    response.tooLarge = error == http::error::body_limit;
    response.body = std::move(parser.get().body());
    if (!parser.is_header_done()) return response;
    response.status = static_cast<int>(parser.get().result_int());
    if (!error && parser.is_done() && response.status / 100 == 1 && response.status != 101) continue;
    auto location = parser.get().find(http::field::location);
    if (location != parser.get().end())
      response.location = std::string(location->value().data(), location->value().size());
    response.complete = !error && parser.is_done();
    return response;
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The proxy list "http=" + proxy names the server for http addresses: the
// text up to the first blank or ";". Empty means a direct connection.
std::optional<Target> ProxyServer(const Text* proxy) {
  if (proxy == nullptr) return std::nullopt;
  Text server = Trim(*proxy);
  std::size_t end = server.find_first_of(" ;");
  if (end != Text::npos) server.resize(end);
  if (server.empty()) return std::nullopt;
  return TargetOf(server);
}

}  // namespace

Text HostOfAddress(const Text& address) {
  Text host = HostAndPort(address);
  int colon = Find(host, ":");
  if (colon != -1) host = Left(host, colon - 1);
  return ToLower(host);
}

int PortOfAddress(const Text& address) {
  Text host = HostAndPort(address);
  int colon = Find(host, ":");
  if (colon == -1) return kDefaultPort;
  return ToNumber(host.substr(static_cast<std::size_t>(colon)));
}

Text PathOfAddress(const Text& address) {
  // The host is looked for after the scheme: a host such as "t" or "http"
  // would otherwise be found inside "http://" and the path would begin at
  // its "//".
  int host = Find(address, HostOfAddress(address), StartsWithHttp(address) ? 8 : 1, Case::Ignore);
  int slash = Find(address, "/", host);
  if (host == -1 || slash == -1) return "/";
  return address.substr(static_cast<std::size_t>(slash - 1));
}

Bytes HttpReadBytes(const Text& address, const Text& method, const Text* proxy, const Text& extraHeaders,
                    const Text& postData, Text* responseHeaders, const HttpReaderOptions& options) {
  if (responseHeaders != nullptr) responseHeaders->clear();
  std::optional<Target> target = TargetOf(address);
  if (!target) {
    if (options.processEvents) options.processEvents();
    return {};
  }
  // Only "POST" (any case) is sent as such, and as the caller wrote it;
  // everything else becomes a GET.
  bool post = ToUpper(method) == "POST";
  const std::optional<Target> viaProxy = ProxyServer(proxy);

  Response response;
  for (int hop = 0;; ++hop) {
    const Text block = BuildHeaderBlock(address, extraHeaders, post ? &postData : nullptr);
    const std::string request =
        RequestBytes(post ? std::string_view(method) : "GET", viaProxy ? target->AbsoluteForm() : target->path, *target,
                     block, post ? std::string_view(postData) : std::string_view());
    response = {};
    Connection connection;
    if (!connection.Open(viaProxy ? *viaProxy : *target, options.timeoutMs) ||
        !connection.SendAll(request, options.timeoutMs))
      break;
    response = ReadResponse(connection, options);
    if (!response.complete || !IsRedirect(response.status) || response.location.empty() || hop == kMaxRedirects) break;
    std::optional<Target> next = Redirected(*target, response.location);
    if (!next) break;
    target = std::move(next);
    // A 307 or 308 keeps the method and the form; the others turn a POST into
    // a plain GET.
    if (response.status != 307 && response.status != 308) post = false;
  }

  // The reading loop's last turn: the read that finds the body at its end.
  if (options.processEvents) options.processEvents();
  if (responseHeaders != nullptr) *responseHeaders = std::move(response.headers);
  if (response.tooLarge) return {};
  return std::move(response.body);
}

}  // namespace kestrune
