#include "mcp/id.h"

namespace mcp {

int64_t idAllocator::next() { return last.fetch_add(step, std::memory_order_relaxed) + step; }

std::unique_ptr<idAllocator> newIDAllocator(std::string_view role) {
  return std::make_unique<idAllocator>(role == "plugin" ? -1 : 0, 2);
}

}  // namespace mcp
