// Micro-benchmarks of what the plugin does per chunk, one step at a time:
// decoding an API event, translating it, framing the chunk notification,
// parsing the event stream, and handing an item from one task to another.
// The floor's framing by concatenation is there for scale. Then the reading
// and writing of large texts, per byte: a frame whose tool schema is an
// array of tiny values (the costliest shape for the reader), and a long
// conversation. Run the binary directly; it is no part of the tests.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>

#include "anthropic/client.h"
#include "anthropic/sse.h"
#include "anthropic/types.h"
#include "bench/turn.h"
#include "canonical/turn.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/queue.h"
#include "mcp/conn.h"
#include "plugin/provider_types.h"
#include "translate/translate.h"

namespace {

constexpr std::string_view kDeltaData =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" the café \"on\" <the> corner"}})";
constexpr size_t kTurnEvents = 2000;

class StringReader final : public core::Reader {
 public:
  explicit StringReader(const std::string& s) : s_(s) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == s_.size()) return core::Fail(core::EndOfInputError());
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

class DiscardWriter final : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// Never yields a byte: Notify needs a connection, not its read loop.
class IdleReader final : public core::Reader {
 public:
  core::Result<size_t> Read(char*, size_t) override { return core::Fail(core::EndOfInputError()); }
};

canonical::TurnEvent textDelta() {
  canonical::TurnEvent ev;
  ev.Type = "text_delta";
  ev.Text = " the café \"on\" <the> corner";
  return ev;
}

void BM_DecodeEvent(benchmark::State& state) {
  for (auto _ : state) {
    anthropic::Event ev;
    auto st = json::Unmarshal(kDeltaData, ev);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_DecodeEvent);

void BM_Translate(benchmark::State& state) {
  anthropic::Event ev;
  if (!json::Unmarshal(kDeltaData, ev)) {
    state.SkipWithError("decode failed");
    return;
  }
  translate::Translator t = translate::NewTranslator();
  for (auto _ : state) {
    auto out = t.Translate(ev);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Translate);

// The stream handler's path for one chunk: the params as a value, then the
// connection's notification with its frame encoding and write.
void BM_NotifyChunk(benchmark::State& state) {
  IdleReader in;
  DiscardWriter out;
  auto conn = mcp::NewConn(in, out, mcp::kRolePlugin);
  const core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    plugin::ProviderStreamChunkParams chunk{"s17", textDelta()};
    auto params = json::ToValue(chunk);
    if (!params || !conn->Notify(ctx, "orvane/provider/stream/chunk", std::move(*params))) {
      state.SkipWithError("notify failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes));
}
BENCHMARK(BM_NotifyChunk);

// What the floor does for the same chunk: concatenation around the data.
void BM_FloorFrame(benchmark::State& state) {
  DiscardWriter out;
  std::string body, frame;
  const std::string prefix =
      R"({"jsonrpc":"2.0","method":"orvane/provider/stream/chunk","params":{"stream_id":"s17","event":)";
  for (auto _ : state) {
    body = prefix;
    body += kDeltaData;
    body += "}}";
    frame = "Content-Length: ";
    frame += std::to_string(body.size());
    frame += "\r\n\r\n";
    frame += body;
    (void)out.Write(frame);
  }
  benchmark::DoNotOptimize(out.bytes);
}
BENCHMARK(BM_FloorFrame);

// The reader task's parsing alone: a whole turn into a queue with room for
// all of it, so no wait is measured.
void BM_ParseSSE(benchmark::State& state) {
  const std::string body = bench::RenderTurn(3, kTurnEvents);
  const core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    core::Queue<anthropic::Event> q(kTurnEvents);
    StringReader r(body);
    auto st = anthropic::parseSSE(ctx, r, q);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTurnEvents));
}
BENCHMARK(BM_ParseSSE)->Unit(benchmark::kMicrosecond);

// One item through a queue of the turn's capacity from one thread to
// another, the hop every event makes twice.
void BM_QueueHandoff(benchmark::State& state) {
  const core::Context ctx = core::Context::Background();
  constexpr size_t kItems = 20000;
  for (auto _ : state) {
    core::Queue<canonical::TurnEvent> q(anthropic::kEventQueueCapacity);
    std::thread sender([&] {
      for (size_t i = 0; i < kItems; ++i) {
        if (!q.Send(ctx, textDelta())) break;
      }
      q.Close();
    });
    size_t got = 0;
    while (q.Receive()) ++got;
    sender.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_QueueHandoff)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kLargeText = size_t{4} << 20;

std::string tinyValues(size_t n) {
  std::string s = "[0";
  s.reserve(n + 2);
  while (s.size() + 2 < n) s += ",0";
  s += "]";
  return s;
}

std::string streamParams(std::string_view messages, std::string_view schema) {
  return core::Cat(R"({"stream_id":"s1","model":"MiniMax-M2.7","request":{"model":"MiniMax-M2.7","messages":)",
                   messages, R"(,"max_tokens":16,"tools":[{"name":"t","description":"d","input_schema":)", schema,
                   "}]}}");
}

std::string conversation(size_t n) {
  std::string messages = "[";
  for (size_t i = 0; messages.size() < n; ++i) {
    if (i > 0) messages += ",";
    messages += core::Cat(R"({"role":")", i % 2 ? "assistant" : "user",
                          R"(","content":[{"type":"text","text":"Message )", i,
                          R"(: the caf\u00e9 \"on\" the corner, <b>bold</b> and a line\nbreak."}]})");
  }
  return messages + "]";
}

std::string frameOf(std::string_view params) {
  return core::Cat(R"({"jsonrpc":"2.0","id":2,"method":"orvane/provider/stream","params":)", params, "}");
}

// Reads text into a fresh T per iteration.
template <class T>
void readText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    T out;
    auto st = json::Unmarshal(text, out);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The read loop's step: one frame, its params kept raw (and checked).
void BM_ReadFrameOfTinyValues(benchmark::State& state) {
  readText<mcp::Frame>(state, frameOf(streamParams("[]", tinyValues(kLargeText))));
}
BENCHMARK(BM_ReadFrameOfTinyValues)->Unit(benchmark::kMillisecond);

// The stream handler's step: the params into records, the schema kept raw.
void BM_ReadStreamRequestOfTinyValues(benchmark::State& state) {
  readText<plugin::ProviderStreamRequest>(state, streamParams("[]", tinyValues(kLargeText)));
}
BENCHMARK(BM_ReadStreamRequestOfTinyValues)->Unit(benchmark::kMillisecond);

// A long conversation of ordinary text blocks into records.
void BM_ReadConversation(benchmark::State& state) {
  readText<plugin::ProviderStreamRequest>(state, streamParams(conversation(kLargeText), "{}"));
}
BENCHMARK(BM_ReadConversation)->Unit(benchmark::kMillisecond);

// The API request's step: a read schema written from its text.
void BM_WriteReadSchema(benchmark::State& state) {
  anthropic::ToolDef tool;
  tool.Name = "t";
  if (auto st = json::Unmarshal(tinyValues(kLargeText), tool.InputSchema); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto body = json::Marshal(tool);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tool.InputSchema.Text.size()));
}
BENCHMARK(BM_WriteReadSchema)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
