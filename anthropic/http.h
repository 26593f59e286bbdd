#pragma once
// The HTTPS engine under the streaming client, on libcurl. Each exchange runs
// on a multi handle of its own, driven only by the task that reads it, so a
// reader that stops reading stops the transfer (back-pressure) and a
// cancelled context wakes the wait at once. Finished handles go back to a
// small pool with their connection cache, so sequential turns reuse their
// connections; concurrent turns take a handle each.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"

namespace anthropic {

// The overall limit of one exchange, from sending the request to the end of
// the response body.
inline constexpr std::chrono::milliseconds kHTTPTimeout = std::chrono::seconds(300);

// Unread body bytes a stream may hold before the transfer is paused: what
// the server sends beyond this waits in the socket, not in memory.
inline constexpr size_t kMaxBufferedBody = 16 * 1024;

// Idle handles kept for reuse. More concurrent streams than this still work;
// their handles are simply freed when they end.
inline constexpr size_t kMaxIdleTransfers = 8;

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

// A response whose status and headers have arrived. Reading the body drives
// the transfer; it fails with the context's error once the context is
// cancelled and ends with EndOfInput when the body is complete.
class HTTPResponse : public core::Reader {
 public:
  virtual int Status() const = 0;
  // The rest of the body without any size limit; a read failure ends it
  // early and is not reported.
  virtual std::string ReadAll() = 0;
  // Ends the exchange; safe to call more than once.
  virtual void Close() = 0;
};

class transferPool;

class HTTPClient {
 public:
  HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Zero means no limit. Set before the first exchange; read-only after.
  std::chrono::milliseconds Timeout = kHTTPTimeout;

  // Sends the request and waits, watching ctx, for the status and headers.
  // Connection, TLS and header-phase failures and cancellation are errors
  // that name the URL.
  core::Result<std::unique_ptr<HTTPResponse>> Do(const core::Context& ctx, HTTPRequest req) const;

 private:
  std::shared_ptr<transferPool> pool_;
};

// The most unread body bytes any stream has held since the last reset; lets
// tests see that a stalled reader keeps memory bounded.
size_t PeakBufferedBody();
void ResetPeakBufferedBody();

}  // namespace anthropic
