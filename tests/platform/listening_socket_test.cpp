// SPDX-License-Identifier: MIT
#include "platform/listening_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loopback_server.h"

namespace kestrune {
namespace {

// A listening socket of this process on a free port of `address`.
class Listener {
 public:
  explicit Listener(in_addr_t address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PortListenedOnlyByTest, TellsTheProcessThatListensFromAnyOther) {
  for (in_addr_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    SCOPED_TRACE(address == INADDR_ANY ? "0.0.0.0" : "127.0.0.1");
    Listener listener(address);
    ASSERT_GT(listener.port(), 0);
    EXPECT_TRUE(PortListenedOnlyBy(::getpid(), listener.port()));

    // Another process of the same user, which has the socket not open: asked
    // only once it has closed it, or the answer depends on who runs first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
      if (ready[1] > 3) ::close_range(3, static_cast<unsigned>(ready[1]) - 1, 0);
      ::close_range(static_cast<unsigned>(ready[1]) + 1, ~0u, 0);
      const char closed = 1;
      if (::write(ready[1], &closed, 1) != 1) ::_exit(1);
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char closed = 0;
    ASSERT_EQ(::read(ready[0], &closed, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(PortListenedOnlyBy(other, listener.port()));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  EXPECT_FALSE(PortListenedOnlyBy(::getpid(), test::DeadPort())) << "nothing listens";
  EXPECT_FALSE(PortListenedOnlyBy(-1, 80));
}

}  // namespace
}  // namespace kestrune
