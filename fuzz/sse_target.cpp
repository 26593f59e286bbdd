#include <string>
#include <vector>

#include "anthropic/sse.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json/fields.h"
#include "core/queue.h"
#include "fuzz/harness.h"
#include "fuzz/targets.h"
#include "translate/translate.h"

namespace fuzzing {
namespace {

struct Parsed {
  std::string outcome;
  std::vector<anthropic::Event> events;
};

Parsed parse(std::string_view body, std::vector<size_t> pieces) {
  PieceReader in(body, std::move(pieces));
  // Room for every event the body can hold, so the parser never waits on a
  // queue that nothing drains: an event needs at least one line.
  core::Queue<anthropic::Event> q(body.size() + 2);
  Parsed out;
  out.outcome = Outcome(anthropic::parseSSE(core::Context::Background(), in, q));
  q.Close();
  while (auto ev = q.Receive()) out.events.push_back(std::move(*ev));
  return out;
}

void same(const Parsed& a, const Parsed& b, std::string_view how) {
  Check(a.outcome == b.outcome, core::Cat("the parse outcome depends on the cuts (", how, ")"),
        a.outcome + " vs " + b.outcome);
  Check(a.events.size() == b.events.size(), core::Cat("the event count depends on the cuts (", how, ")"));
  for (size_t i = 0; i < a.events.size(); ++i) {
    if (a.events[i] == b.events[i]) continue;
    auto x = json::Marshal(a.events[i]);
    auto y = json::Marshal(b.events[i]);
    Violation(core::Cat("event ", i, " depends on the cuts (", how, ")"),
              (x ? *x : std::string("?")) + " vs " + (y ? *y : std::string("?")));
  }
}

std::vector<std::string> translate(const std::vector<anthropic::Event>& events) {
  translate::Translator t = translate::NewTranslator();
  std::vector<std::string> out;
  for (const anthropic::Event& ev : events) {
    std::vector<canonical::TurnEvent> got = t.Translate(ev);
    Check(got.size() <= 1, "one api event gave more than one turn event");
    for (const canonical::TurnEvent& te : got) {
      auto text = json::Marshal(te);
      Check(bool(text), "a translated turn event cannot be written", text ? "" : text.error().Message());
      out.push_back(std::move(*text));
    }
  }
  return out;
}

}  // namespace

void SSETarget(std::string_view data) {
  if (data.empty()) return;
  const uint64_t seed = static_cast<unsigned char>(data[0]);
  std::string_view body = data.substr(1);

  Parsed whole = parse(body, {});
  same(whole, parse(body, {1}), "a byte per read");
  same(whole, parse(body, PieceSizes(seed, body.size())), "pieces");

  // The translator is fed the same events however they arrived, so one run
  // over them, twice, must agree with itself and never fail.
  std::vector<std::string> a = translate(whole.events);
  Check(a == translate(whole.events), "translation is not deterministic");
}

}  // namespace fuzzing
