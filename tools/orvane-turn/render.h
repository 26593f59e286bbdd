#pragma once
// Shows a turn's stream events as they arrive: for a person (text as written,
// thinking set apart, tool calls with their arguments, then the stop reason
// and usage), or as one JSON line per event for scripts. Colour and live
// tool arguments only on a terminal.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/json/value.h"

namespace canonical {
struct TurnEvent;
}

namespace turncli {

struct Style {
  bool JSON = false;      // one compact JSON line per event
  bool Terminal = false;  // colour, and tool arguments as they arrive
  bool Verbose = false;   // log attributes, signatures, unknown events
};

class Renderer {
 public:
  Renderer(core::Writer& out, core::Writer& err, Style style) : out_(out), err_(err), style_(style) {}

  // One chunk's event, exactly as the plugin sent it.
  void Event(const json::Raw& event);
  // The params of one "orvane/host/log" notification.
  void Log(const json::Raw& params);
  // One plain line on the error stream, after closing what is open.
  void Failure(std::string_view msg);
  // Closes an open section so the terminal is left as it was found.
  void Finish();

  bool SawError() const;
  bool SawEnd() const;

 private:
  enum class Section { none, text, thinking, tool };

  void human(const canonical::TurnEvent& ev);
  void enter(Section s);
  void leave();
  void writeOut(std::string_view s);
  void writeThinking(std::string_view s);
  void writeErr(std::string_view s);
  void newlineIfNeeded();

  core::Writer& out_;
  core::Writer& err_;
  const Style style_;

  // Events come from the connection's read loop, failures from the main
  // task; the lock keeps their lines whole and the state below consistent.
  mutable std::mutex mu_;
  Section current_ = Section::none;
  bool lineStart_ = true;
  bool wroteAny_ = false;
  bool argsShown_ = false;  // terminal: the arguments line has begun
  std::string toolArgs_;
  bool sawError_ = false;
  bool sawEnd_ = false;
};

}  // namespace turncli
