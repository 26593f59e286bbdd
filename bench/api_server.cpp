#include "bench/api_server.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/turn.h"

namespace bench {
namespace {

// Bytes handed to the TLS layer per write: large enough that the server is
// never what limits a stream, small enough to keep every stream moving.
constexpr size_t kSliceBytes = 16 * 1024;
// Every stream of a run connects at once; the library listens with a backlog
// of 5, under which a burst of connections waits for SYN retransmissions.
constexpr int kListenBacklog = 4096;

bool run(const std::string& command, const std::string& log) {
  std::string line = command + " >>" + log + " 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Raises the backlog of the server's listening socket, which the library
// does not expose: it is the one listening socket bound to our port.
void widenBacklog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port) {
      (void)listen(fd, kListenBacklog);
      return;
    }
  }
}

}  // namespace

bool MakeCerts(Certs& out, std::string* why) {
  std::string templ = (std::filesystem::temp_directory_path() / "orvane-bench-certs-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    if (why != nullptr) *why = "mkdtemp failed";
    return false;
  }
  Certs c;
  c.Dir = templ;
  c.CAFile = c.Dir + "/ca.pem";
  c.CertFile = c.Dir + "/server.pem";
  c.KeyFile = c.Dir + "/server.key";
  const std::string log = c.Dir + "/openssl.log";
  std::ofstream(c.Dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  // P-256: quick to make, and the handshake cost is what a real endpoint's is.
  const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  bool ok = run("openssl req -x509 " + newKey + " -days 2 -keyout " + c.Dir + "/ca.key -out " + c.CAFile +
                    " -subj '/CN=orvane bench authority'"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                log) &&
            run("openssl req " + newKey + " -keyout " + c.KeyFile + " -out " + c.Dir +
                    "/server.csr -subj '/CN=127.0.0.1'",
                log) &&
            run("openssl x509 -req -days 2 -in " + c.Dir + "/server.csr -CA " + c.CAFile + " -CAkey " + c.Dir +
                    "/ca.key -CAcreateserial -out " + c.CertFile + " -extfile " + c.Dir + "/server.ext",
                log);
  if (!ok) {
    if (why != nullptr) *why = "openssl failed:\n" + readFile(log);
    RemoveCerts(c);
    return false;
  }
  out = c;
  return true;
}

void RemoveCerts(const Certs& c) {
  if (c.Dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(c.Dir, ec);
}

APIServer::APIServer(const Certs& certs, size_t workers, size_t events)
    : svr_(certs.CertFile.c_str(), certs.KeyFile.c_str()), events_(events) {
  svr_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr_.set_keep_alive_timeout(2);
  // Small writes (the status line, a last slice) must not wait for an ACK.
  svr_.set_tcp_nodelay(true);
  svr_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != std::string("Bearer ") + kAPIKey) {
      res.status = 401;
      res.set_content(R"({"type":"error","error":{"type":"authentication_error","message":"bad key"}})",
                      "application/json");
      return;
    }
    std::optional<uint64_t> seed = FindSeed(req.body);
    if (!seed) {
      res.status = 400;
      res.set_content(R"({"type":"error","error":{"type":"invalid_request_error","message":"no seed"}})",
                      "application/json");
      return;
    }
    auto body = std::make_shared<const std::string>(RenderTurn(*seed, events_));
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream", [body](size_t offset, httplib::DataSink& sink) {
      size_t n = std::min(kSliceBytes, body->size() - offset);
      if (n > 0 && !sink.write(body->data() + offset, n)) return false;
      if (offset + n == body->size()) sink.done();
      return true;
    });
  });
}

APIServer::~APIServer() { Stop(); }

bool APIServer::Start() {
  if (!svr_.is_valid()) return false;
  port_ = svr_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  widenBacklog(port_);
  thread_ = std::thread([this] { svr_.listen_after_bind(); });
  return true;
}

void APIServer::Stop() {
  if (!thread_.joinable()) return;
  svr_.stop();
  thread_.join();
}

std::string APIServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace bench
