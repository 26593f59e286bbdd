/*
 * Hands out call ids by atomic addition: 1, 3, 5 for "plugin", 2, 4, 6 for other roles.
 */
#include "mcp/id.h"

namespace mcp {

// fetch_add returns the value before the addition, so the step is added again: from -1 the first
// id is 1.
int64_t IdAllocator::next() { return last_.fetch_add(step_, std::memory_order_relaxed) + step_; }

std::unique_ptr<IdAllocator> newIDAllocator(std::string_view role) {
  return std::make_unique<IdAllocator>(role == "plugin" ? -1 : 0, 2);
}

}  // namespace mcp
