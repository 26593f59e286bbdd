#pragma once
// The terminal host's command line, and the one stream request it makes from
// it: a single user message with an optional system prompt, tools and
// thinking budget, in the host's own turn-request form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"

namespace turncli {

inline constexpr std::string_view kVersion = "orvane-turn 0.1.0";
inline constexpr std::string_view kDefaultModel = "MiniMax-M2.7";
inline constexpr std::string_view kPluginName = "orvane-minimax-provider-plugin";
// A prompt or a tools file is typed or written by a person; anything far
// larger is a mistake, and must not be read into memory whole.
inline constexpr size_t kMaxInputBytes = size_t{1} << 20;

struct Options {
  std::string Plugin;  // empty: the plugin next to this program, else on PATH
  std::string Prompt;
  std::string System;
  std::string Model = std::string(kDefaultModel);
  int64_t MaxTokens = 0;  // 0: the plugin's default
  std::optional<double> Temperature;
  int64_t ThinkingBudget = 0;  // above 0: thinking on, with this budget
  std::string ToolsFile;
  std::string StreamID;  // empty: one is made up
  bool JSON = false;
  bool Verbose = false;
  bool Help = false;
  bool Version = false;
};

extern const std::string_view kUsage;

// Reads the arguments after the program name. A failure's message is the
// one line to show before the usage hint. "--prompt -" is left as "-" for
// the caller to read from standard input.
core::Result<Options> ParseArgs(std::span<const std::string_view> args);

// Reads a tools file: a JSON array of {"name","description","input_schema"}.
// The result is the list as the turn request carries it.
core::Result<json::Value> LoadTools(const std::string& path);

// A stream id unlikely to repeat: "turn-" and 16 hex digits.
std::string NewStreamID();

// The params of "orvane/provider/stream". tools is null or LoadTools' list.
core::Result<json::Value> StreamParams(const Options& o, const json::Value& tools);

// Reads all of a descriptor up to kMaxInputBytes (the prompt from a pipe).
core::Result<std::string> ReadAll(int fd, std::string_view what);

}  // namespace turncli
