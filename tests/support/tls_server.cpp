#include "tests/support/tls_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/certs.h"

namespace support {

TLSServer::TLSServer() : TLSServer(TestCerts().ServerCert, TestCerts().ServerKey) {}

TLSServer::TLSServer(const std::string& certFile, const std::string& keyFile)
    : svr_(certFile.c_str(), keyFile.c_str()) {
  // The client closes its idle connections before the server stops, so a
  // short keep-alive wait only matters when a test fails.
  svr_.set_keep_alive_timeout(2);
}

TLSServer::~TLSServer() { Stop(); }

void TLSServer::Start() {
  ASSERT_TRUE(svr_.is_valid()) << "the TLS server could not load its certificate";
  // httplib listens with the backlog it was built with, 5 in Debian's
  // build: hundreds of turns connecting at once overflow that accept queue
  // whenever the accept loop falls behind (under a sanitizer, nearly every
  // time), and the kernel then drops connections the clients believe made.
  // The listening socket is caught as it is set up and given a deep queue.
  svr_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_ = sock;
  });
  port_ = svr_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "binding a loopback port failed";
  ASSERT_GE(listening_, 0) << "the listening socket was never seen";
  // On a socket that already listens, listen only sets the backlog; the
  // kernel caps it at net.core.somaxconn.
  ASSERT_EQ(::listen(listening_, SOMAXCONN), 0) << "deepening the listen backlog failed";
  // The socket already listens, so connections queue until the loop runs.
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
}

void TLSServer::Stop() {
  if (!thread_.joinable()) return;
  svr_.stop();
  thread_.join();
}

std::string TLSServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace support
