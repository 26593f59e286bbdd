#include "core/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "core/task.h"

namespace core {
namespace {

TEST(Context, BackgroundIsNeverCancelled) {
  Context bg = Context::Background();
  bg.Cancel();
  bg.Cancel(Error("stop"));
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(Context::Background().Done());

  Context child = Context::WithCancel(bg);
  EXPECT_FALSE(child.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(bg.Done());
}

TEST(Context, CancelWithoutReasonGivesCanceled) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Err().has_value());
  ctx.Cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  EXPECT_TRUE(ctx.Err()->Is(Kind::Canceled));
  EXPECT_TRUE(ctx.Token().stop_requested());
}

TEST(Context, DerivedContextsFollowTheirParentWithItsReason) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);

  sibling.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(child.Done());

  root.Cancel(Error("connection closed", Kind::DeadlineExceeded));
  for (const Context* c : {&root, &child, &grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_EQ(c->Err()->Message(), "connection closed");
    EXPECT_TRUE(c->Err()->Is(Kind::DeadlineExceeded));
  }
  // The sibling was cancelled first and keeps its own reason.
  EXPECT_EQ(sibling.Err()->Message(), "context canceled");

  // Deriving from a cancelled context gives a cancelled one at once.
  Context late = Context::WithCancel(grandchild);
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Err()->Message(), "connection closed");
}

TEST(Context, FirstReasonWins) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  child.Cancel(Error("first"));
  child.Cancel(Error("second"));
  parent.Cancel(Error("parent"));
  EXPECT_EQ(child.Err()->Message(), "first");
  EXPECT_EQ(parent.Err()->Message(), "parent");
  parent.Cancel();
  EXPECT_EQ(parent.Err()->Message(), "parent");
}

TEST(Context, CancellationWakesBlockedWaits) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Event waiting;
  Event woke;
  std::thread waiter([&] {
    waiting.Set();
    child.Wait();
    woke.Set();
  });
  // A condition wait on the token ends on cancellation too.
  std::mutex mu;
  std::condition_variable_any cv;
  bool tokenWoke = false;
  std::thread cvWaiter([&] {
    std::unique_lock lock(mu);
    tokenWoke = !cv.wait(lock, child.Token(), [] { return false; });
  });
  waiting.Wait();
  EXPECT_FALSE(woke.IsSet());
  parent.Cancel(Error("shutdown"));
  woke.Wait();
  waiter.join();
  cvWaiter.join();
  EXPECT_TRUE(tokenWoke);
  EXPECT_EQ(child.Err()->Message(), "shutdown");
}

// Children made and dropped on several threads while the parent is cancelled:
// each child made before or after the cancel must end up cancelled with the
// parent's reason, and nothing may race (run under ThreadSanitizer).
TEST(Context, ConcurrentDeriveAndCancel) {
  for (int round = 0; round < 50; ++round) {
    Context parent = Context::WithCancel(Context::Background());
    Event go;
    std::vector<std::thread> threads;
    std::vector<std::optional<Context>> kept(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        go.Wait();
        for (int i = 0; i < 20; ++i) {
          Context c = Context::WithCancel(parent);
          Context::WithCancel(c);  // dropped at once
          if (i == 19) kept[static_cast<size_t>(t)] = c;
        }
      });
    }
    go.Set();
    parent.Cancel(Error("gone"));
    for (auto& th : threads) th.join();
    for (const auto& c : kept) {
      ASSERT_TRUE(c->Done());
      EXPECT_EQ(c->Err()->Message(), "gone");
    }
  }
}

}  // namespace
}  // namespace core
