#pragma once
// The streaming Messages API client: posts one request with streaming on and
// turns the server-sent-event response into a queue of events, read by a
// task of its own (on the loop the exchange runs on) that stops reading while
// the queue is full.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "anthropic/http.h"
#include "anthropic/types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/task.h"

namespace anthropic {

inline constexpr std::string_view kAPIVersion = "2023-06-01";
inline constexpr std::string_view kMessagesPath = "/v1/messages";
// Events decoded ahead of the receiver; when it falls this far behind, the
// body is read no further.
inline constexpr size_t kEventQueueCapacity = 32;
// Of a failed status's body, the error message keeps this much: enough for
// any service's error object, and a body of gigabytes is not held.
inline constexpr size_t kMaxErrorBody = 64 * 1024;

// Attached to the error of a status outside 200 to 299 (find it with
// err.Find<StatusFailure>()), for callers that need the parts apart. Body is
// what the message keeps of it: at most kMaxErrorBody bytes.
struct StatusFailure {
  int Status = 0;
  std::string Body;
};

// The connection settings every stream reads. Set UserAgent and ExtraHeaders
// (if at all) before the first stream; after that a Client is only read, so
// any number of streams may share it.
struct Client {
  std::string BaseURL;  // without a trailing "/"
  std::string APIKey;
  std::string APIVersion;
  std::string UserAgent;  // empty: no User-Agent header
  // Set on every request after the fixed headers, so they win over them.
  // Empty stands for absent.
  std::map<std::string, std::string> ExtraHeaders;
  std::unique_ptr<HTTPClient> HTTP;

  // Returns the receiving side of a queue of capacity kEventQueueCapacity
  // that a reader task fills and closes, or an error, never both. After the
  // stream has opened, failures arrive as one "error" event of type
  // "stream_error" (when the queue has room) before the close.
  // As a task: the exchange and its reader task stay on the calling loop.
  // times, when given, holds the exchange's phase times once the stream has
  // opened or failed to; it must outlive the task.
  core::Task<core::Result<core::QueuePtr<Event>>> StreamMessagesAsync(core::Context ctx, MessagesRequest req,
                                                                      ExchangeTimes* times = nullptr) const;
  // The same from a thread that is not a loop's, waiting for the stream to
  // open; the stream itself runs on one of the loops.
  core::Result<core::QueuePtr<Event>> StreamMessages(const core::Context& ctx, MessagesRequest req,
                                                     ExchangeTimes* times = nullptr) const;
};

// A client for baseURL (every trailing "/" removed) with the API version
// kAPIVersion and an HTTP client limited to kHTTPTimeout per exchange.
std::shared_ptr<Client> New(std::string baseURL, std::string apiKey);

}  // namespace anthropic
