#pragma once
// Throwaway TLS material for loopback tests: a certificate authority and the
// certificates issued for the test servers, made once per process with the
// openssl command in a fresh temporary directory. No key is ever committed.

#include <gtest/gtest.h>

#include <string>

namespace support {

struct Certs {
  std::string Dir;
  std::string CAFile;  // the authority the tests trust
  // For 127.0.0.1, ::1 and localhost, issued by the authority.
  std::string ServerCert, ServerKey;
  // Issued by the authority for another host name only.
  std::string WrongNameCert, WrongNameKey;
  // For 127.0.0.1, but signed by itself: trusted by nobody.
  std::string SelfSignedCert, SelfSignedKey;
};

// The certificates of this process; valid after NetworkEnvironment::SetUp.
const Certs& TestCerts();

// For test programs that speak HTTPS: initialises libcurl once, makes the
// certificates and trusts the authority through SSL_CERT_FILE, before any
// test starts a thread. Register it with testing::AddGlobalTestEnvironment.
class NetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace support
