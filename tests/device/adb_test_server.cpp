// SPDX-License-Identifier: MIT
#include "device/adb_test_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kestrune::test {
namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a peer that
// has gone into a failed send, instead of a SIGPIPE that would end the test process. Returns false
// on any error or on a zero-byte send.
bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Sizes out to n first and fills it in place. Returns false if the peer closes (recv gives 0) or
// errs before n bytes arrive, leaving out partly filled.
bool ReadExactly(int fd, std::size_t n, std::string* out) {
  out->assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, out->data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Gives four lowercase, zero-padded hex digits, the form in which the host protocol frames
// lengths: 12 gives "000c". The fifth byte of the buffer holds the terminating NUL.
std::string Hex4(std::size_t n) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04zx", n);
  return digits;
}

// A body prefixed with its length. Fail puts "FAIL" in front of it, the form in which a refused
// request is answered.
std::string Payload(const std::string& text) { return Hex4(text.size()) + text; }
std::string Fail(const std::string& message) { return "FAIL" + Payload(message); }

}  // namespace

// The brand is always the same. release defaults to "4.4.4" as declared in the header.
FakePhone PhoneWith(const std::string& device, const std::string& model, const std::string& incremental,
                    const std::string& release) {
  FakePhone phone;
  phone.props = {{"ro.product.device", device},
                 {"ro.product.model", model},
                 {"ro.build.version.incremental", incremental},
                 {"ro.build.version.release", release},
                 {"ro.product.brand", "Xiaomi"}};
  return phone;
}

// SO_REUSEADDR lets a test start a new server on a port an earlier one just closed, as the
// reconnect tests do. When port is 0 the kernel picks one, and getsockname reads it back into
// port_ before the acceptor thread starts.
AdbTestServer::AdbTestServer(int port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port the test chose may still be held: that is the test's fault, loudly.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t length = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  listen(listener_, 16);
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters. stopping_ is set and every live connection is shut down under the lock, so
// blocked reads in Serve return. The notify wakes trackers and trickling getprops, and shutting
// the listener wakes accept4. The acceptor is joined before the workers, so no thread is added to
// workers_ while they are being joined.
AdbTestServer::~AdbTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  for (std::thread& worker : workers_) worker.join();
}

// The lock is taken only after accept4 returns, so stopping_ is seen once the destructor shuts the
// listener. The fd enters open_ before its worker starts, so shutdown can reach it. The worker
// removes and closes it under the same lock, so the shutdown loops never see a closed descriptor.
void AdbTestServer::Accept() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      Serve(fd);
      std::lock_guard lock(mutex_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
      close(fd);
    });
  }
}

// The caller must hold mutex_. Writes one "serial<TAB>state\n" line per phone, in serial order,
// framed with its length.
std::string AdbTestServer::ListPayload() const {
  std::string list;
  for (const auto& [serial, phone] : phones_) list += serial + "\t" + phone.state + "\n";
  return Payload(list);
}

// Sends the list, then waits until generation_ moves past the value the list was built from. The
// lock is dropped during the send, so Connect and Disconnect are not held up. Because seen is read
// under the lock, a change made during the send ends the wait at once and the new list is sent.
// trackers_ counts the loops running, for OpenTrackers.
void AdbTestServer::Track(int fd) {
  std::unique_lock lock(mutex_);
  ++trackers_;
  for (;;) {
    const unsigned seen = generation_;
    const std::string list = ListPayload();
    lock.unlock();
    // A client that went away is seen at once, not at the second send.
    char byte;
    // A non-blocking peek returns 0 only on an orderly close; -1 with nothing to read counts as
    // still open.
    const bool closed = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    const bool sent = !closed && SendAll(fd, list);
    lock.lock();
    if (!sent) break;
    changed_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) break;
  }
  --trackers_;
}

// Returns true only for a phone listed as "device"; otherwise failure gets the matching message.
// *failure must be empty on entry, since its emptiness is the result.
bool AdbTestServer::Transport(const std::string& serial, std::string* failure) {
  std::lock_guard lock(mutex_);
  const auto it = phones_.find(serial);
  if (it == phones_.end())
    *failure = "device '" + serial + "' not found";
  else if (it->second.state == "unauthorized")
    *failure = "device unauthorized.";
  else if (it->second.state != "device")
    *failure = "device offline";
  return failure->empty();
}

// serial remembers the transport chosen on this connection, so a later shell request knows its
// phone. A shell request sent before any transport falls through to FAIL.
void AdbTestServer::Serve(int fd) {
  std::string serial;
  for (;;) {
    std::string digits, request;
    if (!ReadExactly(fd, 4, &digits)) return;
    // The length is hex: "000c" reads as 12.
    const std::size_t length = std::stoul(digits, nullptr, 16);
    if (!ReadExactly(fd, length, &request)) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (request == "host:version") {
      // A host query's connection ends with its answer; adb's client waits
      // for that end.
      SendAll(fd, "OKAY" + Payload("0029"));
      return;
    } else if (request.rfind("host-serial:", 0) == 0 && request.size() > 9 &&
               request.substr(request.size() - 9) == ":features") {
      // No features: a client then speaks the plain shell: service.
      SendAll(fd, "OKAY" + Payload(""));
      return;
    } else if (request == "host:devices") {
      // ListPayload needs mutex_, so the list is built, and sent, while holding it.
      std::lock_guard lock(mutex_);
      SendAll(fd, "OKAY" + ListPayload());
      return;
    } else if (request == "host:track-devices") {
      if (!SendAll(fd, "OKAY")) return;
      Track(fd);
      return;
    } else if (request.rfind("host:transport:", 0) == 0 || request.rfind("host:tport:serial:", 0) == 0) {
      // tport, which adb's own client asks for, also answers the transport's
      // 8-byte id.
      const bool tport = request.rfind("host:tport:", 0) == 0;
      // 18 and 15 are the lengths of "host:tport:serial:" and "host:transport:", so asked is the
      // serial alone.
      const std::string asked = request.substr(tport ? 18 : 15);
      std::string failure;
      if (!Transport(asked, &failure)) {
        SendAll(fd, Fail(failure));
        return;
      }
      serial = asked;
      // Twelve bytes: "OKAY" and the eight-byte id. The length is given explicitly because the id
      // holds NUL bytes, where a C string would stop.
      if (!SendAll(fd, tport ? std::string("OKAY\x01\0\0\0\0\0\0\0", 12) : "OKAY")) return;
    } else if (!serial.empty() && request.rfind("shell:getprop", 0) == 0) {
      std::string output;
      {
        std::unique_lock lock(mutex_);
        const auto it = phones_.find(serial);
        if (it == phones_.end()) return;
        // A trickling phone answers OKAY, then sends "[" each time wait_for times out after 20 ms,
        // until the server stops or the send fails. wait_for releases the lock between bytes, so
        // other connections go on.
        if (it->second.trickles) {
          if (!SendAll(fd, "OKAY")) return;
          while (!changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; }))
            if (!SendAll(fd, "[")) return;
          return;
        }
        // "shell:getprop " is 14 characters, so name is whatever follows it. A bare
        // "shell:getprop" lists every property as "[key]: [value]", and an unknown name gives
        // empty output.
        const std::string name = request.size() > 14 ? request.substr(14) : "";
        for (const auto& [key, value] : it->second.props)
          if (name.empty())
            output += "[" + key + "]: [" + value + "]\n";
          else if (key == name)
            output = value + "\n";
      }
      SendAll(fd, "OKAY" + output);
      return;  // a shell service ends with its output
    } else {
      SendAll(fd, Fail("unknown host service"));
      return;
    }
  }
}

// Bumps generation_ under the lock and notifies after releasing it, so each tracker pushes a new
// list. Replacing an existing phone counts as a change too.
void AdbTestServer::Connect(const std::string& serial, const FakePhone& phone) {
  {
    std::lock_guard lock(mutex_);
    phones_[serial] = phone;
    ++generation_;
  }
  changed_.notify_all();
}

// Erasing an absent serial still bumps generation_, so trackers resend an unchanged list.
void AdbTestServer::Disconnect(const std::string& serial) {
  {
    std::lock_guard lock(mutex_);
    phones_.erase(serial);
    ++generation_;
  }
  changed_.notify_all();
}

// Uses shutdown rather than close, because each worker still closes its own fd. The listener is
// untouched, so new connections are accepted.
void AdbTestServer::DropConnections() {
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    ++generation_;  // wakes the trackers, whose next send then fails
  }
  changed_.notify_all();
}

// Returns a copy taken under the lock, so the test can read it while workers append.
std::vector<std::string> AdbTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int AdbTestServer::OpenTrackers() const {
  std::lock_guard lock(mutex_);
  return trackers_;
}

}  // namespace kestrune::test
