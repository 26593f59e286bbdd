#pragma once
// The server-sent-event parser behind StreamMessages, exposed to the module's
// tests: it reads a response body line by line, gathers each event's data
// lines and sends every event that decodes into the queue.

#include <cstddef>

#include "anthropic/types.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/queue.h"

namespace anthropic {

// The line reader starts small and grows only for long lines; a line longer
// than the limit (its line end included) stops the stream, so a body without
// line feeds cannot make the client hold it whole.
inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineLength = 1024 * 1024;

// Returns none at the normal end of the body, the context's error when ctx is
// cancelled between lines or while waiting for room in the queue, and
// "sse scan: %w" when reading the body fails.
core::Status parseSSE(const core::Context& ctx, core::Reader& body, core::Queue<Event>& out);

}  // namespace anthropic
