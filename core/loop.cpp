#include "core/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/format.h"

namespace core {
namespace {

thread_local Loop* currentLoop = nullptr;

// Readiness handed out per epoll_wait; more simply waits for the next round.
constexpr int kMaxEvents = 256;

// Rounds of ready tasks run before the loop looks at its descriptors again,
// so a pair of tasks that keep waking each other cannot starve the sockets.
constexpr int kMaxRoundsPerPoll = 64;

// The epoll data of the wake-up descriptor; every other entry is a
// descriptor number.
constexpr uint64_t kWakeToken = ~uint64_t{0};

size_t loopCount() {
  // Half the cores: the writer of standard output, the reader of standard
  // input and the API server on the same machine want the rest.
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxLoops);
  return n;
}

Error errnoError(std::string_view what, int err) { return Error(Cat(what, ": ", std::strerror(err))); }

}  // namespace

Error ThreadError(int err) { return Error(Cat("start a thread: ", std::strerror(err))); }

Loop* Loop::Current() { return currentLoop; }

Result<std::unique_ptr<Loop>> Loop::Start(size_t index) {
  std::unique_ptr<Loop> loop(new Loop());
  loop->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd_ < 0) return Fail(errnoError("epoll_create1", errno));
  loop->wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakefd_ < 0) {
    int err = errno;
    ::close(loop->epfd_);
    return Fail(errnoError("eventfd", err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, loop->wakefd_, &ev) != 0) {
    int err = errno;
    ::close(loop->wakefd_);
    ::close(loop->epfd_);
    return Fail(errnoError("epoll_ctl", err));
  }
  Loop* raw = loop.get();
  try {
    std::thread([raw, index] {
      (void)index;
      raw->run();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(loop->wakefd_);
    ::close(loop->epfd_);
    return Fail(ThreadError(e.code().value()));
  }
  return loop;
}

void Loop::Schedule(std::coroutine_handle<> h) {
  if (currentLoop == this) {
    ready_.push_back(h);
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(remoteMu_);
    remote_.push_back(h);
    wake = std::exchange(sleeping_, false);
  }
  if (wake) {
    uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can fail here.
    (void)!::write(wakefd_, &one, sizeof one);
  }
}

Status Loop::Watch(int fd, uint32_t events, Watcher* w) {
  assert(currentLoop == this);
  if (fd < 0) return Fail("watch: bad descriptor");
  const size_t at = static_cast<size_t>(fd);
  if (at >= watchers_.size()) watchers_.resize(at + 1, nullptr);
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(fd);
  const bool known = watchers_[at] != nullptr;
  if (::epoll_ctl(epfd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
    // A descriptor number reused after a close that we did not see: the
    // kernel forgot the old entry, so register it afresh.
    if (known && errno == ENOENT && ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      watchers_[at] = w;
      return {};
    }
    if (!known && errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) {
      watchers_[at] = w;
      return {};
    }
    return Fail(errnoError("epoll_ctl", errno));
  }
  watchers_[at] = w;
  return {};
}

void Loop::Unwatch(int fd) {
  assert(currentLoop == this);
  if (fd < 0 || static_cast<size_t>(fd) >= watchers_.size()) return;
  if (watchers_[static_cast<size_t>(fd)] == nullptr) return;
  watchers_[static_cast<size_t>(fd)] = nullptr;
  // Fails harmlessly when the descriptor is already closed.
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::Arm(Timer* t, Clock::time_point when) {
  assert(currentLoop == this);
  Disarm(t);
  t->at_ = timers_.emplace(when, t);
}

void Loop::Disarm(Timer* t) {
  assert(currentLoop == this);
  if (t->at_) {
    timers_.erase(*t->at_);
    t->at_.reset();
  }
}

void Loop::takeRemote() {
  std::lock_guard lock(remoteMu_);
  if (remote_.empty()) return;
  ready_.insert(ready_.end(), remote_.begin(), remote_.end());
  remote_.clear();
}

void Loop::fireTimers() {
  if (timers_.empty()) return;
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Timer* t = timers_.begin()->second;
    timers_.erase(timers_.begin());
    t->at_.reset();
    t->OnTimer();
  }
}

void Loop::run() {
  currentLoop = this;
  epoll_event events[kMaxEvents];
  for (;;) {
    for (int round = 0; round < kMaxRoundsPerPoll && !ready_.empty(); ++round) {
      running_.swap(ready_);
      for (std::coroutine_handle<> h : running_) h.resume();
      running_.clear();
    }
    takeRemote();

    int timeout = -1;
    if (!ready_.empty()) {
      timeout = 0;
    } else if (!timers_.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
    }
    if (timeout != 0) {
      std::lock_guard lock(remoteMu_);
      if (remote_.empty()) {
        sleeping_ = true;
      } else {
        timeout = 0;
      }
    }
    int n = ::epoll_wait(epfd_, events, kMaxEvents, timeout);
    if (timeout != 0) {
      std::lock_guard lock(remoteMu_);
      sleeping_ = false;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        uint64_t count = 0;
        (void)!::read(wakefd_, &count, sizeof count);
        continue;
      }
      const size_t fd = static_cast<size_t>(token);
      // Looked up now, not when the batch arrived: an earlier entry of the
      // batch may have unwatched this descriptor.
      if (fd < watchers_.size() && watchers_[fd] != nullptr) watchers_[fd]->OnReady(events[i].events);
    }
    fireTimers();
    takeRemote();
  }
}

Runtime& Runtime::Get() {
  // Never destroyed: loops run until the process ends, and tasks still
  // parked on them must not see their loop go away under them at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// Loops start as work needs them: the first request (the initialize answer)
// waits for one thread, not for all of them, and a host that runs one turn
// at a time never starts a second.
Result<Loop*> Runtime::Next() {
  size_t have = started_.load(std::memory_order_acquire);
  Loop* best = nullptr;
  for (size_t i = 0; i < have; ++i) {
    if (best == nullptr || loops_[i]->Load() < best->Load()) best = loops_[i].get();
  }
  if (best != nullptr && (best->Load() == 0 || have == loopCount())) return best;
  auto started = startUpTo(have + 1);
  if (started && Size() > have) return *started;
  // No new loop: the least busy of those there are (another caller may have
  // started the first meanwhile).
  if (best != nullptr) return best;
  if (started) return *started;
  return Wrap("start the engine", started);
}

Result<Loop*> Runtime::startUpTo(size_t want) {
  std::lock_guard lock(mu_);
  size_t have = started_.load(std::memory_order_relaxed);
  want = std::min(want, loopCount());
  while (have < want) {
    auto loop = Loop::Start(have);
    if (!loop) {
      // Work goes to the loops there are; with none, it fails with this.
      startError_ = loop.error();
      break;
    }
    loops_[have++] = std::move(*loop);
    started_.store(have, std::memory_order_release);
  }
  if (have == 0) return Fail(*startError_);
  return loops_[have - 1].get();
}

size_t Runtime::Size() const { return started_.load(std::memory_order_acquire); }

Loop* Runtime::At(size_t i) {
  if (Size() <= i) (void)startUpTo(i + 1);
  size_t have = Size();
  if (have == 0) return nullptr;
  return loops_[i % have].get();
}

void Spawn(Loop& loop, Task<void> t) { loop.Schedule(t.Release()); }

void WaitSlot::Prepare(std::coroutine_handle<> h) {
  Loop* loop = Loop::Current();
  assert(loop != nullptr && "a task parks on its loop");
  std::lock_guard lock(mu_);
  h_ = h;
  loop_ = loop;
  cancelled_ = false;
}

void WaitSlot::Watch(const Context& ctx) { watch_.emplace(ctx.Token(), Canceller{this}); }

std::coroutine_handle<> WaitSlot::take(bool cancelled) {
  std::lock_guard lock(mu_);
  std::coroutine_handle<> h = std::exchange(h_, {});
  if (h && cancelled) cancelled_ = true;
  return h;
}

bool WaitSlot::Wake() {
  Loop* loop = nullptr;
  std::coroutine_handle<> h;
  {
    std::lock_guard lock(mu_);
    h = std::exchange(h_, {});
    loop = loop_;
  }
  if (!h) return false;
  loop->Schedule(h);
  return true;
}

void WaitSlot::Canceller::operator()() const noexcept {
  Loop* loop = nullptr;
  std::coroutine_handle<> h;
  {
    std::lock_guard lock(Slot->mu_);
    h = std::exchange(Slot->h_, {});
    if (h) Slot->cancelled_ = true;
    loop = Slot->loop_;
  }
  if (h) loop->Schedule(h);
}

bool WaitSlot::Finish() {
  // Waits for a canceller still running on another thread.
  watch_.reset();
  std::lock_guard lock(mu_);
  return cancelled_;
}

BlockingPool& BlockingPool::Get() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

Status BlockingPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  detail::gWorkInFlight.fetch_add(1, std::memory_order_relaxed);
  // Each waiting thread takes one job; a job beyond them needs a thread of
  // its own, or one slow call would hold up the next.
  if (jobs_.size() <= idle_) {
    cv_.notify_one();
    return {};
  }
  if (threads_ < kMaxBlockingThreads) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      if (threads_ == 0) {
        jobs_.pop_back();
        detail::gWorkInFlight.fetch_sub(1, std::memory_order_relaxed);
        return Fail(ThreadError(e.code().value()));
      }
      // The threads there are will get to it.
    }
  }
  return {};
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty(); });
    --idle_;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    detail::gWorkInFlight.fetch_sub(1, std::memory_order_release);
    lock.lock();
  }
}

}  // namespace core
