#include "core/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "core/task.h"
#include "core/testing/status_matchers.h"

namespace core {
namespace {

using core::test::FailsWith;

using namespace std::chrono_literals;

Loop& first() { return *Runtime::Get().At(0); }

Task<std::vector<int>> receiveAll(Queue<int>& q) {
  std::vector<int> got;
  while (auto v = co_await q.AsyncReceive()) got.push_back(*v);
  co_return got;
}

Task<void> sendRange(Queue<int>& q, int n, Status& st) {
  for (int i = 0; i < n && st; ++i) st = co_await q.AsyncSend(Context::Background(), i);
  q.Close();
}

Task<std::vector<int>> pipeline(int n) {
  // Capacity 1: each side parks on nearly every item, on the same loop.
  auto q = MakeQueue<int>(1);
  Status st;
  Spawn(*Loop::Current(), sendRange(*q, n, st));
  std::vector<int> got = co_await receiveAll(*q);
  EXPECT_TRUE(st);
  co_return got;
}

TEST(Loop, TasksOfOneLoopHandItemsOverInOrder) {
  constexpr int kItems = 10000;
  std::vector<int> got = BlockOn(first(), pipeline(kItems));
  ASSERT_EQ(got.size(), size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

Task<Status> sendOne(Queue<int>& q, Context ctx, int v) { co_return co_await q.AsyncSend(ctx, v); }
Task<std::optional<int>> receiveOne(Queue<int>& q) { co_return co_await q.AsyncReceive(); }

// Each state a task can wait in ends when it should, woken from another
// thread: the cancellation of a parked send, the close of a queue a receiver
// waits on, and a blocking job's end.
TEST(Loop, AParkedSendEndsWithItsContextsReasonAndQueuesNothing) {
  auto q = MakeQueue<int>(1);
  ASSERT_TRUE(q->TrySend(1));
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel(Error("turn cancelled"));
  });
  Status st = BlockOn(first(), sendOne(*q, ctx, 2));
  canceller.join();
  EXPECT_THAT(st, FailsWith("turn cancelled"));
  EXPECT_EQ(q->Receive(), 1);
  q->Close();
  EXPECT_EQ(q->Receive(), std::nullopt);
}

TEST(Loop, AParkedReceiveEndsWhenTheQueueCloses) {
  auto q = MakeQueue<int>(4);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    q->Close();
  });
  EXPECT_EQ(BlockOn(first(), receiveOne(*q)), std::nullopt);
  closer.join();
}

TEST(Loop, AThreadSendWakesAParkedTask) {
  auto q = MakeQueue<int>(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(q->Send(Context::Background(), 5));
  });
  EXPECT_EQ(BlockOn(first(), receiveOne(*q)), 5);
  sender.join();
}

Task<Result<bool>> onThePool(Loop*& resumedOn) {
  Loop* before = Loop::Current();
  auto r = co_await RunBlocking([]() -> Result<bool> {
    std::this_thread::sleep_for(10ms);
    return Loop::Current() == nullptr;
  });
  resumedOn = Loop::Current();
  EXPECT_EQ(resumedOn, before);
  co_return r;
}

TEST(Loop, ABlockingJobRunsOffTheLoopAndTheTaskResumesOnItsOwn) {
  Loop* resumedOn = nullptr;
  auto offLoop = BlockOn(first(), onThePool(resumedOn));
  ASSERT_TRUE(offLoop);
  EXPECT_TRUE(*offLoop) << "the job ran on a loop";
  EXPECT_EQ(resumedOn, &first());
}

TEST(BlockingPool, ASlowJobHoldsUpNoOther) {
  // Shared with the jobs, which may still be inside them after the test.
  auto release = std::make_shared<Event>();
  auto second = std::make_shared<Event>();
  ASSERT_TRUE(BlockingPool::Get().Submit([release] { release->Wait(); }));
  ASSERT_TRUE(BlockingPool::Get().Submit([second] { second->Set(); }));
  second->Wait();  // hangs (and the test times out) if the jobs shared a thread
  release->Set();
}

TEST(Runtime, BusyLoopsHandNewWorkToAnother) {
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "one loop on this machine";
  Loop& busy = first();
  busy.Enter();
  auto next = Runtime::Get().Next();
  busy.Leave();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, &busy);
}

}  // namespace
}  // namespace core
