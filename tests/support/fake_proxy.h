#pragma once
// A fake HTTP proxy on loopback, for tests of the route an exchange takes.
// It records each request line and either refuses every CONNECT with a
// status of the test's choosing or opens every tunnel to one loopback port,
// whatever host the client named, so a loopback server can stand in for
// any name.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class FakeProxy {
 public:
  // Answers every request with this status.
  static FakeProxy Refusing(int status) { return FakeProxy(status, 0); }
  // Opens every CONNECT tunnel to 127.0.0.1:port.
  static FakeProxy TunnellingTo(int port) { return FakeProxy(0, port); }

  FakeProxy(FakeProxy&& other) = delete;
  FakeProxy& operator=(FakeProxy&&) = delete;
  ~FakeProxy();

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  // Request lines so far, such as "CONNECT api.example.com:443 HTTP/1.1".
  std::vector<std::string> Requests();

 private:
  FakeProxy(int refuseWith, int tunnelPort);
  void acceptLoop();
  void serve(int client);

  const int refuseWith_;
  const int tunnelPort_;
  int listen_ = -1;
  int port_ = -1;
  int stop_ = -1;  // an eventfd: readable once the proxy stops
  std::thread acceptor_;
  std::mutex mu_;  // guards requests_ and handlers_
  std::vector<std::string> requests_;
  std::vector<std::thread> handlers_;
};

}  // namespace support
