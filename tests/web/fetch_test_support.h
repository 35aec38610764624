// SPDX-License-Identifier: MIT
#pragma once

// What the page fetcher's tests share: a raw loopback server that records
// each request as it arrived on the wire and answers with scripted bytes,
// a port nobody listens on, and helpers to build answers and read requests.
// Each fetcher test executable includes it once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace kestrune {
namespace fetch_test_support {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kDefaultAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; QZ7WX; .NET CLR 2.0.50727; .NET CLR 3.0.04506.648; "
    ".NET CLR 3.5.21022)";
const std::string kDefaultTail =
    "\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded";

// A request as it arrived on the wire.
struct RawRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::string> headerLines;  // in order, without line ends
  std::string body;

  int CountHeaders(std::string_view prefix) const {
    int n = 0;
    for (const auto& line : headerLines) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

struct Reply {
  std::string raw;     // sent exactly as it stands
  bool close = false;  // close the connection after it (a body that ends with the connection)
  bool hang = false;   // never answer
};

// A loopback server that speaks raw HTTP/1.1: it records each request exactly
// as it arrived and sends back what the script returns, byte for byte, so the
// tests can see header order and answer with blocks no library would write.
class RawServer {
 public:
  using Script = std::function<Reply(const RawRequest&, int index)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "loopback listener";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    for (int fd : connections_) close(fd);
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<RawRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string pending;
    char chunk[16384];
    const auto receive = [&] {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!receive()) return;
      }
      RawRequest request;
      std::string_view head(pending.data(), headEnd);
      const std::size_t firstEnd = head.find("\r\n");
      const std::string_view requestLine = head.substr(0, firstEnd);
      const std::size_t space1 = requestLine.find(' ');
      const std::size_t space2 = requestLine.rfind(' ');
      request.method = requestLine.substr(0, space1);
      request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
      request.version = requestLine.substr(space2 + 1);
      std::size_t contentLength = 0;
      if (firstEnd != std::string_view::npos) {
        std::string_view rest = head.substr(firstEnd + 2);
        while (!rest.empty()) {
          const std::size_t end = rest.find("\r\n");
          std::string line(rest.substr(0, end));
          if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) contentLength = std::stoul(line.substr(15));
          request.headerLines.push_back(std::move(line));
          rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        }
      }
      pending.erase(0, headEnd + 4);
      while (pending.size() < contentLength) {
        if (!receive()) return;
      }
      request.body = pending.substr(0, contentLength);
      pending.erase(0, contentLength);

      int index;
      {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(request);
      }
      const Reply reply = script_(request, index);
      if (reply.hang) {
        while (receive()) {
        }
        return;
      }
      std::string_view out = reply.raw;
      while (!out.empty()) {
        const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      if (reply.close) {
        shutdown(fd, SHUT_WR);
        return;
      }
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<RawRequest> requests_;
};

// A loopback port that refuses connections: bound, so no one else takes it,
// but not listening.
class DeadPort {
 public:
  DeadPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) std::abort();
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~DeadPort() { close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// "HTTP/1.1 <status>", the header lines, a Content-Length line, the body.
inline std::string HeadOf(const std::string& status, const std::vector<std::string>& headers, std::size_t bodySize) {
  std::string head = "HTTP/1.1 " + status + "\r\n";
  for (const auto& line : headers) head += line + "\r\n";
  return head + "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

inline Reply Answer(const std::string& status, const std::vector<std::string>& headers, const std::string& body) {
  return {HeadOf(status, headers, body.size()) + body};
}

Reply Ok(const std::string& body) { return Answer("200 OK", {}, body); }

// The request's header lines after the Host line, which names the loopback
// port and is checked once where it matters.
inline std::vector<std::string> LinesAfterHost(const RawRequest& request) {
  if (request.headerLines.empty() || !request.headerLines.front().starts_with("Host: ")) {
    ADD_FAILURE() << "the request does not start with a Host line";
    return request.headerLines;
  }
  return {request.headerLines.begin() + 1, request.headerLines.end()};
}

inline std::vector<std::string> Targets(const std::vector<RawRequest>& requests) {
  std::vector<std::string> targets;
  for (const auto& request : requests) targets.push_back(request.target);
  return targets;
}

// --- The request --------------------------------------------------------------

}  // namespace fetch_test_support
}  // namespace kestrune
