#include "tools/orvane-turn/render.h"

#include <vector>

#include "canonical/types.h"
#include "core/format.h"
#include "core/json/fields.h"

namespace turncli {

struct logRec {
  std::string Level;
  std::string Msg;
  json::Raw Attrs;
};

}  // namespace turncli

template <>
struct json::Fields<turncli::logRec> {
  using R = turncli::logRec;
  static constexpr std::tuple table{
      Field{"level", &R::Level},
      Field{"msg", &R::Msg},
      Field{"attrs", &R::Attrs},
  };
};

namespace turncli {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kDimItalic = "\x1b[2;3m";
constexpr std::string_view kToolName = "\x1b[1;36m";
// Set apart without colour: every line of reasoning starts with this.
constexpr std::string_view kThinkingPrefix = "thinking> ";

std::string usageText(const canonical::Usage& u) {
  std::string s = core::Cat("tokens: ", u.InputTokens, " in, ", u.OutputTokens, " out");
  if (u.CacheReadTokens != 0) s += core::Cat(", ", u.CacheReadTokens, " cache read");
  if (u.CacheWriteTokens != 0) s += core::Cat(", ", u.CacheWriteTokens, " cache write");
  if (u.ThinkingTokens != 0) s += core::Cat(", ", u.ThinkingTokens, " thinking");
  return s;
}

}  // namespace

void Renderer::Event(const json::Raw& event) {
  std::lock_guard lock(mu);
  canonical::TurnEvent ev;
  if (auto st = json::Unmarshal(event.text, ev); !st) {
    sawError = true;
    leave();
    writeErr(core::Cat("orvane-turn: unreadable stream event: ", st.error().Message(), "\n"));
    return;
  }
  if (ev.Type == "error") sawError = true;
  if (ev.Type == "message_end") sawEnd = true;

  if (style.JSON) {
    // Compact and validated, whatever spacing the plugin used.
    auto line = json::Marshal(event);
    if (line) writeOut(*line + "\n");
    if (ev.Type == "error") {
      const std::string msg = ev.Error ? ev.Error->Message : std::string();
      writeErr(core::Cat("orvane-turn: stream error: ", msg, "\n"));
    }
    return;
  }
  human(ev);
}

void Renderer::human(const canonical::TurnEvent& ev) {
  const std::string_view t = ev.Type;
  if (t == "text_delta") {
    enter(section::text);
    writeOut(ev.Text);
  } else if (t == "thinking_delta") {
    enter(section::thinking);
    writeThinking(ev.Thinking);
  } else if (t == "thinking_end") {
    if (style.Verbose) {
      leave();
      writeErr(core::Cat("orvane-turn: thinking ended, signature of ", ev.Signature.size(), " bytes\n"));
    }
  } else if (t == "tool_call_start") {
    enter(section::tool);
    toolArgs.clear();
    argsShown = false;
    const std::string id = ev.ToolCallID.empty() ? std::string() : core::Cat(" (", ev.ToolCallID, ")");
    if (style.Terminal) {
      writeOut(core::Cat(kToolName, "tool call ", ev.ToolName, kReset, kDim, id, kReset, "\n"));
    } else {
      writeOut(core::Cat("tool call: ", ev.ToolName, id, "\n"));
    }
  } else if (t == "tool_call_delta") {
    if (current != section::tool) enter(section::tool);
    toolArgs += ev.PartialJSON;
    if (style.Terminal && !ev.PartialJSON.empty()) {
      if (!argsShown) writeOut("  arguments: ");
      argsShown = true;
      writeOut(ev.PartialJSON);
    }
  } else if (t == "tool_call_end") {
    if (current == section::tool) leave();
  } else if (t == "message_end") {
    leave();
    if (wroteAny) writeOut("\n");
    std::string line = core::Cat("stop: ", ev.StopReason.empty() ? "(none)" : ev.StopReason);
    if (ev.Usage) line += core::Cat("  ", usageText(*ev.Usage));
    if (style.Terminal) line = core::Cat(kDim, line, kReset);
    writeOut(line + "\n");
  } else if (t == "error") {
    leave();
    std::string msg = ev.Error ? ev.Error->Message : std::string();
    if (ev.Error && !ev.Error->Code.empty()) msg = core::Cat(ev.Error->Code, ": ", msg);
    if (ev.Error && ev.Error->Retryable) msg += " (retryable)";
    writeErr(core::Cat("orvane-turn: stream error: ", msg, "\n"));
  } else if (t == "message_start") {
    // Nothing to show: the first delta follows.
  } else if (style.Verbose) {
    leave();
    writeErr(core::Cat("orvane-turn: unknown stream event ", core::Quote(t), "\n"));
  }
}

void Renderer::Log(const json::Raw& params) {
  std::lock_guard lock(mu);
  logRec rec;
  if (auto st = json::Unmarshal(params.text.empty() ? "null" : params.text, rec); !st) {
    writeErr(core::Cat("orvane-turn: unreadable log notification: ", st.error().Message(), "\n"));
    return;
  }
  std::string line = core::Cat("plugin [", rec.Level.empty() ? "log" : rec.Level, "] ", rec.Msg);
  if (style.Verbose && rec.Attrs.Present() && rec.Attrs.text != "null") {
    if (auto attrs = json::Marshal(rec.Attrs)) line += " " + *attrs;
  }
  leave();
  writeErr(line + "\n");
}

void Renderer::Failure(std::string_view msg) {
  std::lock_guard lock(mu);
  leave();
  writeErr(core::Cat("orvane-turn: ", msg, "\n"));
}

void Renderer::Finish() {
  std::lock_guard lock(mu);
  leave();
}

bool Renderer::SawError() const {
  std::lock_guard lock(mu);
  return sawError;
}

bool Renderer::SawEnd() const {
  std::lock_guard lock(mu);
  return sawEnd;
}

void Renderer::enter(section s) {
  if (current == s) return;
  leave();
  if (wroteAny) writeOut("\n");  // a blank line between sections
  current = s;
  if (s == section::thinking && style.Terminal) (void)out.Write(kDimItalic);
}

void Renderer::leave() {
  switch (current) {
    case section::none:
      return;
    case section::thinking:
      if (style.Terminal) (void)out.Write(kReset);
      break;
    case section::tool:
      if (!style.Terminal) {
        writeOut(core::Cat("  arguments: ", toolArgs.empty() ? "{}" : toolArgs));
      } else if (!argsShown) {
        writeOut("  arguments: {}");
      }
      toolArgs.clear();
      argsShown = false;
      break;
    case section::text:
      break;
  }
  current = section::none;
  newlineIfNeeded();
}

void Renderer::writeOut(std::string_view s) {
  if (s.empty()) return;
  // A closed stdout (a pager that quit) must not end the turn; the host
  // still shuts the plugin down properly.
  (void)out.Write(s);
  lineStart = s.back() == '\n';
  wroteAny = true;
}

void Renderer::writeThinking(std::string_view s) {
  if (style.Terminal) {
    writeOut(s);
    return;
  }
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view piece = s.substr(0, nl == std::string_view::npos ? s.size() : nl + 1);
    if (lineStart && piece != "\n") writeOut(kThinkingPrefix);
    writeOut(piece);
    s.remove_prefix(piece.size());
  }
}

void Renderer::writeErr(std::string_view s) { (void)err.Write(s); }

void Renderer::newlineIfNeeded() {
  if (!lineStart) writeOut("\n");
}

}  // namespace turncli
