#pragma once
// Runs h2_server.py, a one-shot HTTP/2-over-TLS server on 127.0.0.1, as a
// child process that offers HTTP/2 and HTTP/1.1. It answers one POST with a
// fixed event stream, over either, and reports on its standard output what it
// negotiated and served. The stream holds
// message_start, a text block whose one delta is "over h2", and message_stop.

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace support {

// A python3 interpreter that can import h2, or empty when none can.
std::string PythonWithH2();

class H2Server {
 public:
  H2Server() = default;
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;
  // Ends the child if it still runs.
  ~H2Server();

  // Starts the script with the loopback certificate; false with the reason.
  bool Start(const std::string& python, std::string& why);

  int Port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The next report ("alpn h2", "request POST /v1/messages"), or empty once
  // the server has ended.
  std::string NextLine();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = -1;
};

}  // namespace support
