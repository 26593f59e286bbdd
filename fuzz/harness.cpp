/*
 * Cuts input into repeatable pieces, joins recorded writes and turns a broken property into an
 * abort. PieceSizes derives a list from a seed and the input length, which PieceReader can cycle
 * through as it copies bytes out. Compact and AwaitWork end in Violation on failure, so they
 * return only when their condition held.
 */
#include "fuzz/harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "core/task.h"
#include "core/json/writer.h"

namespace fuzzing {

void Violation(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::string q = core::Quote(detail);
    std::fprintf(stderr, "  detail: %s\n", q.c_str());
  }
  std::abort();
}

std::string Outcome(const core::Status& st) { return st ? std::string("ok") : st.error().Message(); }

core::Result<size_t> PieceReader::Read(char* buf, size_t n) {
  if (pos_ >= data_.size()) return core::Fail(core::EndOfInputError());
  size_t want = data_.size() - pos_;
  if (!sizes_.empty()) {
    // A piece cut short by the caller's buffer is not resumed: with sizes {5, 2} and a 3-byte
    // buffer, the reads give 3, then 2.
    size_t s = sizes_[next_++ % sizes_.size()];
    if (s != 0) want = std::min(want, s);
  }
  size_t k = std::min(n, want);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::vector<size_t> PieceSizes(uint64_t seed, size_t total) {
  // splitmix64: cheap, well mixed, and the same everywhere.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + total;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // The low bits pick how coarse the pieces are, so small pieces (cuts inside
  // CR LF, inside a "data:" prefix, inside a UTF-8 sequence) stay common.
  // Long bodies get coarser pieces, so a run stays near kMaxPieces reads.
  static constexpr size_t kScales[] = {2, 4, 16, 64, 512, 8192};
  constexpr size_t kMaxPieces = 4096;
  // Pieces average about half of scale, hence the factor 2: 1 MiB gives at least 512, so some
  // 4,088 pieces of about 256 bytes.
  const size_t scale = std::max(kScales[seed % std::size(kScales)], 2 * total / kMaxPieces);
  std::vector<size_t> sizes;
  size_t covered = 0;
  // The cap may stop this short of total; PieceReader then starts the list over.
  while (covered < total && sizes.size() < kMaxPieces) {
    // The 1 keeps out zero, which PieceReader takes as no cut.
    size_t s = 1 + next() % scale;
    sizes.push_back(s);
    covered += s;
  }
  return sizes;
}

std::string RecordingWriter::Data() const {
  std::string all;
  for (const auto& w : Writes) all += w;
  return all;
}

std::string Compact(const json::Raw& raw, std::string_view where) {
  json::Encoder e;
  auto st = e.RawText(raw.Text);
  if (!st) Violation(core::Cat(where, ": a raw value that was read cannot be written: ", st.error().Message()), raw.Text);
  return e.Take();
}

void AwaitWork(std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (core::WorkInFlight() > 0) {
    Check(std::chrono::steady_clock::now() < deadline, what);
    std::this_thread::yield();
  }
}

}  // namespace fuzzing
