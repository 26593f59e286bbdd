#pragma once
// The HTTPS engine under the streaming client, on libcurl. Every loop of the
// engine drives one multi handle through curl's socket interface, so all
// turns on a loop share its connections, TLS sessions and, when the server
// offers HTTP/2, one connection multiplexed between them. A response is read
// by one task on that loop: while it reads nothing the transfer is paused
// (back-pressure), and a cancelled context wakes its wait at once.

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/loop.h"
#include "core/task.h"

namespace anthropic {

// The overall limit of one exchange, from sending the request to the end of
// the response body.
inline constexpr std::chrono::milliseconds kHTTPTimeout = std::chrono::seconds(300);

// Unread body bytes a stream may hold before the transfer is paused: what
// the server sends beyond this waits in the socket, not in memory.
inline constexpr size_t kMaxBufferedBody = 8 * 1024;

// The most one socket read hands over (curl's receive buffer, one per
// transfer). Events are a few hundred bytes: a larger buffer only makes
// every paused turn hold more.
inline constexpr long kReceiveBuffer = 4 * 1024;

// "content-type" becomes "Content-Type": the first letter and every letter
// after a hyphen in upper case, all others in lower case.
std::string CanonicalHeaderKey(std::string_view name);

struct HTTPRequest {
  std::string URL;
  // Canonical names in the order first set; a later set replaces the value.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  void SetHeader(std::string_view name, std::string value);
};

// A POST of body to url. Fails when the URL does not parse or its scheme is
// not http or https.
core::Result<HTTPRequest> NewPostRequest(std::string url, std::string body);

// How long an exchange took to reach each phase, counted from its start.
// Zero for a phase it never reached, and for the TLS handshake of a plain
// http exchange.
struct ExchangeTimes {
  std::chrono::microseconds Connect{0};  // to the proxy when there is one
  std::chrono::microseconds TLSHandshake{0};
  std::chrono::microseconds ResponseHeaders{0};  // their first byte
};

// Why an exchange got no answer: attached to the error of a failed transfer
// (find it with err.Find<TransportFailure>()), whose text stays libcurl's.
struct TransportFailure {
  enum class Cause {
    Resolve,    // the server's name did not resolve
    Connect,    // no connection to the server
    Proxy,      // the proxy could not be reached or refused the tunnel
    TLSVerify,  // the server's certificate is not trusted (or no trust store loads)
    TLS,        // any other TLS failure
    Timeout,    // the exchange's time limit ran out
    Other,
  };
  TransportFailure::Cause Why = TransportFailure::Cause::Other;
  int CurlCode = 0;
  // The proxy's answer to CONNECT, when it gave one.
  int ProxyStatus = 0;
};

// Makes libcurl (and the TLS library under it) ready. Safe from any thread,
// any number of times; the first exchange does it if nobody did before.
void InitHTTP();

class CurlTransfer;

// A response whose status and headers have arrived. It belongs to the loop
// its exchange ran on: read it and close it there, from one task at a time.
class HTTPResponse {
 public:
  explicit HTTPResponse(std::unique_ptr<CurlTransfer> t);
  ~HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int Status() const;

  // co_await resp.Read(buf, n): up to n body bytes. Ends with EndOfInput when
  // the body is complete, with the context's reason once it is cancelled, or
  // with the transfer's failure. May give 0 bytes; the caller reads again.
  class ReadAwaiter {
   public:
    ReadAwaiter(CurlTransfer& t, char* buf, size_t n) : t_(t), buf_(buf), n_(n) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    core::Result<size_t> await_resume();

   private:
    CurlTransfer& t_;
    char* buf_;
    size_t n_;
    core::WaitSlot slot_;
    bool parked_ = false;
    std::optional<core::Result<size_t>> out_;
  };
  ReadAwaiter Read(char* buf, size_t n);

  // The rest of the body, for an error answer: at most limit bytes are kept
  // (the rest is read and dropped), and total counts them all. A read
  // failure ends it early and is not reported.
  struct Collected {
    std::string Text;
    size_t Total = 0;
  };
  core::Task<Collected> ReadAll(size_t limit);

  // Ends the exchange; safe to call more than once.
  void Close();

 private:
  std::unique_ptr<CurlTransfer> t_;
};

class HTTPClient {
 public:
  HTTPClient() = default;
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Zero means no limit. Set before the first exchange; read-only after.
  std::chrono::milliseconds Timeout = kHTTPTimeout;

  // A task on the calling loop: sends the request and waits, watching ctx,
  // for the status and headers. Connection, TLS and header-phase failures and
  // cancellation are errors that name the URL. times, when given, is filled
  // by the time the task ends, on failure too; it must outlive the task.
  core::Task<core::Result<std::unique_ptr<HTTPResponse>>> Do(const core::Context& ctx, HTTPRequest req,
                                                             ExchangeTimes* times = nullptr) const;
};

// The most unread body bytes any stream has held since the last reset; lets
// tests see that a stalled reader keeps memory bounded.
size_t PeakBufferedBody();
void ResetPeakBufferedBody();

}  // namespace anthropic
