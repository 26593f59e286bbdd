#pragma once
// What the fuzz targets share: byte streams over the fuzzer's input that hand
// it out in chosen pieces, a writer that records each write, and the one way
// a target reports a broken property (print and abort, so libFuzzer keeps the
// input and the regression test fails loudly).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/json/value.h"

namespace fuzzing {

// Reports a property that does not hold and aborts.
[[noreturn]] void Violation(std::string_view what, std::string_view detail = {});

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Violation(what, detail);
}

// The error's message, or "ok": results compared across runs in one string.
std::string Outcome(const core::Status& st);

// Hands out its bytes in the given piece sizes (cycled), each read also
// capped by the caller's buffer. A zero in sizes means "the rest at once".
class PieceReader final : public core::Reader {
 public:
  PieceReader(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Piece sizes drawn from seed: a small deterministic generator, so the same
// input always cuts the same way and a saved crash reproduces.
std::vector<size_t> PieceSizes(uint64_t seed, size_t total);

class RecordingWriter final : public core::Writer {
 public:
  core::Status Write(std::string_view data) override {
    Writes.emplace_back(data);
    return {};
  }
  std::string Data() const;
  std::vector<std::string> Writes;
};

// The compact form of a raw value as the writer emits it; fails the
// property when the writer refuses a value that was read successfully.
std::string Compact(const json::Raw& raw, std::string_view where);

// Waits, yielding, until every task, blocking job and thread the code under
// test started has finished (core::WorkInFlight). Generous: it only runs out
// (failing with what) when a task never ends, which is itself a fault.
void AwaitWork(std::string_view what);

}  // namespace fuzzing
