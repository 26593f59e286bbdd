#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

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
  port_ = svr_.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "binding a loopback port failed";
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
