/*
 * Builds a repeatable streamed model answer as server-sent event text, with no clock or random
 * source. SeedPrompt puts a seed into a prompt and FindSeed recovers it from a request body, so
 * both ends can agree on the text without sharing state. RenderTurn then writes the whole turn for
 * that seed, taking each delta from DeltaText and escaping it into JSON.
 */
#include "bench/turn.h"

#include <array>
#include <charconv>

namespace bench {
namespace {

// Holds no character that JSON escapes, so FindSeed can match it in a raw body without parsing.
constexpr std::string_view kSeedMarker = "bench seed ";

// Short pieces as a model streams them: words with their leading blank,
// punctuation, paragraph breaks, and the characters that JSON writers treat
// specially (quotes, backslash, control characters, <>&, non-ASCII).
constexpr std::array<std::string_view, 32> kPieces{
    "Hello",       " there",   "!",          " Here",          "'s",      " a",
    " short",      " story",   ".\n\n",      " The",           " café",   " on",
    " the",        " corner",  " served",    " \"espresso\"",  " & ",     "<b>bold</b>",
    " \xF0\x9F\x99\x82", " \xE2\x80\x94", " tab\tstop", " back\\slash", " 1,234", " naïve",
    " \xE6\x9D\xB1\xE4\xBA\xAC", " if (a < b)", " {", " return x;", " }", "\n",
    " and then", " the end",
};

void appendEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    // Unsigned, because where char is signed the UTF-8 bytes above 0x7f would be negative and fall
    // into the control branch below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

// The blank line ends the event, so data must be a single line; a raw newline in it would cut the
// event short.
void appendEvent(std::string& out, std::string_view name, std::string_view data) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

}  // namespace

// Seed 3 starts at 39 % 32 = 7, " story", then 46 % 32 = 14, " served". The text repeats every 32
// deltas, and seeds equal modulo 32 give the same text.
std::string_view DeltaText(uint64_t seed, size_t i) {
  // 7 and 13 are prime to the pool size, so neighbouring deltas and
  // neighbouring streams differ.
  return kPieces[(i * 7 + seed * 13) % kPieces.size()];
}

std::string SeedPrompt(uint64_t seed) {
  return std::string(kSeedMarker) + std::to_string(seed) + ": tell me a short story";
}

std::optional<uint64_t> FindSeed(std::string_view body) {
  size_t at = body.find(kSeedMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = body.data() + at + kSeedMarker.size();
  uint64_t seed = 0;
  auto [end, ec] = std::from_chars(first, body.data() + body.size(), seed);
  // Parsing stops at the first non-digit, the colon in SeedPrompt's text. Missing digits or a
  // number beyond 64 bits yield no seed.
  if (ec != std::errc() || end == first) return std::nullopt;
  return seed;
}

std::string RenderTurn(uint64_t seed, size_t events) {
  std::string out;
  out.reserve(events * 128);
  const std::string tokens = std::to_string(kInputTokens);
  appendEvent(out, "message_start",
              "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_bench_" + std::to_string(seed) +
                  "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"MiniMax-M2.7\",\"content\":[],"
                  "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":" +
                  tokens + ",\"output_tokens\":1}}}");
  appendEvent(out, "content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  std::string data;
  // Added on the left rather than subtracted from events, which is unsigned and would wrap for a
  // small count; such a turn gets no deltas but keeps its opening and closing events.
  for (size_t i = 0; i + kEnvelopeEvents < events; ++i) {
    data = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    appendEscaped(data, DeltaText(seed, i));
    data += "\"}}";
    appendEvent(out, "content_block_delta", data);
  }
  appendEvent(out, "content_block_stop", R"({"type":"content_block_stop","index":0})");
  appendEvent(out, "message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":)" +
                  tokens + ",\"output_tokens\":" + std::to_string(OutputTokens(events)) + "}}");
  appendEvent(out, "message_stop", R"({"type":"message_stop"})");
  return out;
}

}  // namespace bench
