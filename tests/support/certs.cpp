/*
 * Makes a throwaway certificate authority and three server certificates by running openssl through
 * the shell, and hands them out through one process-wide value. SetUp collects the paths in a
 * local copy and assigns it to the shared one only after every openssl step has succeeded, so
 * TestCerts gives empty paths until then. TearDown goes by the shared directory name to decide
 * whether there is anything to delete.
 */
#include "tests/support/certs.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace support {
namespace {

// Written once, before tests start threads, which is why readers take a reference without a lock.
Certs certs;

// Runs one shell command with its output in the log; false on failure.
bool run(const std::string& command, const std::string& log) {
  // Appends, so the log keeps the output of every step for the failure message. The order of the
  // redirections matters: stderr follows stdout into the file.
  std::string line = command + " >>" + log + " 2>&1";
  return std::system(line.c_str()) == 0;
}

// Gives an empty string when the file cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

const Certs& TestCerts() { return certs; }

void NetworkEnvironment::SetUp() {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);

  std::string templ = (std::filesystem::temp_directory_path() / "orvane-certs-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and templ names the new
  // directory afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr) << "mkdtemp failed";
  Certs c;
  c.Dir = templ;
  auto at = [&](const std::string& name) { return c.Dir + "/" + name; };
  c.CAFile = at("ca.pem");
  c.ServerCert = at("server.pem");
  c.ServerKey = at("server.key");
  c.WrongNameCert = at("wrong.pem");
  c.WrongNameKey = at("wrong.key");
  c.SelfSignedCert = at("self.pem");
  c.SelfSignedKey = at("self.key");
  const std::string log = at("openssl.log");

  // P-256 keys: quick to make, so every test process can afford its own.
  const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Serves twice: as a line of server.ext and as the -addext argument of the self-signed
  // certificate.
  const std::string loopbackNames = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
  writeFile(at("server.ext"), loopbackNames +
                                  "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                  "extendedKeyUsage=serverAuth\n");
  writeFile(at("wrong.ext"),
            "subjectAltName=DNS:wrong.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");

  // Makes a key and a signing request, then has the authority sign it with the extensions from
  // name.ext. That file, ca.pem and ca.key must exist before the call.
  auto issue = [&](const std::string& name, const std::string& cn) {
    return run("openssl req " + newKey + " -keyout " + at(name + ".key") + " -out " +
                   at(name + ".csr") + " -subj '/CN=" + cn + "'",
               log) &&
           run("openssl x509 -req -days 2 -in " + at(name + ".csr") + " -CA " + c.CAFile + " -CAkey " +
                   at("ca.key") + " -CAcreateserial -out " + at(name + ".pem") + " -extfile " +
                   at(name + ".ext"),
               log);
  };
  // The authority comes first because both issue calls sign with it. The && chain stops at the
  // first failure, which leaves the failing command's output last in the log.
  bool ok = run("openssl req -x509 " + newKey + " -days 2 -keyout " + at("ca.key") + " -out " + c.CAFile +
                    " -subj '/CN=orvane test authority'" +
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                log) &&
            issue("server", "127.0.0.1") && issue("wrong", "wrong.example") &&
            run("openssl req -x509 " + newKey + " -days 2 -keyout " + c.SelfSignedKey + " -out " +
                    c.SelfSignedCert + " -subj '/CN=127.0.0.1' -addext " + loopbackNames,
                log);
  ASSERT_TRUE(ok) << "making the test certificates failed:\n" << readFile(log);
  // From here on a non-empty Dir means that the whole set is complete.
  certs = c;
  // Read when each exchange starts; set before any test thread runs.
  ASSERT_EQ(setenv("SSL_CERT_FILE", certs.CAFile.c_str(), 1), 0);
}

void NetworkEnvironment::TearDown() {
  if (!certs.Dir.empty()) {
    // With an error code, a file that cannot be deleted does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(certs.Dir, ec);
  }
}

}  // namespace support
