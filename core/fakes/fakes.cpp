/*
 * Implements in-memory streams for tests. StringReader serves fixed bytes and sits under the
 * buffered inputs, while RecordingWriter keeps each accepted write as a separate entry. Pipe joins
 * a writing and a reading thread through one mutex and one condition variable. FrameCollector
 * parses the header and body layout that Framed produces.
 */
#include "core/fakes/fakes.h"

#include <algorithm>
#include <cstring>

namespace fakes {

core::Result<size_t> StringReader::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return core::Fail(core::EndOfInputError());
  // The smallest of the room, the bytes left and the per-read cap: with a cap of 1, "abc" takes
  // three calls.
  size_t k = std::min({n, data_.size() - pos_, max_});
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

core::BufferedReader BufferedInput(std::string_view data) {
  return core::BufferedReader(std::make_unique<StringReader>(std::string(data)));
}

core::BufferedReader OneByteInput(std::string_view data) {
  return core::BufferedReader(std::make_unique<StringReader>(std::string(data), 1));
}

core::Status RecordingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  ++count_;
  // The count rises before the test, so failAt 2 lets one write through. From then on each write
  // fails, and a failed write is not recorded.
  if (failAt_ != 0 && count_ >= failAt_) return core::Fail("write failed");
  writes_.emplace_back(data);
  return {};
}

std::string RecordingWriter::Data() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

std::vector<std::string> RecordingWriter::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

core::Result<size_t> Pipe::Read(char* buf, size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pos_ < data_.size() || closed_; });
  // Unread bytes come before the closed flag: after CloseWrite a reader still gets what is
  // buffered, and only then the end.
  if (pos_ >= data_.size()) return core::Fail(core::EndOfInputError());
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
  }
  cv_.notify_all();  // a writer may wait for room
  return k;
}

core::Status Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  // Capacity is checked before the append and the write is never split, so it can be overshot:
  // with capacity 4 and 3 bytes unread, a 10-byte write is accepted and leaves 13.
  cv_.wait(lock, [&] { return data_.size() - pos_ < capacity_ || broken_ || closed_; });
  if (broken_ || closed_) return core::Fail("write: broken pipe");
  data_.append(data);
  cv_.notify_all();
  return {};
}

void Pipe::CloseWrite() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Pipe::BreakWrite() {
  std::lock_guard lock(mu_);
  broken_ = true;
  // Wakes writers waiting for room so that they fail now. Read does not look at this flag.
  cv_.notify_all();
}

std::optional<std::string> FrameCollector::Next() {
  size_t length = 0;
  bool sawLength = false;
  for (;;) {
    std::string line;
    // ReadLine appends, hence the fresh line on each pass. Any failure, not only end of input,
    // ends in an absent frame.
    if (auto st = in_.ReadLine(line, 1 << 20); !st) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) {
      // A blank line closes the header only once a length was seen; earlier blank lines are
      // skipped.
      if (sawLength) break;
      continue;
    }
    constexpr std::string_view kName = "Content-Length: ";
    if (line.rfind(kName, 0) == 0) {
      length = std::stoull(line.substr(kName.size()));
      sawLength = true;
    }
  }
  std::string body;
  if (auto st = in_.ReadFull(body, length); !st) return std::nullopt;
  return body;
}

std::string Framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace fakes
