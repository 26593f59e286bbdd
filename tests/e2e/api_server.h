#pragma once
// A loopback HTTPS stand-in for the Messages API that plays one scripted
// answer per request: an error status, an event stream (ended cleanly, cut,
// held open), or events generated as fast as the client reads them.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/tls_server.h"

namespace e2e {

// Server-sent events for the given data lines, each named by its "type".
std::string SSE(const std::vector<std::string>& datas);

struct Script {
  int status = 200;
  std::string body;           // the event stream, or the error body
  bool cutAfterBody = false;  // drop the connection instead of ending cleanly
  bool holdOpen = false;      // then send pings until released or the client leaves
  bool noHeaders = false;     // never answer at all until released
  // When set, called after body until it returns false (done) and writes
  // whatever it appends; lets a turn stream tens of megabytes lazily (an
  // event stream, or the body of a failed status).
  std::function<bool(std::string& out)> more;
  bool cutAfterMore = false;  // when more ends, drop the connection instead

  static Script Events(std::string body) {
    Script s;
    s.body = std::move(body);
    return s;
  }
  static Script Failed(int status, std::string body) {
    Script s = Events(std::move(body));
    s.status = status;
    return s;
  }
  static Script Cut(std::string body) {
    Script s = Events(std::move(body));
    s.cutAfterBody = true;
    return s;
  }
  static Script Held(std::string body) {
    Script s = Events(std::move(body));
    s.holdOpen = true;
    return s;
  }
};

class APIServer {
 public:
  // workers: concurrent streams the server can serve at once.
  explicit APIServer(int workers = 64);
  ~APIServer();

  std::string URL() const { return server_.URL(); }

  // Chooses the answer to a request from its body; the default plays
  // nothing useful, so each test sets it before the first request.
  void SetScript(std::function<Script(const std::string& body)> fn);
  std::vector<std::string> Requests();
  // Blocks until n requests have arrived (or the bound passes); false on timeout.
  bool WaitRequests(size_t n);
  // Ends every held-open or silent answer.
  void Release();

 private:
  support::TLSServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::function<Script(const std::string&)> script_;
  std::vector<std::string> requests_;
};

}  // namespace e2e
