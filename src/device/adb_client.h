// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "device/adb_protocol.h"
#include "device/phone.h"

// A connection to the adb server, speaking its host protocol. Blocking calls
// for a worker thread: never the window thread.

namespace kestrune::adb {

class Connection {
 public:
  // Connects within `timeoutMs`; nullopt when nothing listens or the address
  // does not resolve. Reads then end at most `readTimeoutMs` after the
  // connection is made, however slowly the bytes come (0: never, until the
  // connection closes or ShutDown is called from another thread).
  static std::optional<Connection> Open(const ServerAddress& server, int timeoutMs, int readTimeoutMs);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Sends the request framed and reads the answer: true on OKAY; on FAIL, or a
  // connection lost, false with the server's message (if any) in `failure`.
  bool Request(std::string_view request, std::string* failure = nullptr);
  // One length-prefixed payload; nullopt when the connection ends first.
  std::optional<std::string> ReadPayload();
  // Everything until the server closes, at most `limit` bytes; nullopt when a
  // read failed or timed out before the end.
  std::optional<std::string> ReadToEnd(std::size_t limit);

  // The descriptor, for ShutDown from another thread.
  int Descriptor() const { return fd_; }
  // Wakes a read blocked on this descriptor from another thread.
  static void ShutDown(int descriptor);

 private:
  using Clock = std::chrono::steady_clock;
  Connection(int fd, std::optional<Clock::time_point> deadline) : fd_(fd), deadline_(deadline) {}
  // recv, or -1 (ETIMEDOUT) once the deadline has passed.
  ssize_t Receive(char* buffer, std::size_t size);
  bool ReadExactly(std::size_t n, std::string* out);
  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
};

// The four properties of a Ready phone, on one connection to `server`
// (host:transport then shell:getprop), the whole of it bounded by
// `timeoutMs`: a server that trickles its answer holds the watcher no
// longer. Values are UTF-8 on the phone and come back as code-page-936 texts.
// False when the phone could not be asked; `phone` keeps what it had.
bool ReadPhoneProperties(const ServerAddress& server, Phone& phone, int timeoutMs);

}  // namespace kestrune::adb
