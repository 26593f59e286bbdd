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

// Inputs stay a few KB, far below the line reader's first buffer. The top
// seeds put one line longer than that buffer in front of the body, made of
// the body's own bytes, so the buffer's growth and the moves after it meet
// arbitrary cuts too. It is a comment line, except for the last seed, where
// it is a data line joined to the body's first event: decoding (and
// repairing) that much data is slow, and would otherwise fill the corpus.
constexpr size_t kLongLine = anthropic::kInitialLineBuffer * 2 + 4096;
constexpr uint64_t kFirstLongLineSeed = 0xF0;
constexpr uint64_t kLongDataSeed = 0xFF;

std::string withLongLine(std::string_view body, uint64_t seed) {
  std::string out(seed == kLongDataSeed ? "data: " : ": ");
  std::string filler;
  for (char c : body) {
    if (c != '\n' && c != '\r') filler.push_back(c);
  }
  if (filler.empty()) filler = "x";
  while (out.size() < kLongLine) out.append(filler);
  out.push_back('\n');
  out.append(body);
  return out;
}

}  // namespace

void SSETarget(std::string_view data) {
  if (data.empty()) return;
  const uint64_t seed = static_cast<unsigned char>(data[0]);
  std::string_view body = data.substr(1);
  std::string inflated;
  if (seed >= kFirstLongLineSeed) {
    inflated = withLongLine(body, seed);
    body = inflated;
  }

  Parsed whole = parse(body, {});
  // A byte per read over a long body costs more than the rest together.
  if (inflated.empty()) same(whole, parse(body, {1}), "a byte per read");
  same(whole, parse(body, PieceSizes(seed, body.size())), "pieces");

  // The translator is fed the same events however they arrived, so one run
  // over them, twice, must agree with itself and never fail.
  std::vector<std::string> a = translate(whole.events);
  Check(a == translate(whole.events), "translation is not deterministic");
}

}  // namespace fuzzing
