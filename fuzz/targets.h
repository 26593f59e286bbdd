#pragma once
// The fuzz targets as plain functions of the input bytes, so the libFuzzer
// entry and the regression test run exactly the same checks. Each returns
// normally or aborts through fuzzing::Violation.

#include <string_view>

namespace fuzzing {

// Frames read from the bytes, each written and read back unchanged, and the
// same frames whether the stream arrives whole or a byte at a time.
void FrameTarget(std::string_view data);

// The text read as a frame, a stream request, an API event and a plain JSON
// value; what reads writes, reads back, and writes again to the same bytes.
// A stream request that reads is also translated into an API request.
void JSONTarget(std::string_view data);

// Frames read by a connection with a few handlers: every request and every
// malformed frame with an id is answered once, as its method says, and
// nothing else is written.
void ConnTarget(std::string_view data);

// The first byte picks the cuts, the rest is an event stream: the same events
// (and the same translated turn events) whatever the cuts.
void SSETarget(std::string_view data);

// The text as a configuration record, and now and then as a configuration
// file; also the path helpers on the text.
void ConfigTarget(std::string_view data);

// Frames served by the plugin server to a fake provider and tool plugin:
// every request is answered once, as the plugin and the method say; a
// stream's chunks are its events in order, before its answer; only a
// shutdown interrupts a stream; nothing but a notification's chunks comes
// after the server returns.
void ServeTarget(std::string_view data);

struct Target {
  std::string_view Name;
  void (*Run)(std::string_view data);
};

// Every target, once. The name is the binary's (fuzz_<name>) and its
// folders' (corpus/<name>, regressions/<name>, dict/<name>.dict).
// fuzz/CMakeLists.txt reads the names from these rows, one a line as written
// here, and fuzz_regression_test checks that it read every one.
inline constexpr Target kTargets[] = {
    {"frame", FrameTarget},
    {"conn", ConnTarget},
    {"json", JSONTarget},
    {"sse", SSETarget},
    {"config", ConfigTarget},
    {"serve", ServeTarget},
};

// The row of that name, or null.
constexpr const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

}  // namespace fuzzing
