#pragma once
// The plugin server: checks a plugin's manifest, puts one connection on a
// reader and a writer, registers the host's methods and runs the read loop
// until the input ends. A provider's events go to the host as chunk
// notifications, and its stream request is answered when its queue ends.

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "plugin/plugin.h"

namespace plugin {

inline constexpr char kProtocolVersion[] = "2024-11-05";
inline constexpr char kMethodInitialize[] = "initialize";
inline constexpr char kMethodInitialized[] = "initialized";
inline constexpr char kMethodShutdown[] = "shutdown";
inline constexpr char kMethodExit[] = "exit";
inline constexpr char kMethodToolsList[] = "tools/list";
inline constexpr char kMethodToolsCall[] = "tools/call";
inline constexpr char kMethodProviderStream[] = "orvane/provider/stream";
inline constexpr char kMethodProviderStreamChunk[] = "orvane/provider/stream/chunk";

// Serves p on r and w until r ends (no error) or a frame cannot be read.
// An invalid manifest fails with "manifest invalid: %w" before anything is
// read. ctx is the parent of every handler context. Handler tasks may still
// run after the return, so p, r and w must outlive them.
core::Status ServeOn(const core::Context& ctx, Plugin& p, core::Reader& r, core::Writer& w);

// ServeOn on standard input and output, never cancelled.
core::Status Serve(Plugin& p);

}  // namespace plugin
