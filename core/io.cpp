#include "core/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace core {

Error EndOfInputError() { return Error("EOF", Kind::EndOfInput); }
Error UnexpectedEndOfInputError() { return Error("unexpected EOF", Kind::UnexpectedEnd); }

BufferedReader::BufferedReader(Reader& in, size_t size) : in_(in), buf_(size, '\0') {}
BufferedReader::BufferedReader(std::unique_ptr<Reader> owned, size_t size)
    : owned_(std::move(owned)), in_(*owned_), buf_(size, '\0') {}

Status BufferedReader::fill() {
  pos_ = 0;
  end_ = 0;
  auto n = in_.Read(buf_.data(), buf_.size());
  if (!n) return Fail(n);
  end_ = *n;
  return {};
}

Result<size_t> BufferedReader::Read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    // A large read bypasses the buffer rather than copying through it.
    if (n >= buf_.size()) return in_.Read(out, n);
    if (auto st = fill(); !st) return Fail(st);
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status BufferedReader::ReadLine(std::string& line, size_t maxLen) {
  for (;;) {
    if (pos_ == end_) {
      if (auto st = fill(); !st) return st;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    if (line.size() + take > maxLen) return Fail("line too long");
    line.append(start, take);
    pos_ += take;
    if (nl) return {};
  }
}

Status BufferedReader::ReadFull(std::string& out, size_t n) {
  size_t got = 0;
  char chunk[16384];
  while (got < n) {
    size_t want = std::min(n - got, sizeof chunk);
    auto r = Read(chunk, want);
    if (!r) {
      if (r.error().Is(Kind::EndOfInput) && got > 0) return Fail(UnexpectedEndOfInputError());
      return Fail(r);
    }
    out.append(chunk, *r);
    got += *r;
  }
  return {};
}

namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The host may hand over its ends of the pipes with O_NONBLOCK set, and the
// flag belongs to the open file, shared with the host, so it is not ours to
// clear. A read or write that would block waits here for the descriptor
// instead, as a blocking one would have. Whatever poll reports (readiness,
// hang-up, an error) the caller's next call tells the outcome.
Status awaitReady(int fd, short events, std::string_view op) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return {};
    if (errno != EINTR) return Fail(Cat(op, ": poll: ", std::strerror(errno)));
  }
}

}  // namespace

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Fail(EndOfInputError());
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) {
      if (auto st = awaitReady(fd_, POLLIN, "read"); !st) return Fail(st);
      continue;
    }
    return Fail(Cat("read: ", std::strerror(errno)));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    // The rest of a partly written frame follows once there is room, so
    // the reader never sees half a frame followed by another.
    if (wouldBlock(errno)) {
      if (auto st = awaitReady(fd_, POLLOUT, "write"); !st) return st;
      continue;
    }
    return Fail(Cat("write: ", std::strerror(errno)));
  }
  return {};
}

}  // namespace core
