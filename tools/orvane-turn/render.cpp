/*
 * Prints a turn's events and the plugin's log lines on two writers. Event decodes one event, notes
 * an error or the end of the message, then either prints a JSON line or hands over to human, which
 * moves between sections with enter and leave. The public methods take mu_ and the private ones
 * expect it to be held; std::mutex is not recursive, so a private method must not call a public
 * one.
 */
#include "tools/orvane-turn/render.h"

#include <vector>

#include "canonical/types.h"
#include "core/format.h"
#include "core/json/fields.h"

namespace turncli {

// Attrs stays raw JSON because Log just reprints it, without looking inside.
struct LogRec {
  std::string Level;
  std::string Msg;
  json::Raw Attrs;
};

}  // namespace turncli

// A specialisation has to sit in a namespace that encloses json, so turncli is closed around it,
// and it has to come before Log's Unmarshal uses it.
template <>
struct json::Fields<turncli::LogRec> {
  using R = turncli::LogRec;
  static constexpr std::tuple Table{
      Field{"level", &R::Level},
      Field{"msg", &R::Msg},
      Field{"attrs", &R::Attrs},
  };
};

namespace turncli {
namespace {

// Terminal style codes: 1 is bold, 2 dim, 3 italic and 36 cyan. 0 clears them together, so one
// kReset ends any mix.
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
  std::lock_guard lock(mu_);
  canonical::TurnEvent ev;
  if (auto st = json::Unmarshal(event.Text, ev); !st) {
    // An event that cannot be decoded counts as an error in both modes, and no JSON line is
    // written for it.
    sawError_ = true;
    leave();
    writeErr(core::Cat("orvane-turn: unreadable stream event: ", st.error().Message(), "\n"));
    return;
  }
  if (ev.Type == "error") sawError_ = true;
  if (ev.Type == "message_end") sawEnd_ = true;

  if (style_.JSON) {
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
    enter(Section::text);
    writeOut(ev.Text);
  } else if (t == "thinking_delta") {
    enter(Section::thinking);
    writeThinking(ev.Thinking);
  } else if (t == "thinking_end") {
    // Without Verbose the section stays open here, and the next enter or leave closes it. The
    // message gives the signature's size, not its content.
    if (style_.Verbose) {
      leave();
      writeErr(core::Cat("orvane-turn: thinking ended, signature of ", ev.Signature.size(), " bytes\n"));
    }
  } else if (t == "tool_call_start") {
    enter(Section::tool);
    toolArgs_.clear();
    argsShown_ = false;
    const std::string id = ev.ToolCallID.empty() ? std::string() : core::Cat(" (", ev.ToolCallID, ")");
    if (style_.Terminal) {
      writeOut(core::Cat(kToolName, "tool call ", ev.ToolName, kReset, kDim, id, kReset, "\n"));
    } else {
      writeOut(core::Cat("tool call: ", ev.ToolName, id, "\n"));
    }
  } else if (t == "tool_call_delta") {
    if (current_ != Section::tool) enter(Section::tool);
    toolArgs_ += ev.PartialJSON;
    // An empty piece does not start the arguments line; if nothing else arrives, argsShown_ stays
    // false and leave prints {} instead.
    if (style_.Terminal && !ev.PartialJSON.empty()) {
      if (!argsShown_) writeOut("  arguments: ");
      argsShown_ = true;
      writeOut(ev.PartialJSON);
    }
  } else if (t == "tool_call_end") {
    if (current_ == Section::tool) leave();
  } else if (t == "message_end") {
    leave();
    // With nothing shown yet, the stop line comes first, without a blank line above it.
    if (wroteAny_) writeOut("\n");
    std::string line = core::Cat("stop: ", ev.StopReason.empty() ? "(none)" : ev.StopReason);
    if (ev.Usage) line += core::Cat("  ", usageText(*ev.Usage));
    if (style_.Terminal) line = core::Cat(kDim, line, kReset);
    writeOut(line + "\n");
  } else if (t == "error") {
    leave();
    std::string msg = ev.Error ? ev.Error->Message : std::string();
    if (ev.Error && !ev.Error->Code.empty()) msg = core::Cat(ev.Error->Code, ": ", msg);
    if (ev.Error && ev.Error->Retryable) msg += " (retryable)";
    writeErr(core::Cat("orvane-turn: stream error: ", msg, "\n"));
  } else if (t == "message_start") {
    // Nothing to show: the first delta follows.
  } else if (style_.Verbose) {
    leave();
    writeErr(core::Cat("orvane-turn: unknown stream event ", core::Quote(t), "\n"));
  }
}

void Renderer::Log(const json::Raw& params) {
  std::lock_guard lock(mu_);
  LogRec rec;
  if (auto st = json::Unmarshal(params.Text.empty() ? "null" : params.Text, rec); !st) {
    writeErr(core::Cat("orvane-turn: unreadable log notification: ", st.error().Message(), "\n"));
    return;
  }
  std::string line = core::Cat("plugin [", rec.Level.empty() ? "log" : rec.Level, "] ", rec.Msg);
  if (style_.Verbose && rec.Attrs.Present() && rec.Attrs.Text != "null") {
    if (auto attrs = json::Marshal(rec.Attrs)) line += " " + *attrs;
  }
  // Closing first resets the colour and ends the line, so the log text starts on a line of its own
  // when both streams share a screen. A delta that follows opens a new section.
  leave();
  writeErr(line + "\n");
}

void Renderer::Failure(std::string_view msg) {
  std::lock_guard lock(mu_);
  leave();
  writeErr(core::Cat("orvane-turn: ", msg, "\n"));
}

void Renderer::Finish() {
  std::lock_guard lock(mu_);
  leave();
}

bool Renderer::SawError() const {
  std::lock_guard lock(mu_);
  return sawError_;
}

bool Renderer::SawEnd() const {
  std::lock_guard lock(mu_);
  return sawEnd_;
}

void Renderer::enter(Section s) {
  if (current_ == s) return;
  leave();
  if (wroteAny_) writeOut("\n");  // a blank line between sections
  current_ = s;
  // Style codes go round writeOut so that lineStart_ and wroteAny_ follow visible text. Otherwise
  // the reset after thinking that ended in a line feed would clear lineStart_, and newlineIfNeeded
  // would add a stray blank line.
  if (s == Section::thinking && style_.Terminal) (void)out_.Write(kDimItalic);
}

void Renderer::leave() {
  switch (current_) {
    case Section::none:
      return;
    case Section::thinking:
      if (style_.Terminal) (void)out_.Write(kReset);
      break;
    case Section::tool:
      if (!style_.Terminal) {
        writeOut(core::Cat("  arguments: ", toolArgs_.empty() ? "{}" : toolArgs_));
      } else if (!argsShown_) {
        writeOut("  arguments: {}");
      }
      toolArgs_.clear();
      argsShown_ = false;
      break;
    case Section::text:
      break;
  }
  current_ = Section::none;
  newlineIfNeeded();
}

void Renderer::writeOut(std::string_view s) {
  // back() is undefined on an empty view, and an empty piece must not set wroteAny_.
  if (s.empty()) return;
  // A closed stdout (a pager that quit) must not end the turn; the host
  // still shuts the plugin down properly.
  (void)out_.Write(s);
  lineStart_ = s.back() == '\n';
  wroteAny_ = true;
}

// Prefixes go by line, not by delta: "Two li" and then "nes\nof thought." give one prefix before
// "Two" and one before "of", as lineStart_ is false when "nes" arrives.
void Renderer::writeThinking(std::string_view s) {
  if (style_.Terminal) {
    writeOut(s);
    return;
  }
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view piece = s.substr(0, nl == std::string_view::npos ? s.size() : nl + 1);
    if (lineStart_ && piece != "\n") writeOut(kThinkingPrefix);
    writeOut(piece);
    s.remove_prefix(piece.size());
  }
}

void Renderer::writeErr(std::string_view s) { (void)err_.Write(s); }

void Renderer::newlineIfNeeded() {
  if (!lineStart_) writeOut("\n");
}

}  // namespace turncli
