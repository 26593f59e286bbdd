/*
 * Builds the API request by mapping each part of a turn request in turn, with blockToAnthropic
 * doing the work for system blocks, message blocks and, by recursion, the blocks inside tool
 * results. Block kinds without a mapping of their own go out through their JSON form. In the other
 * direction, Translator::Translate takes stream events in arrival order and keeps state between
 * calls: open blocks by index, plus the latest stop reason and usage. A block's start must come
 * before the input, signature and stop events that look it up, and message_stop reports whatever
 * reason and usage have gathered by then.
 */
#include "translate/translate.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/format.h"
#include "core/json/fields.h"

namespace translate {
namespace {

// An absent object becomes JSON null instead of being skipped, so a list keeps one entry per
// block.
json::Value objectValue(std::optional<anthropic::ContentObject> obj) {
  if (!obj) return json::Value();
  return json::Value(std::move(*obj));
}

std::string typeName(const canonical::Block& block) {
  const char* mangled = typeid(block).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If it fails, the
  // mangled name is returned, so the caller still gets something to print.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

anthropic::ContentObject textObject(std::string text) {
  return anthropic::ContentObject{{"text", json::Value(std::move(text))}, {"type", json::Value("text")}};
}

// Blocks of a kind outside the four are carried by their own JSON form,
// read back as a generic object.
std::optional<anthropic::ContentObject> viaJSON(const canonical::BlockPtr& block) {
  auto text = json::Marshal(block);
  // A block that cannot be written still leaves a visible text block naming its dynamic type, so
  // it does not vanish from the conversation.
  if (!text) return textObject(core::Cat("[unsupported block: ", typeName(*block), "]"));
  json::Value parsed;
  if (auto st = json::Unmarshal(*text, parsed); st) {
    // Null maps to an absent object, which callers write as null in their lists.
    if (parsed.IsNull()) return std::nullopt;
    if (auto* obj = parsed.Get<json::Object>()) return std::move(*obj);
  }
  // Reached when the JSON is not an object: the array ["a",1] becomes a text block whose text is
  // that array's JSON.
  return textObject(std::move(*text));
}

}  // namespace

std::string roleToAnthropic(const canonical::Role& role) { return role; }

// Tries the four known kinds by dynamic_cast and hands anything else to viaJSON. The result owns
// copies of the block's strings, so the block itself is left unchanged.
std::optional<anthropic::ContentObject> blockToAnthropic(const canonical::BlockPtr& block) {
  if (block == nullptr) return viaJSON(block);
  if (auto* b = dynamic_cast<const canonical::TextBlock*>(block.get())) {
    anthropic::ContentObject obj{{"text", json::Value(b->Text)}, {"type", json::Value("text")}};
    if (b->CacheControl) {
      // A cache hint that fails to convert is dropped, and the text block goes out without it.
      auto cc = json::ToValue(*b->CacheControl);
      if (cc) obj.emplace("cache_control", std::move(*cc));
    }
    return obj;
  }
  if (auto* b = dynamic_cast<const canonical::ThinkingBlock*>(block.get())) {
    return anthropic::ContentObject{{"signature", json::Value(b->Signature)},
                                    {"thinking", json::Value(b->Thinking)},
                                    {"type", json::Value("thinking")}};
  }
  if (auto* b = dynamic_cast<const canonical::ToolUseBlock*>(block.get())) {
    // Only an input that was never given becomes {}. An explicit null counts as present and stays
    // null.
    json::Value input = b->Input.Present() ? json::Value(b->Input) : json::Value(json::Object{});
    return anthropic::ContentObject{{"id", json::Value(b->ID)},
                                    {"input", std::move(input)},
                                    {"name", json::Value(b->Name)},
                                    {"type", json::Value("tool_use")}};
  }
  if (auto* b = dynamic_cast<const canonical::ToolResultBlock*>(block.get())) {
    // Built even when the block has no content, so the result carries [] and not null.
    json::Value::Array content;
    if (b->Content) {
      content.reserve(b->Content->size());
      for (const canonical::BlockPtr& inner : *b->Content) content.push_back(objectValue(blockToAnthropic(inner)));
    }
    anthropic::ContentObject obj{{"content", json::Value(std::move(content))},
                                 {"tool_use_id", json::Value(b->ToolUseID)},
                                 {"type", json::Value("tool_result")}};
    // The key is written only for failures; a successful result has no is_error at all.
    if (b->IsError) obj.emplace("is_error", json::Value(true));
    return obj;
  }
  return viaJSON(block);
}

core::Result<anthropic::MessagesRequest> CanonicalToAnthropic(const canonical::TurnRequest& req,
                                                              std::string_view modelID, int64_t defaultMaxTokens) {
  anthropic::MessagesRequest out;
  out.Model = std::string(modelID);
  // A limit of 1 is kept, while 0 and -5 both take the default.
  out.MaxTokens = req.MaxTokens > 0 ? req.MaxTokens : defaultMaxTokens;
  if (req.Temperature != 0) out.Temperature = req.Temperature;  // NaN compares unequal and is kept
  if (req.StopSequences && !req.StopSequences->empty()) out.StopSequences = *req.StopSequences;

  if (req.System && !req.System->empty()) {
    json::Value::Array system;
    system.reserve(req.System->size());
    for (const canonical::BlockPtr& b : *req.System) system.push_back(objectValue(blockToAnthropic(b)));
    out.System = json::Value(std::move(system));
  }

  if (req.Messages) {
    for (const canonical::Message& m : *req.Messages) {
      anthropic::Message am;
      am.Role = roleToAnthropic(m.Role);
      if (m.Content) {
        for (const canonical::BlockPtr& b : *m.Content) {
          // The list is created on the first block, so an empty content list ends up the same as a
          // missing one and is written as null.
          if (!am.Content) am.Content.emplace();
          am.Content->push_back(blockToAnthropic(b));
        }
      }
      // Messages follow the same rule: an empty list in the request leaves out.Messages unset.
      if (!out.Messages) out.Messages.emplace();
      out.Messages->push_back(std::move(am));
    }
  }

  if (req.Tools) {
    for (const canonical::ToolDef& t : *req.Tools) {
      if (!out.Tools) out.Tools.emplace();
      out.Tools->push_back(anthropic::ToolDef{t.Name, t.Description, t.InputSchema});
    }
  }

  if (req.ToolChoice) out.ToolChoice = anthropic::ToolChoice{req.ToolChoice->Type, req.ToolChoice->Name};

  if (req.Thinking) {
    // The budget is passed on even when thinking is disabled.
    out.Thinking = anthropic::ThinkingConfig{req.Thinking->Enabled ? "enabled" : "disabled", req.Thinking->Budget};
  }
  return out;
}

// ---- events ----

Translator NewTranslator() { return Translator(); }

canonical::StopReason canonicalStopReason(std::string_view apiReason) {
  // The four known words map to themselves; others travel unchanged.
  return canonical::StopReason(apiReason);
}

canonical::Usage toCanonicalUsage(const anthropic::Usage& u) {
  canonical::Usage c;
  c.InputTokens = u.InputTokens;
  c.OutputTokens = u.OutputTokens;
  c.CacheReadTokens = u.CacheReadInputTokens;
  c.CacheWriteTokens = u.CacheCreationInputTokens;
  // None of the API's counts is mapped to thinking tokens, so this stays 0.
  c.ThinkingTokens = 0;
  return c;
}

namespace {

canonical::TurnEvent event(std::string_view type) {
  canonical::TurnEvent e;
  e.Type = canonical::EventType(type);
  return e;
}

}  // namespace

// message_start clears neither the open blocks nor the stop reason, so each stream needs a fresh
// translator. Unknown event types fall through every branch and return an empty list.
std::vector<canonical::TurnEvent> Translator::Translate(const anthropic::Event& ev) {
  std::vector<canonical::TurnEvent> out;
  const std::string& type = ev.Type;

  if (type == "message_start") {
    if (ev.Message && ev.Message->Usage) finalUsage_ = toCanonicalUsage(*ev.Message->Usage);
    out.push_back(event(canonical::kEventMessageStart));
  } else if (type == "content_block_start") {
    if (!ev.ContentBlock) return out;
    const anthropic::BlockStart& start = *ev.ContentBlock;
    BlockState& st = blocks_[ev.Index];
    // Assigning the whole state matters when an index is started twice: the old block is dropped
    // without an end event, and none of its ID or Name leaks into the new one.
    st = BlockState{start.Type, start.ID, start.Name};
    // Text that arrives with the start itself is sent on as a first delta, or it would be lost.
    if (st.Kind == "text" && !start.Text.empty()) {
      auto e = event(canonical::kEventTextDelta);
      e.Text = start.Text;
      out.push_back(std::move(e));
    } else if (st.Kind == "thinking" && !start.Thinking.empty()) {
      auto e = event(canonical::kEventThinkingDelta);
      e.Thinking = start.Thinking;
      out.push_back(std::move(e));
    } else if (st.Kind == "tool_use") {
      auto e = event(canonical::kEventToolCallStart);
      e.ToolCallID = st.ID;
      e.ToolName = st.Name;
      out.push_back(std::move(e));
    }
  } else if (type == "content_block_delta") {
    if (!ev.Delta) return out;
    const anthropic::BlockDelta& d = *ev.Delta;
    if (d.Type == "text_delta") {
      auto e = event(canonical::kEventTextDelta);
      e.Text = d.Text;
      out.push_back(std::move(e));
    } else if (d.Type == "thinking_delta") {
      auto e = event(canonical::kEventThinkingDelta);
      e.Thinking = d.Thinking;
      out.push_back(std::move(e));
    } else if (d.Type == "signature_delta") {
      auto it = blocks_.find(ev.Index);
      // Overwrites and does not append, so of two signatures the last one counts.
      if (it != blocks_.end()) it->second.Name = d.Signature;
    } else if (d.Type == "input_json_delta") {
      auto it = blocks_.find(ev.Index);
      // The delta carries no ID or name, only an index. Without an open block there is no call to
      // attach it to, and it is dropped.
      if (it != blocks_.end()) {
        auto e = event(canonical::kEventToolCallDelta);
        e.ToolCallID = it->second.ID;
        e.ToolName = it->second.Name;
        e.PartialJSON = d.PartialJSON;
        out.push_back(std::move(e));
      }
    }
  } else if (type == "content_block_stop") {
    auto it = blocks_.find(ev.Index);
    if (it == blocks_.end()) return out;
    // Moved out before the erase, which destroys the map entry. Erasing also makes a second stop
    // for the same index yield nothing.
    BlockState st = std::move(it->second);
    blocks_.erase(it);
    if (st.Kind == "thinking") {
      auto e = event(canonical::kEventThinkingEnd);
      e.Signature = st.Name;
      out.push_back(std::move(e));
    } else if (st.Kind == "tool_use") {
      auto e = event(canonical::kEventToolCallEnd);
      e.ToolCallID = st.ID;
      e.ToolName = st.Name;
      out.push_back(std::move(e));
    }
  } else if (type == "message_delta") {
    if (ev.Delta && !ev.Delta->StopReason.empty()) finalReason_ = canonicalStopReason(ev.Delta->StopReason);
    // Replaces the earlier usage whole and does not merge: 25 input tokens from message_start
    // become 0 if this usage gives only output tokens.
    if (ev.Usage) finalUsage_ = toCanonicalUsage(*ev.Usage);
  } else if (type == "message_stop") {
    // The stored reason and usage are not reset, so a second message_stop yields the same event
    // again.
    auto e = event(canonical::kEventMessageEnd);
    e.StopReason = finalReason_;
    e.Usage = finalUsage_;  // a copy: later changes to the translator never reach it
    out.push_back(std::move(e));
  } else if (type == "error") {
    auto e = event(canonical::kEventError);
    canonical::ErrorInfo info;
    if (ev.Error) {
      info.Code = ev.Error->Type;
      info.Message = ev.Error->Message;
    } else {
      // Used only when the event has no error body; a body with empty fields is passed on as it
      // is.
      info.Code = "stream_error";
      info.Message = "unknown";
    }
    e.Error = std::move(info);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace translate
