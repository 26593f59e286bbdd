#pragma once
// Byte streams: the reader and writer interfaces the wire protocol runs on,
// a buffered reader, and the file-descriptor ends used for stdin and stdout.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes (at least one). At the end of the stream it fails with
  // an error of kind EndOfInput.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

Error EndOfInputError();           // "EOF", kind EndOfInput
Error UnexpectedEndOfInputError();  // "unexpected EOF", kind UnexpectedEnd

class BufferedReader final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(Reader& in, size_t size = kDefaultSize);
  BufferedReader(std::unique_ptr<Reader> owned, size_t size = kDefaultSize);

  size_t BufferSize() const { return buf_.size(); }

  Result<size_t> Read(char* buf, size_t n) override;

  // Appends bytes up to and including the next LF to line. Fails with
  // EndOfInput when the stream ends first; bytes read before the end stay in
  // line so the caller can tell an empty tail from a partial one.
  Status ReadLine(std::string& line, size_t maxLen);

  // Reads exactly n bytes, appending them to out as they arrive (so an
  // announced length reserves nothing). Ends with EndOfInput when no byte
  // arrived and UnexpectedEnd when only some did.
  Status ReadFull(std::string& out, size_t n);

 private:
  Status fill();
  std::unique_ptr<Reader> owned_;
  Reader& in_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads a file descriptor; retries on EINTR, and waits for input when the
// descriptor is non-blocking.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Writes a file descriptor unbuffered; retries on EINTR and short writes, and
// waits for room when the descriptor is non-blocking.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace core
