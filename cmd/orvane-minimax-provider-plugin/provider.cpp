#include "cmd/orvane-minimax-provider-plugin/provider.h"

#include "core/format.h"
#include "core/loop.h"
#include "core/task.h"
#include "translate/translate.h"

namespace minimax {

const std::vector<std::string>& supportedModels() {
  static const std::vector<std::string> models{"MiniMax-M2.7", "MiniMax-M2.7-highspeed"};
  return models;
}

plugin::Manifest MinimaxPlugin::Manifest() const {
  plugin::Manifest m;
  m.Name = std::string(kPluginName);
  m.Version = std::string(kPluginVersion);
  m.Activation = "lazy";
  m.Executable = std::string(kExecutable);
  plugin::ProviderContract provider;
  provider.Models = supportedModels();
  m.Contracts.Provider = std::move(provider);
  return m;
}

// Loading libcurl and initialising its TLS library takes about 10 ms, and
// while the dynamic loader works no thread can start: begun any earlier, it
// would hold up the initialize answer. The first turn waits for it only if
// it is not done by then.
void MinimaxPlugin::Initialized() {
  (void)core::BlockingPool::Get().Submit([] { anthropic::InitHTTP(); });
}

core::Status MinimaxPlugin::Init(const core::Context&, plugin::HostAPI& h) {
  host_ = &h;
  const std::string path = ConfigPath(ProfileRoot());
  if (auto st = ReadConfig(path, cfg_); !st) return st;
  if (cfg_.APIKey.empty()) return core::Fail(core::Cat("minimax: api_key missing in ", path));
  const std::string base = ChooseBaseURL(cfg_);
  if (cfg_.MaxTokensDefault <= 0) cfg_.MaxTokensDefault = kDefaultMaxTokens;
  cli_.store(anthropic::New(base, cfg_.APIKey));
  json::Object attrs{
      {"base", json::Value(base)},
      {"models", json::Value(supportedModels())},
      {"max_tokens_default", json::Value(cfg_.MaxTokensDefault)},
  };
  host_->Log("info", "minimax provider initialized", std::move(attrs));
  return {};
}

namespace {

bool endsTurn(const anthropic::Event& ev) { return ev.Type == "message_stop" || ev.Type == "error"; }

// Pumps one turn: API events in, canonical events out. It owns the
// translator, and closes the output queue on every exit so the stream
// handler always gets its end.
core::Task<void> runTranslator(core::Context ctx, core::QueuePtr<anthropic::Event> raw,
                               core::QueuePtr<canonical::TurnEvent> out) {
  struct CloseOnExit {
    core::Queue<canonical::TurnEvent>& Q;
    ~CloseOnExit() { Q.Close(); }
  } closer{*out};

  translate::Translator translator = translate::NewTranslator();
  bool finished = false;
  while (std::optional<anthropic::Event> ev = co_await raw->AsyncReceive()) {
    finished = finished || endsTurn(*ev);
    for (canonical::TurnEvent& te : translator.Translate(*ev)) {
      if (!co_await out->AsyncSend(ctx, std::move(te))) co_return;  // cancelled: abandon the rest
    }
  }
  // A stream that simply stops, with neither its final event nor an error,
  // was cut off; the host must not take the partial turn for a finished one.
  // When the reader's own error event found no room, its reason is kept on
  // the queue and reported here instead.
  if (!finished && !ctx.Done()) {
    canonical::TurnEvent cut;
    cut.Type = "error";
    canonical::ErrorInfo info;
    info.Code = "stream_error";
    std::optional<core::Error> why = raw->CloseReason();
    info.Message = why ? why->Message() : "stream ended before message_stop";
    cut.Error = std::move(info);
    (void)co_await out->AsyncSend(ctx, std::move(cut));
  }
}

}  // namespace

core::Task<plugin::StreamResult> MinimaxPlugin::StreamAsync(core::Context ctx, std::string modelID,
                                                            canonical::TurnRequest req) {
  std::shared_ptr<anthropic::Client> client = cli_.load();
  if (client == nullptr) co_return core::Fail("minimax: not initialized");
  auto apiReq = translate::CanonicalToAnthropic(req, modelID, cfg_.MaxTokensDefault);
  if (!apiReq) co_return core::Fail(apiReq);
  // A long conversation is megabytes, and the answer's headers can take
  // seconds; the translated copy is all that is needed from here on.
  req = {};
  // Every turn of a connection is handed the same context. A wait that
  // watches a context registers with its stop state, and hundreds of turns
  // waiting on one state contend for its lock; the turn's waits watch a
  // context of its own instead, cancelled with ctx and for the same reason.
  const core::Context turn = core::Context::WithCancel(ctx);
  auto raw = co_await client->StreamMessagesAsync(turn, std::move(*apiReq));
  if (!raw) co_return core::Fail(raw);
  auto out = core::MakeQueue<canonical::TurnEvent>(kOutputQueueCapacity);
  core::Spawn(*core::Loop::Current(), runTranslator(turn, std::move(*raw), out));
  co_return out;
}

plugin::StreamResult MinimaxPlugin::Stream(const core::Context& ctx, const std::string& modelID,
                                           canonical::TurnRequest req) {
  return core::BlockOn(StreamAsync(ctx, modelID, std::move(req)));
}

}  // namespace minimax
