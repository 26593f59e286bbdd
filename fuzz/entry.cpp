// The libFuzzer entry; ORVANE_FUZZ_TARGET is the name of the row of
// fuzzing::kTargets this binary runs, looked up as it compiles.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/targets.h"

namespace {

constexpr const fuzzing::Target* target = fuzzing::FindTarget(ORVANE_FUZZ_TARGET);
static_assert(target != nullptr, "ORVANE_FUZZ_TARGET names no row of fuzzing::kTargets");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  target->Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
