#pragma once
// Ids for outgoing calls. Each side draws from its own parity (the plugin the
// odd numbers, the host the even ones), so the two ends of one link never
// pick the same id for their calls.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace mcp {

class IdAllocator {
 public:
  IdAllocator(int64_t start, int64_t step) : last_(start), step_(step) {}
  IdAllocator(const IdAllocator&) = delete;
  IdAllocator& operator=(const IdAllocator&) = delete;

  // A fresh id; safe from any task, never repeats for one allocator.
  int64_t next();

 private:
  std::atomic<int64_t> last_;
  const int64_t step_;
};

// The plugin side starts at -1 and the host (or any other role) at 0, both
// with step 2.
std::unique_ptr<IdAllocator> newIDAllocator(std::string_view role);

}  // namespace mcp
