#pragma once
// The server-sent-event parser behind StreamMessages: it reads a response
// body line by line, gathers each event's data lines and sends every event
// that decodes into the queue. One scanner, fed with the body's bytes as they
// come, serves the reader task (parseSSEAsync, on a loop) and the blocking
// form over any byte reader (parseSSE, for tests and tools).

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "anthropic/http.h"
#include "anthropic/types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/queue.h"
#include "core/task.h"

namespace anthropic {

// The line buffer starts small and grows only for long lines; a line longer
// than the limit (its line end included) stops the stream, so a body without
// line feeds cannot make the client hold it whole.
inline constexpr size_t kInitialLineBuffer = 4 * 1024;
inline constexpr size_t kMaxLineLength = 1024 * 1024;
// One event's data beyond this stops the stream too: no model event comes
// near it, and data lines that never meet the blank line ending their event
// must not be gathered for as long as they come.
inline constexpr size_t kMaxEventData = 16 * 1024 * 1024;

// Splits the body into lines and gathers events. Feed it through Space and
// Commit whenever Next asks for input; End says the body is over.
class SSEScanner {
 public:
  SSEScanner();

  enum class Step { Event, NeedInput, Done };

  // The next complete event's data (valid until the next call), a request
  // for more input, or the end. Fails with "line too long" or "event data
  // longer than %d bytes".
  core::Result<Step> Next(std::string_view& data);

  // Room for the next body read; grows the buffer while one line does not
  // fit. Fails with "line too long" at the limit.
  core::Result<std::span<char>> Space();
  void Commit(size_t n) { end_ += n; }
  void End() { eof_ = true; }

 private:
  // The storage is left uninitialised: with hundreds of streams open, only
  // the bytes a stream actually reads should cost resident memory.
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t start_ = 0;    // first byte not yet consumed
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  bool eof_ = false;
  bool finished_ = false;
  // Emptied when the event it held was handed out, but never shrunk, so a
  // stream of similar events allocates once.
  std::string data_;
  bool handedOut_ = false;
};

// Returns none at the normal end of the body, the context's error when ctx is
// cancelled between events or while waiting for room in the queue, and
// "sse scan: %w" when reading the body fails.
core::Status parseSSE(const core::Context& ctx, core::Reader& body, core::Queue<Event>& out);

// The same as a task on the loop that owns body: it parks while the queue is
// full and while the body has nothing new, and reading pauses the transfer
// meanwhile.
core::Task<core::Status> parseSSEAsync(const core::Context& ctx, HTTPResponse& body, core::Queue<Event>& out);

}  // namespace anthropic
