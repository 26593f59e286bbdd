#include "anthropic/sse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Splits the body into lines. The buffer starts at kInitialLineBuffer and
// doubles only while one line does not fit, up to kMaxLineLength.
class lineReader {
 public:
  // The storage is left uninitialised: with hundreds of streams open, only
  // the bytes a stream actually reads should cost resident memory.
  explicit lineReader(core::Reader& in) : in_(in), buf_(new char[kInitialLineBuffer]), size_(kInitialLineBuffer) {}

  // The next line without its line end (LF, or CR LF), valid until the next
  // call. Fails with EndOfInput when no line is left.
  core::Result<std::string_view> next() {
    int emptyReads = 0;
    for (;;) {
      const char* from = buf_.get() + start_ + scanned_;
      if (const void* nl = std::memchr(from, '\n', end_ - start_ - scanned_)) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
        return take(at, at + 1);
      }
      scanned_ = end_ - start_;
      if (eof_) {
        if (start_ == end_) return std::unexpected(core::EndOfInputError());
        return take(end_, end_);
      }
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
      auto n = in_.Read(buf_.get() + end_, size_ - end_);
      if (!n) {
        if (!n.error().Is(core::Kind::EndOfInput)) return std::unexpected(std::move(n.error()));
        eof_ = true;
        continue;
      }
      if (*n == 0 && ++emptyReads >= kMaxEmptyReads) return core::Fail("body reads return no data");
      end_ += *n;
    }
  }

 private:
  // The line [start_, lineEnd), consuming up to next.
  std::string_view take(size_t lineEnd, size_t next) {
    std::string_view line(buf_.get() + start_, lineEnd - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next;
    scanned_ = 0;
    return line;
  }

  core::Reader& in_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after start_ already known to hold no LF
  bool eof_ = false;
};

core::Error contextError(const core::Context& ctx) { return ctx.Err().value_or(core::CanceledError()); }

}  // namespace

core::Status parseSSE(const core::Context& ctx, core::Reader& body, core::Queue<Event>& out) {
  // Emptied after each event but never shrunk, so a stream of similar events
  // allocates once.
  std::string dataBuf;
  lineReader lines(body);

  auto dispatch = [&]() -> core::Status {
    if (dataBuf.empty()) return {};
    Event event;  // fresh, so nothing carries over from the previous event
    auto decoded = json::Unmarshal(dataBuf, event);
    dataBuf.clear();
    // Data that is not an event is dropped: one bad event must not end a
    // stream that may still carry the answer.
    if (!decoded) return {};
    return out.Send(ctx, std::move(event));
  };

  for (;;) {
    auto line = lines.next();
    if (!line) {
      if (line.error().Is(core::Kind::EndOfInput)) break;
      return std::unexpected(core::Wrap("sse scan", std::move(line.error())));
    }
    if (ctx.Done()) return std::unexpected(contextError(ctx));
    std::string_view l = *line;
    if (l.empty()) {
      if (auto st = dispatch(); !st) return st;
      continue;
    }
    if (l.starts_with("data:")) {
      std::string_view value = trimSpace(l.substr(5));
      if (!dataBuf.empty()) dataBuf.push_back('\n');
      dataBuf.append(value);
    }
    // Event names, ids, retry hints and comments carry nothing used here.
  }
  return dispatch();
}

}  // namespace anthropic
