#include <string>

#include "anthropic/types.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "fuzz/harness.h"
#include "fuzz/targets.h"
#include "mcp/frame.h"
#include "plugin/provider_types.h"
#include "translate/translate.h"

namespace fuzzing {
namespace {

// Reads the text as a T; when that works, the written form reads back and
// writes again to the same bytes. Returns whether the text read.
// The differences a first read may leave that a second read removes:
// - a turn request's reader always makes the system list, so only a request
//   whose reader never ran ("request" absent) still has none and writes null;
// - a raw member keeps its text as received, and writing compacts it, so
//   "{ }" reads back as "{}".
template <class T>
void normalize(T&) {}
template <>
void normalize(plugin::ProviderStreamRequest& r) {
  if (!r.Request.System) r.Request.System.emplace();
}
template <>
void normalize(anthropic::Event& e) {
  if (!e.ContentBlock || e.ContentBlock->Input.Text.empty()) return;
  json::Encoder enc;
  Check(bool(enc.RawText(e.ContentBlock->Input.Text)), "a raw member that read cannot be written raw",
        e.ContentBlock->Input.Text);
  e.ContentBlock->Input = json::Raw(enc.Take());
}

template <class T>
bool roundTrip(std::string_view data, std::string_view name) {
  T first{};
  if (!json::Unmarshal(data, first)) return false;
  normalize(first);
  auto once = json::Marshal(first);
  Check(bool(once), core::Cat(name, ": read but cannot be written: ", once ? "" : once.error().Message()));
  T second{};
  auto st = json::Unmarshal(*once, second);
  Check(bool(st), core::Cat(name, ": the written form does not read back: ", Outcome(st)), *once);
  auto twice = json::Marshal(second);
  Check(bool(twice), core::Cat(name, ": read back but cannot be written"), *once);
  Check(*twice == *once, core::Cat(name, ": a second write differs from the first"), *once + "\n" + *twice);
  if constexpr (std::equality_comparable<T>) {
    Check(first == second, core::Cat(name, ": the record read back differs"), *once);
  }
  return true;
}

// Raw values take another road to the output than parsed ones: the text is
// compacted in place. That must keep the value (reading the compact text
// gives the same value) and be stable (compacting it again changes nothing).
void checkCompaction(std::string_view data) {
  json::Encoder e;
  auto st = e.RawText(data);
  Check(bool(st), "a text that reads as a value cannot be written raw", Outcome(st));
  std::string compact = e.Take();
  json::Value before, after;
  Check(bool(json::Unmarshal(data, before)) && bool(json::Unmarshal(compact, after)) && before == after,
        "compacting a raw value changes it", compact);
  json::Encoder again;
  Check(bool(again.RawText(compact)) && again.Out() == compact, "compacting a raw value twice changes it", compact);
}

// A stream request that reads must also translate into an API request that
// the client can write: everything read was validated, and the translation
// adds nothing the writer could refuse.
void checkTranslation(std::string_view data) {
  plugin::ProviderStreamRequest req;
  if (!json::Unmarshal(data, req)) return;
  constexpr int64_t kDefaultMaxTokens = 4096;
  auto api = translate::CanonicalToAnthropic(req.Request, req.Model, kDefaultMaxTokens);
  Check(bool(api), "a stream request that reads does not translate", api ? "" : api.error().Message());
  Check(api->Model == req.Model, "the translated request lost the model", api->Model);
  Check(api->MaxTokens == (req.Request.MaxTokens > 0 ? req.Request.MaxTokens : kDefaultMaxTokens),
        "the translated request has the wrong token limit");
  const size_t messages = req.Request.Messages ? req.Request.Messages->size() : 0;
  Check((api->Messages ? api->Messages->size() : 0) == messages, "the translation dropped or added messages");
  auto body = json::Marshal(*api);
  Check(bool(body), "a translated request cannot be written", body ? "" : body.error().Message());
  json::Value v;
  Check(bool(json::Unmarshal(*body, v)), "a translated request is not JSON", *body);
  auto again = translate::CanonicalToAnthropic(req.Request, req.Model, kDefaultMaxTokens);
  Check(again && *again == *api, "translating the same request twice differs");
}

}  // namespace

void JSONTarget(std::string_view data) {
  bool anyRecord = false;
  anyRecord |= roundTrip<mcp::Frame>(data, "frame");
  anyRecord |= roundTrip<plugin::ProviderStreamRequest>(data, "stream request");
  anyRecord |= roundTrip<anthropic::Event>(data, "api event");
  bool value = roundTrip<json::Value>(data, "value");
  // Every read validates the whole text, so what a record accepts is JSON.
  Check(value || !anyRecord, "a text that reads as a record does not read as a value");
  if (value) checkCompaction(data);
  checkTranslation(data);
}

}  // namespace fuzzing
