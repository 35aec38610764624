// SPDX-License-Identifier: MIT
#include "startup/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "app/build_config.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAnswer = '+';
// Between two tries while the other instance is starting or ending.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

bool AddressOf(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int Listen(const std::string& path) {
  sockaddr_un address;
  if (!AddressOf(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Whatever is there was left by an instance that no longer holds the lock.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Asked { Raised, NotListening, Gone };

// Connects and waits for the answer that follows the raise. NotListening:
// nothing accepts yet (or any more); Gone: the connection closed unanswered,
// the instance is ending.
Asked AskToRaise(const std::string& path, Clock::time_point deadline) {
  sockaddr_un address;
  if (!AddressOf(path, address)) return Asked::NotListening;
  // Non-blocking: an instance that accepts nobody (hung) keeps every start
  // that gave up on it queued, and once its queue is full a blocking connect
  // would wait for room for ever. A full queue fails at once (EAGAIN) and
  // counts as not listening, so the deadline still holds.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Asked::NotListening;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Asked::NotListening;
  }
  Asked result = Asked::Gone;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char answer = 0;
    const ssize_t got = ::read(fd, &answer, 1);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 1 && answer == kAnswer) result = Asked::Raised;
    break;
  }
  ::close(fd);
  return result;
}

}  // namespace

SingleInstance SingleInstance::Claim(const std::string& runtimeFolder, int waitMs) {
  if (runtimeFolder.empty()) return SingleInstance(Outcome::Unguarded);
  const std::string base = runtimeFolder + "/" + build::kAppId;
  const std::string lockPath = base + ".lock";
  const std::string socketPath = base + ".socket";
  sockaddr_un unused;
  if (!AddressOf(socketPath, unused)) return SingleInstance(Outcome::Unguarded);

  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return SingleInstance(Outcome::Unguarded);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      SingleInstance first(Outcome::First);
      first.lockFd_ = lockFd;
      first.listenFd_ = Listen(socketPath);
      return first;
    }
    ::close(lockFd);
    if (AskToRaise(socketPath, deadline) == Asked::Raised) return SingleInstance(Outcome::Raised);
    if (Clock::now() >= deadline) return SingleInstance(Outcome::NoAnswer);
    std::this_thread::sleep_for(kRetryPause);
  }
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : outcome_(other.outcome_),
      lockFd_(std::exchange(other.lockFd_, -1)),
      listenFd_(std::exchange(other.listenFd_, -1)) {}

SingleInstance::~SingleInstance() {
  // The socket file stays: the next first start replaces it, and removing it
  // here could remove the one a newer instance just made.
  if (listenFd_ >= 0) ::close(listenFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::AnswerWaitingStarts(const std::function<void()>& bringToFront) {
  if (listenFd_ < 0) return;
  std::vector<int> waiting;
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      waiting.push_back(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    break;
  }
  if (waiting.empty()) return;
  if (bringToFront) bringToFront();
  for (int fd : waiting) {
    // One byte into a fresh socket's empty buffer: never blocks.
    (void)::send(fd, &kAnswer, 1, MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace kestrune
