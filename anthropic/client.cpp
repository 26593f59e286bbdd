#include "anthropic/client.h"

#include <utility>

#include "anthropic/sse.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/loop.h"
#include "core/task.h"

namespace anthropic {
namespace {

Event streamError(const core::Error& err) {
  Event e;
  e.Type = "error";
  e.Error = ErrorBody{"stream_error", err.Message()};
  return e;
}

// The reader task: owns the body and the sending side of the queue. Every
// exit closes the body, then the queue: when the receiver sees the end, the
// exchange is over.
core::Task<void> readStream(core::Context ctx, std::unique_ptr<HTTPResponse> body, core::QueuePtr<Event> q) {
  auto st = co_await parseSSEAsync(ctx, *body, *q);
  if (!st && !st.error().Is(core::Kind::EndOfInput)) {
    // Offered once and never waited for: a receiver that has gone must not
    // keep this task alive.
    if (!q->TrySend(streamError(st.error()))) q->SetCloseReason(st.error());
  }
  body->Close();
  body.reset();
  q->Close();
}

}  // namespace

std::shared_ptr<Client> New(std::string baseURL, std::string apiKey) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  auto c = std::make_shared<Client>();
  c->BaseURL = std::move(baseURL);
  c->APIKey = std::move(apiKey);
  c->APIVersion = std::string(kAPIVersion);
  c->HTTP = std::make_unique<HTTPClient>();
  c->HTTP->Timeout = kHTTPTimeout;
  return c;
}

core::Task<core::Result<core::QueuePtr<Event>>> Client::StreamMessagesAsync(core::Context ctx, MessagesRequest req,
                                                                          ExchangeTimes* times) const {
  req.Stream = true;
  auto body = json::Marshal(req);
  if (!body) co_return core::Wrap("anthropic: marshal", body);
  req = {};  // the body says it all, and the exchange may wait long for its headers

  // A build failure (an unusable base URL) is passed on as it is.
  auto httpReq = NewPostRequest(BaseURL + std::string(kMessagesPath), std::move(*body));
  if (!httpReq) co_return core::Fail(httpReq);
  httpReq->SetHeader("content-type", "application/json");
  httpReq->SetHeader("authorization", "Bearer " + APIKey);
  httpReq->SetHeader("anthropic-version", APIVersion);
  httpReq->SetHeader("accept", "text/event-stream");
  if (!UserAgent.empty()) httpReq->SetHeader("User-Agent", UserAgent);
  for (const auto& [name, value] : ExtraHeaders) httpReq->SetHeader(name, value);

  auto resp = co_await HTTP->Do(ctx, std::move(*httpReq), times);
  if (!resp) co_return core::Wrap("anthropic", resp);

  std::unique_ptr<HTTPResponse> res = std::move(*resp);
  int status = res->Status();
  if (status < 200 || status > 299) {
    HTTPResponse::Collected all = co_await res->ReadAll(kMaxErrorBody);
    res->Close();
    std::string text = all.Text;
    if (all.Total > text.size()) text += core::Cat("... (cut at ", text.size(), " of ", all.Total, " bytes)");
    std::string message = core::Cat("anthropic: ", BaseURL, " -> ", status, ": ", text);
    co_return core::Fail(core::Error::WithDetail(std::move(message), StatusFailure{status, std::move(all.Text)}));
  }

  auto q = core::MakeQueue<Event>(kEventQueueCapacity);
  core::Spawn(*core::Loop::Current(), readStream(ctx, std::move(res), q));
  co_return q;
}

core::Result<core::QueuePtr<Event>> Client::StreamMessages(const core::Context& ctx, MessagesRequest req,
                                                           ExchangeTimes* times) const {
  return core::BlockOn(StreamMessagesAsync(ctx, std::move(req), times));
}

}  // namespace anthropic
