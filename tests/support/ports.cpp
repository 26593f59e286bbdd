/*
 * Hands out loopback ports where nobody answers. A SilentPort listens but never accepts, so the
 * kernel completes connections and holds them in the backlog; ClosedPort returns the number of one
 * that is closed on return.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

SilentPort::SilentPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  port_ = ntohs(addr.sin_port);
}

SilentPort::~SilentPort() { ::close(fd_); }

bool SilentPort::Connected() const {
  pollfd p{fd_, POLLIN, 0};
  // The zero timeout only looks. A pending connection makes a listening socket readable, and as
  // none is accepted here, it stays queued.
  return ::poll(&p, 1, 0) == 1;
}

int ClosedPort() {
  SilentPort p;
  return p.Port();
}

}  // namespace support
