/*
 * Exercises the queue from plain threads, with no loop or coroutine. Where an act must end a wait,
 * a second thread sets an Event just before its blocking call, and the main thread waits for that
 * Event, acts, then joins before reading the result. The Event only shows that the call is about
 * to start, so the expectations must hold whether or not the thread has blocked yet.
 */
#include "core/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/task.h"
#include "core/testing/status_matchers.h"

namespace core {
namespace {

using core::test::FailsWith;

TEST(Queue, DeliversInOrderThenEndsAfterClose) {
  Queue<std::string> q(3);
  EXPECT_EQ(q.Room(), 3u);
  ASSERT_TRUE(q.Send(Context::Background(), "a"));
  EXPECT_TRUE(q.TrySend("b"));
  // Finds both ring slots taken, so the ring grows to min(3, 2 * 2) = 3 slots.
  ASSERT_TRUE(q.Send(Context::Background(), "c"));
  EXPECT_EQ(q.Room(), 0u);
  EXPECT_FALSE(q.TrySend("d"));  // full: refused at once, not queued
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(q.Receive(), "a");
  EXPECT_EQ(q.Receive(Context::Background()), "b");
  EXPECT_EQ(q.Receive(), "c");
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(Queue, CloseWakesABlockedReceiver) {
  auto q = MakeQueue<int>(1);
  Event waiting;
  // Starts non-empty, so an absent value at the end can only come from Receive.
  std::optional<int> got = 7;
  std::thread receiver([&] {
    waiting.Set();
    got = q->Receive();
  });
  waiting.Wait();
  q->Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Queue, SendWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  Event sending;
  Event sent;
  Status st;
  std::thread sender([&] {
    sending.Set();
    st = q.Send(Context::Background(), 2);
    sent.Set();
  });
  sending.Wait();
  // Cannot race: item 1 fills the only slot until the Receive below.
  EXPECT_FALSE(sent.IsSet());
  EXPECT_EQ(q.Receive(), 1);
  sent.Wait();
  sender.join();
  EXPECT_TRUE(st);
  q.Close();
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(Queue, CancellationEndsABlockedSendWithoutQueueing) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  Context ctx = Context::WithCancel(Context::Background());
  Event sending;
  Status st;
  std::thread sender([&] {
    sending.Set();
    st = q.Send(ctx, 2);
  });
  sending.Wait();
  ctx.Cancel(Error("turn aborted", Kind::Canceled));
  sender.join();
  ASSERT_THAT(st, FailsWith("turn aborted"));
  EXPECT_TRUE(st.error().Is(Kind::Canceled));

  // Already cancelled and still full: fails at once.
  Status again = q.Send(ctx, 3);
  // The context is consulted only because the queue is full; with room, Send would queue the item
  // despite the cancellation.
  EXPECT_THAT(again, FailsWith("turn aborted"));

  q.Close();
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(Queue, CancellationEndsABlockedReceive) {
  Queue<int> q(1);
  Context ctx = Context::WithCancel(Context::Background());
  Event waiting;
  std::optional<int> got = 7;
  std::thread receiver([&] {
    waiting.Set();
    got = q.Receive(ctx);
  });
  waiting.Wait();
  ctx.Cancel();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  // An absent item alone does not mean the queue has ended.
  EXPECT_FALSE(q.Closed());
}

// One sender pushing through a small queue from its own task: every item
// arrives once, in order, with the sender blocking on the full queue.
TEST(Queue, OneSenderThroughASmallQueue) {
  constexpr int kItems = 5000;
  auto q = MakeQueue<int>(2);
  WaitGroup wg;
  wg.Add();
  ASSERT_TRUE(Go([q, &wg] {
    for (int i = 0; i < kItems; ++i) {
      if (!q->Send(Context::Background(), i)) break;
    }
    // Ends the receiving loop below, which would otherwise wait forever after the last item.
    q->Close();
    wg.Done();
  }));
  int want = 0;
  while (auto item = q->Receive()) {
    ASSERT_EQ(*item, want);
    ++want;
  }
  wg.Wait();
  // Catches a lost tail, which the in-order check inside the loop cannot see.
  EXPECT_EQ(want, kItems);
}

}  // namespace
}  // namespace core
