// SPDX-License-Identifier: MIT
#include "device/adb_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "text/codepage.h"

namespace kestrune::adb {
namespace {

// Opens the socket non-blocking so that connect can be bounded by poll. It returns the descriptor
// switched back to blocking, or -1 on any failure, after closing the socket it made.
int ConnectWithin(const addrinfo& ai, int timeoutMs) {
  const int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return -1;
  // A non-blocking connect normally reports EINPROGRESS; any other error is final for this
  // address.
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // poll returning 0 is the timeout. Being writable does not by itself mean the connect
    // succeeded, so SO_ERROR tells whether it did.
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  // Later sends and reads block; Receive does its own poll against the deadline.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<Connection> Connection::Open(const ServerAddress& server, int timeoutMs, int readTimeoutMs) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // AI_NUMERICSERV: the port goes in as decimal digits, so no service name is looked up. The
  // family is left open, so IPv4 and IPv6 results may both come back.
  if (getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0) return std::nullopt;
  int fd = -1;
  // Tries each resolved address in order, each with its own full timeoutMs, and stops at the first
  // that connects.
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) fd = ConnectWithin(*ai, timeoutMs);
  freeaddrinfo(found);
  if (fd < 0) return std::nullopt;
  std::optional<Clock::time_point> deadline;
  if (readTimeoutMs > 0) {
    // Milliseconds split into seconds and microseconds: 2500 gives {2, 500000}.
    timeval limit{readTimeoutMs / 1000, (readTimeoutMs % 1000) * 1000L};
    // Bounds each blocked send by the same limit; the result of setsockopt is not checked.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // For the whole answer, not each read: a byte now and then would
    // otherwise keep it going for days.
    deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs);
  }
  return Connection(fd, deadline);
}

// The moved-from object gets -1 so that its destructor closes nothing and the descriptor keeps a
// single owner.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), deadline_(other.deadline_) { other.fd_ = -1; }

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

void Connection::ShutDown(int descriptor) {
  // shutdown, not close: the descriptor stays with the Connection that closes it in its
  // destructor, while a blocked recv on it returns.
  if (descriptor >= 0) shutdown(descriptor, SHUT_RDWR);
}

ssize_t Connection::Receive(char* buffer, std::size_t size) {
  if (deadline_) {
    // ceil rounds up, so a deadline 0.3 ms away still polls for 1 ms instead of timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // Once nothing is left, no poll is made and the call fails with ETIMEDOUT; a poll error keeps
    // poll's own errno.
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
  }
  return recv(fd_, buffer, size, 0);
}

bool Connection::ReadExactly(std::size_t n, std::string* out) {
  out->clear();
  char buffer[4096];
  // recv may return fewer bytes than asked. Asking for no more than the remainder leaves bytes
  // after the n-th in the socket for the next read.
  while (out->size() < n) {
    const std::size_t want = std::min(sizeof buffer, n - out->size());
    const ssize_t got = Receive(buffer, want);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the peer closed before n bytes came; out then holds the partial bytes, but the
    // result is false.
    if (got <= 0) return false;
    out->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

bool Connection::Request(std::string_view request, std::string* failure) {
  const std::string framed = Frame(request);
  std::size_t sent = 0;
  while (sent < framed.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure shows up as -1 instead.
    const ssize_t n = send(fd_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string status;
  // The status is exactly four bytes. Any word other than OKAY or FAIL gives false, with failure
  // untouched.
  if (!ReadExactly(4, &status)) return false;
  if (status == "OKAY") return true;
  if (status == "FAIL" && failure != nullptr)
    if (std::optional<std::string> message = ReadPayload()) *failure = std::move(*message);
  return false;
}

std::optional<std::string> Connection::ReadPayload() {
  std::string digits;
  // Example: the prefix "001a" gives a payload of 26 bytes.
  if (!ReadExactly(4, &digits)) return std::nullopt;
  const std::optional<std::size_t> length = ParseLength(digits);
  std::string payload;
  if (!length || !ReadExactly(*length, &payload)) return std::nullopt;
  return payload;
}

std::optional<std::string> Connection::ReadToEnd(std::size_t limit) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t got = Receive(buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return all;
    all.append(buffer, static_cast<std::size_t>(got));
    // The check comes after the append, so up to one buffer beyond limit is read before giving up
    // and dropping everything.
    if (all.size() > limit) return std::nullopt;
  }
}

bool ReadPhoneProperties(const ServerAddress& server, Phone& phone, int timeoutMs) {
  // timeoutMs bounds connecting to each address and, separately, all reading from the moment the
  // connection is made.
  std::optional<Connection> connection = Connection::Open(server, timeoutMs, timeoutMs);
  // host:transport turns this connection to the phone with that serial, so shell:getprop, sent
  // only after an OKAY, runs on the phone.
  if (!connection || !connection->Request("host:transport:" + phone.serial) || !connection->Request("shell:getprop"))
    return false;
  // A phone lists a few thousand properties; far more is not getprop.
  const std::optional<std::string> output = connection->ReadToEnd(4 << 20);
  if (!output) return false;
  const std::map<std::string, std::string> props = ParseGetprop(*output);
  const auto read = [&](const char* name) {
    const auto it = props.find(name);
    // A missing property becomes an empty Text, replacing what the field held.
    return it == props.end() ? Text() : Utf8ToAnsi(it->second);
  };
  // The fields are assigned only after the whole output has been read and parsed, so every earlier
  // failure leaves phone as it was.
  phone.device = read("ro.product.device");
  phone.model = read("ro.product.model");
  phone.romVersion = read("ro.build.version.incremental");
  phone.androidVersion = read("ro.build.version.release");
  return true;
}

}  // namespace kestrune::adb
