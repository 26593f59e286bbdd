/*
 * Listens on a free loopback port, reads one request head per connection, records its first line,
 * and then answers with a status or joins the client to a fixed loopback port. An acceptor thread
 * gives each connection a handler thread, and the handlers share the request list under the mutex.
 * Each poll also watches one eventfd, which the destructor writes and nobody reads, so a single
 * write wakes all the threads for good. The descriptors are closed only after those threads have
 * been joined.
 */
#include "tests/support/fake_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {
namespace {

// A request head larger than this is not one a client under test sends.
constexpr size_t kMaxHead = 16 * 1024;

// Waits until fd is readable or the proxy stops; false when it stopped.
bool readable(int fd, int stop) {
  // Stop wins when both are ready. A hangup or error on fd also returns true, so the caller's next
  // recv or accept is what reports it.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

// Goes on after partial sends. MSG_NOSIGNAL turns a vanished peer into a false return, where
// SIGPIPE would end the test process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The caller owns the returned descriptor; -1 means that nothing answered on the port.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or the proxy stops.
void pump(int a, int b, int stop) {
  char buf[16384];
  // The two ends sit in slots 0 and 1, so what is read from slot i is written to slot 1 - i.
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[2].revents & POLLIN) != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hangups and errors go to recv as well, whose 0 or -1 ends the tunnel; skipping them would
      // make poll return at once forever.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      if (!writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(got)))) return;
    }
  }
}

}  // namespace

FakeProxy::FakeProxy(int refuseWith, int tunnelPort) : refuseWith_(refuseWith), tunnelPort_(tunnelPort) {
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = stop_ >= 0 && listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_, 16) == 0 && ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // ASSERT macros cannot be used in a constructor, so the failure is recorded and port_ stays -1.
  // No thread starts, and the destructor copes with whatever was opened.
  if (!ok) {
    ADD_FAILURE() << "fake proxy: cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeProxy::~FakeProxy() {
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  // The acceptor goes first: once it has ended, no handler can be added behind the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    // The threads are moved out and joined without the lock, because a handler may still need mu_
    // to record its request and would otherwise never finish.
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
  if (listen_ >= 0) ::close(listen_);
  if (stop_ >= 0) ::close(stop_);
}

std::string FakeProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeProxy::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeProxy::acceptLoop() {
  while (readable(listen_, stop_)) {
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // The handler thread owns the client socket and closes it on every way out of serve.
    handlers_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void FakeProxy::serve(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The limit is tested before each read, so a head can grow to 16384 + 4096 = 20480 bytes at
    // most before it is dropped without an answer.
    if (head.size() > kMaxHead || !readable(client, stop_)) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer goes out, so a client that has its answer will find its line in
    // Requests().
    requests_.push_back(head.substr(0, head.find("\r\n")));
  }
  auto answer = [&](int status) {
    writeAll(client, "HTTP/1.1 " + std::to_string(status) + " Fake Proxy\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
  };
  // A refusing proxy gives its status to every request, CONNECT or not. A tunnelling one has
  // refuseWith_ 0 and answers 405 to anything but CONNECT.
  if (refuseWith_ != 0 || !head.starts_with("CONNECT ")) {
    answer(refuseWith_ != 0 ? refuseWith_ : 405);
    return;
  }
  int upstream = connectLoopback(tunnelPort_);
  if (upstream < 0) {
    answer(502);
    return;
  }
  // Bytes the client sent after the head already belong to the tunnel.
  std::string early = head.substr(head.find("\r\n\r\n") + 4);
  // The client must see the 200 before any tunnel bytes. When early is empty, its write succeeds
  // without sending.
  if (writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && writeAll(upstream, early)) {
    pump(client, upstream, stop_);
  }
  ::close(upstream);
}

}  // namespace support
