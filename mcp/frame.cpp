/*
 * Turns a byte stream into checked messages and messages back into bytes. Reading collects header
 * lines up to an empty one, checks the announced length before any of the body is read, then
 * parses the body and its version field. Writing encodes the body first, because the header needs
 * its size in bytes. The three predicates at the end sort a parsed message by which of its fields
 * are present, and some messages fit none of them.
 */
#include "mcp/frame.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/format.h"

namespace mcp {
namespace {

// The body buffer grows with the bytes that arrive; this is only a head start
// for ordinary frames, so an announced length never reserves memory by itself.
constexpr size_t kInitialBodyReserve = size_t{64} << 10;

constexpr std::string_view kVersion = "2.0";

// A fixed set, so the result does not depend on the locale as std::isspace does.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Header names match in any letter case; only A to Z are folded and other bytes must be equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// By hand, because std::from_chars refuses a leading '+'.
core::Result<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Catches empty text as well as a lone sign.
  if (i == s.size()) return core::Fail("invalid syntax");
  // The negative range reaches one further than the positive, so the limit depends on the sign.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return core::Fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d > limit without overflowing. With v = 922337203685477580 and a positive
    // limit, the digit 7 passes and gives the maximum, while 8 is refused.
    if (v > (limit - d) / 10) return core::Fail("value out of range");
    v = v * 10 + d;
  }
  // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
  if (negative) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::string ErrorText(const Error& e) { return core::Cat("rpc error ", e.Code, ": ", e.Message); }

core::Error AsError(Error rec) {
  // The text must be built before rec is moved away.
  std::string text = ErrorText(rec);
  return core::Error::WithDetail(std::move(text), std::move(rec));
}

core::Result<Frame> ReadFrame(core::BufferedReader& r) {
  int64_t contentLength = -1;
  bool first = true;
  for (;; first = false) {
    std::string line;
    if (auto st = r.ReadLine(line, kMaxHeaderLine); !st) {
      // Only an end before the frame's first byte is the clean end between
      // frames; anywhere later the frame was cut off.
      if (first && line.empty() && st.error().Is(core::Kind::EndOfInput)) return core::Fail(st);
      return core::Wrap("read header", st);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Line ends are stripped above, so a bare "\n" ends the header section just as "\r\n" does.
    if (line.empty()) break;

    size_t colon = line.find(':');
    if (colon == std::string::npos) return core::Fail(core::Cat("malformed header line ", core::Quote(line)));
    std::string_view name = TrimSpace(std::string_view(line).substr(0, colon));
    std::string_view value = TrimSpace(std::string_view(line).substr(colon + 1));
    // Other headers are skipped, but they still need a colon to get this far.
    if (!EqualFoldASCII(name, "Content-Length")) continue;
    auto n = parseInt64(value);
    if (!n) {
      return core::Wrap(core::Cat("bad Content-Length ", core::Quote(value)), n);
    }
    // If the header is repeated, the last value counts.
    contentLength = *n;
  }

  // -1 from the start means no length was seen; a negative announced value is refused here too.
  if (contentLength < 0) return core::Fail("missing Content-Length header");
  if (contentLength == 0) return core::Fail("Content-Length: 0");
  if (contentLength > kMaxBody) {
    return core::Fail(core::Cat("Content-Length ", contentLength, " exceeds limit of ", kMaxBody, " bytes"));
  }

  const size_t length = static_cast<size_t>(contentLength);
  std::string body;
  body.reserve(std::min(length, kInitialBodyReserve));
  if (auto st = r.ReadFull(body, length); !st) {
    return core::Wrap(core::Cat("read body (", contentLength, " bytes)"), st);
  }

  Frame f;
  if (auto st = json::Unmarshal(body, f); !st) {
    std::string message = core::Cat("parse json: ", st.error().Message(), " (body=", core::Quote(body), ")");
    return core::WrapAs(std::move(message), st);
  }
  if (f.JSONRPC != kVersion) {
    return core::Fail(core::Cat("jsonrpc field = ", core::Quote(f.JSONRPC), ", want ", core::Quote(kVersion)));
  }
  return f;
}

core::Result<std::string> EncodeFrame(Frame f) {
  // The frame is a copy, so filling in the version does not touch the caller's.
  if (f.JSONRPC.empty()) f.JSONRPC = kVersion;
  auto body = json::Marshal(f);
  if (!body) return core::Wrap("marshal", body);
  std::string wire = core::Cat("Content-Length: ", body->size(), "\r\n\r\n");
  wire.append(*body);
  return wire;
}

core::Status WriteFrame(core::Writer& w, Frame f) {
  if (f.JSONRPC.empty()) f.JSONRPC = kVersion;
  auto body = json::Marshal(f);
  if (!body) return core::Wrap("marshal", body);
  if (auto st = w.Write(core::Cat("Content-Length: ", body->size(), "\r\n\r\n")); !st) {
    return core::Wrap("write header", st);
  }
  // The header is already out, so a failure here leaves the stream in the middle of a frame.
  if (auto st = w.Write(*body); !st) return core::Wrap("write body", st);
  return {};
}

bool IsResponse(const Frame& f) {
  // An id alone is not enough: without a result or an error the frame is no response, and without
  // a method no request either.
  return f.ID.Present() && f.Method.empty() && (f.Result.Present() || f.Error.has_value());
}

bool IsRequest(const Frame& f) {
  return f.ID.Present() && !f.Method.empty() && !f.Result.Present() && !f.Error.has_value();
}

// Result and error are not looked at, so a method without an id counts even when a result comes
// with it.
bool IsNotification(const Frame& f) { return !f.ID.Present() && !f.Method.empty(); }

}  // namespace mcp
