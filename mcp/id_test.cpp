/*
 * Checks the id sequences of each role and that threads sharing one allocator never draw the same
 * id.
 */
#include "mcp/id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace mcp {
namespace {

// An unknown role must count like the host, since only "plugin" selects the odd numbers.
TEST(IDAllocator, ParityByRole) {
  struct Case {
    const char* role;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"plugin", {1, 3, 5}},
      {"host", {2, 4, 6}},
      {"other", {2, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    auto ids = newIDAllocator(c.role);
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(ids->next());
    EXPECT_EQ(got, c.want);
  }
}

TEST(IDAllocator, NeverRepeatsAcrossTasks) {
  constexpr int kTasks = 8;
  constexpr int kPerTask = 1000;
  auto ids = newIDAllocator("plugin");
  std::vector<std::vector<int64_t>> drawn(kTasks);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it. Each thread fills only its own vector,
    // so the vectors need no lock.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) drawn[t].push_back(ids->next());
    });
  }
  for (auto& t : tasks) t.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // A set drops duplicates, so 8000 entries prove that no id came twice.
  EXPECT_EQ(all.size(), size_t{kTasks * kPerTask});
  EXPECT_EQ(*all.begin(), 1);
  // With 8000 ids from 1 in steps of 2 the last is 15999, so none was skipped either.
  EXPECT_EQ(*all.rbegin(), 2 * kTasks * kPerTask - 1);
}

}  // namespace
}  // namespace mcp
