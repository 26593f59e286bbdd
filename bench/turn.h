#pragma once
// The one model turn the benchmark's API server plays and its host checks:
// a text answer of N events whose delta texts depend on a per-stream seed, so
// a chunk delivered to the wrong stream or out of order is caught.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// A turn needs its envelope (message start and stop, block start and stop,
// message delta) around at least one text delta.
constexpr size_t kEnvelopeEvents = 5;
constexpr size_t kMinEvents = kEnvelopeEvents + 1;
// Far beyond any real turn; keeps a typo from rendering gigabytes.
constexpr size_t kMaxEvents = 10'000'000;

constexpr int64_t kInputTokens = 1234;

// Text of the i-th text delta (from 0) of the stream with this seed.
std::string_view DeltaText(uint64_t seed, size_t i);

// Output tokens the turn reports: one per text delta.
inline int64_t OutputTokens(size_t events) { return static_cast<int64_t>(events - kEnvelopeEvents); }

// The user message that carries the seed through the plugin to the server.
std::string SeedPrompt(uint64_t seed);
// The seed of a request body that contains a SeedPrompt, found by a plain
// search so the server does no JSON work.
std::optional<uint64_t> FindSeed(std::string_view body);

// The whole server-sent-event body of the turn: message_start,
// content_block_start, events-5 text deltas, content_block_stop,
// message_delta, message_stop.
std::string RenderTurn(uint64_t seed, size_t events);

}  // namespace bench
