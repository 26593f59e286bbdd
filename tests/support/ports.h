#pragma once
// Loopback ports for tests of what a client does when nobody answers.

namespace support {

// A loopback port whose connections wait in the backlog, never accepted nor
// answered.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int Port() const { return port_; }
  // Whether anyone has connected.
  bool Connected() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on: bound, then let go.
int ClosedPort();

}  // namespace support
