// Micro-benchmarks of what the plugin does per chunk, one step at a time:
// decoding an API event, translating it, framing the chunk notification,
// parsing the event stream, and handing an item from one task to another.
// The floor's framing by concatenation is there for scale. Run the binary
// directly; it is no part of the tests.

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
#include "core/queue.h"
#include "mcp/conn.h"
#include "plugin/provider_types.h"
#include "translate/translate.h"

namespace {

constexpr std::string_view kDeltaData =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" the café \"on\" <the> corner"}})";
constexpr size_t kTurnEvents = 2000;

class stringReader final : public core::Reader {
 public:
  explicit stringReader(const std::string& s) : s_(s) {}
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

class discardWriter final : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// Never yields a byte: Notify needs a connection, not its read loop.
class idleReader final : public core::Reader {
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
  idleReader in;
  discardWriter out;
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
  discardWriter out;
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
    stringReader r(body);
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

}  // namespace

BENCHMARK_MAIN();
