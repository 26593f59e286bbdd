#include "anthropic/sse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/json/fields.h"
#include "core/utf8.h"

namespace anthropic {
namespace {

// A reader that keeps returning nothing is broken; give up rather than spin.
constexpr int kMaxEmptyReads = 100;

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character that s starts with, or 0.
size_t leadingSpace(std::string_view s) {
  uint32_t r = 0;
  size_t n = core::utf8::Decode(s, r);
  return n > 0 && isSpaceRune(r) ? n : 0;
}

// Length of the white-space character that s ends with, or 0. Every white-
// space character is at most three bytes long in UTF-8.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    uint32_t r = 0;
    if (core::utf8::Decode(s.substr(s.size() - n), r) == n) return isSpaceRune(r) ? n : 0;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

SSEScanner::SSEScanner() : buf_(new char[kInitialLineBuffer]), size_(kInitialLineBuffer) {}

core::Result<std::span<char>> SSEScanner::Space() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == size_) {
    if (size_ >= kMaxLineLength) return core::Fail("line too long");
    const size_t grown = std::min(size_ * 2, kMaxLineLength);
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    size_ = grown;
  }
  return std::span<char>(buf_.get() + end_, size_ - end_);
}

core::Result<SSEScanner::Step> SSEScanner::Next(std::string_view& data) {
  if (handedOut_) {
    data_.clear();
    handedOut_ = false;
  }
  for (;;) {
    std::string_view line;
    const char* from = buf_.get() + start_ + scanned_;
    if (const void* nl = std::memchr(from, '\n', end_ - start_ - scanned_)) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
      line = std::string_view(buf_.get() + start_, at - start_);
      start_ = at + 1;
      scanned_ = 0;
    } else {
      scanned_ = end_ - start_;
      if (!eof_) return Step::NeedInput;
      if (start_ == end_) {
        // No line left: what is gathered is the last event.
        if (finished_ || data_.empty()) {
          finished_ = true;
          return Step::Done;
        }
        finished_ = true;
        data = data_;
        handedOut_ = true;
        return Step::Event;
      }
      // A last line without its line feed still counts.
      line = std::string_view(buf_.get() + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (data_.empty()) continue;
      data = data_;
      handedOut_ = true;
      return Step::Event;
    }
    if (line.starts_with("data:")) {
      std::string_view value = trimSpace(line.substr(5));
      const size_t grown = data_.size() + (data_.empty() ? 0 : 1) + value.size();
      if (grown > kMaxEventData) return core::Fail(core::Cat("event data longer than ", kMaxEventData, " bytes"));
      if (!data_.empty()) data_.push_back('\n');
      data_.append(value);
    }
    // Event names, ids, retry hints and comments carry nothing used here.
  }
}

namespace {

// Data that is not an event is dropped: one bad event must not end a stream
// that may still carry the answer.
bool decodeEvent(std::string_view data, Event& event) { return static_cast<bool>(json::Unmarshal(data, event)); }

}  // namespace

core::Status parseSSE(const core::Context& ctx, core::Reader& body, core::Queue<Event>& out) {
  SSEScanner scanner;
  int emptyReads = 0;
  for (;;) {
    if (ctx.Done()) return core::Fail(ctx.Reason());
    std::string_view data;
    auto step = scanner.Next(data);
    if (!step) return core::Wrap("sse scan", step);
    if (*step == SSEScanner::Step::Done) return {};
    if (*step == SSEScanner::Step::Event) {
      Event event;  // fresh, so nothing carries over from the previous event
      if (!decodeEvent(data, event)) continue;
      if (auto st = out.Send(ctx, std::move(event)); !st) return st;
      continue;
    }
    auto space = scanner.Space();
    if (!space) return core::Wrap("sse scan", space);
    auto n = body.Read(space->data(), space->size());
    if (!n) {
      if (!n.error().Is(core::Kind::EndOfInput)) return core::Wrap("sse scan", n);
      scanner.End();
      continue;
    }
    // A reader that keeps returning nothing is broken; give up rather than spin.
    if (*n == 0 && ++emptyReads >= kMaxEmptyReads) {
      return core::Fail(core::Wrap("sse scan", core::Error("body reads return no data")));
    }
    scanner.Commit(*n);
  }
}

core::Task<core::Status> parseSSEAsync(const core::Context& ctx, HTTPResponse& body, core::Queue<Event>& out) {
  SSEScanner scanner;
  for (;;) {
    std::string_view data;
    auto step = scanner.Next(data);
    if (!step) co_return core::Wrap("sse scan", step);
    if (*step == SSEScanner::Step::Done) co_return core::Status{};
    if (*step == SSEScanner::Step::Event) {
      // Between events, so that a body that never runs dry still stops; a
      // cancellation that finds the reader waiting for bytes is the read's
      // failure ("sse scan: ..."), whichever comes first.
      if (ctx.Done()) co_return core::Fail(ctx.Reason());
      Event event;
      if (!decodeEvent(data, event)) continue;
      if (auto st = co_await out.AsyncSend(ctx, std::move(event)); !st) co_return st;
      continue;
    }
    auto space = scanner.Space();
    if (!space) co_return core::Wrap("sse scan", space);
    // A read of nothing (a wake-up that brought no bytes) simply reads again:
    // the transfer's own wait is what stops a stalled body.
    auto n = co_await body.Read(space->data(), space->size());
    if (!n) {
      if (!n.error().Is(core::Kind::EndOfInput)) co_return core::Wrap("sse scan", n);
      scanner.End();
      continue;
    }
    scanner.Commit(*n);
  }
}

}  // namespace anthropic
