#pragma once
// A loopback stand-in for the Messages API that serves the benchmark turn
// over HTTPS as fast as the client reads it, with a throwaway authority and
// server certificate made by the openssl command in a temporary directory.

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace bench {

struct Certs {
  std::string Dir;  // removed with everything in it by RemoveCerts
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};

// Makes an authority and a certificate for 127.0.0.1 issued by it. Returns
// false and leaves a message in *why when openssl fails.
bool MakeCerts(Certs& out, std::string* why);
void RemoveCerts(const Certs& c);

// The key every request must present as its bearer token.
inline constexpr const char* kAPIKey = "bench-key";

class APIServer {
 public:
  // workers bounds the streams served at once: each open stream holds one.
  APIServer(const Certs& certs, size_t workers, size_t events);
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;
  ~APIServer();

  // Binds a free loopback port and serves on a thread of its own; false if
  // the certificate did not load or no port could be bound.
  bool Start();
  void Stop();

  // "https://127.0.0.1:PORT"
  std::string URL() const;

 private:
  httplib::SSLServer svr_;
  size_t events_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace bench
