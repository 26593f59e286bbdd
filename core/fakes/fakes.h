#pragma once
// Test doubles for streams: readers over fixed bytes (whole or one byte per
// call), writers that record or fail, and an in-memory pipe whose reading end
// blocks until the writing end sends or closes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/io.h"

namespace fakes {

class StringReader final : public core::Reader {
 public:
  explicit StringReader(std::string data, size_t maxPerRead = SIZE_MAX)
      : data_(std::move(data)), max_(maxPerRead) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t max_;
};

// A buffered reader over the bytes, as the frame codec takes it.
core::BufferedReader BufferedInput(std::string_view data);
// The same, but each underlying read yields one byte.
core::BufferedReader OneByteInput(std::string_view data);

class RecordingWriter final : public core::Writer {
 public:
  // failAt: the 1-based number of the write that fails, 0 for never.
  explicit RecordingWriter(int failAt = 0) : failAt_(failAt) {}
  core::Status Write(std::string_view data) override;
  std::string Data() const;
  std::vector<std::string> Writes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  int failAt_;
  int count_ = 0;
};

// One direction of an in-memory stream. Write appends and wakes the reader;
// CloseWrite makes the reader see end of input once the data is consumed.
class Pipe final : public core::Reader, public core::Writer {
 public:
  // A write waits while capacity bytes or more are unread, as a full pipe
  // makes its writer wait (the default never does).
  explicit Pipe(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Status Write(std::string_view data) override;
  void CloseWrite();
  // Makes every later Write fail, as a closed output would.
  void BreakWrite();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t capacity_;
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
  bool broken_ = false;
};

// Reads whole frames written to a Pipe (or any byte stream) for the host side
// of a test: blocks until a complete "Content-Length" frame body is available.
class FrameCollector {
 public:
  explicit FrameCollector(core::Reader& in) : in_(in, 1 << 16) {}
  // The next frame's body, or absent at end of input.
  std::optional<std::string> Next();

 private:
  core::BufferedReader in_;
};

// Frames a JSON body as the host would send it.
std::string Framed(std::string_view body);

}  // namespace fakes
