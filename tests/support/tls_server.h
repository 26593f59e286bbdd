#pragma once
// An HTTPS server in the test process, on 127.0.0.1 and a port of its own,
// serving with a test certificate. Register the handlers on Raw() before
// Start(); handlers that wait on a test's signal must be released before the
// server stops.

#include <httplib.h>

#include <string>
#include <thread>

namespace support {

class TLSServer {
 public:
  // Serves with the certificate for the loopback names.
  TLSServer();
  TLSServer(const std::string& certFile, const std::string& keyFile);
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  ~TLSServer();

  httplib::SSLServer& Raw() { return svr_; }

  // Binds a free port and serves on a thread of its own. Connections made
  // once this returns are accepted, thousands at once if need be.
  void Start();
  void Stop();

  int Port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string URL() const;

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  int port_ = -1;
  socket_t listening_ = -1;  // the socket httplib listens on, once bound
};

}  // namespace support
