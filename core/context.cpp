#include "core/context.h"

#include <condition_variable>

namespace core {

struct Context::State {
  std::stop_source Source;
  mutable std::mutex Mu;  // guards Reason
  std::optional<Error> Reason;
  std::shared_ptr<State> Parent;  // keeps the parent's source alive for the callback
  std::optional<std::stop_callback<std::function<void()>>> Link;
  bool Never = false;  // the background context ignores Cancel

  void Cancel(Error why) {
    if (Never) return;
    {
      std::lock_guard lock(Mu);
      if (Reason) return;
      Reason = std::move(why);
    }
    Source.request_stop();
  }
};

Error CanceledError() { return Error("context canceled", Kind::Canceled); }

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->Never = true;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->Parent = parent.state_;
  State* raw = child.get();
  // Runs on the cancelling thread, or at once if the parent is already done.
  // The callback is destroyed with the child, so raw never dangles.
  child->Link.emplace(parent.state_->Source.get_token(), std::function<void()>([raw] {
                        std::optional<Error> why;
                        {
                          std::lock_guard lock(raw->Parent->Mu);
                          why = raw->Parent->Reason;
                        }
                        raw->Cancel(why ? *why : CanceledError());
                      }));
  return Context(std::move(child));
}

void Context::Cancel() const { state_->Cancel(CanceledError()); }
void Context::Cancel(Error reason) const { state_->Cancel(std::move(reason)); }

bool Context::Done() const { return state_->Source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(state_->Mu);
  return state_->Reason;
}

Error Context::Reason() const { return Err().value_or(CanceledError()); }

std::stop_token Context::Token() const { return state_->Source.get_token(); }

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, Token(), [] { return false; });
}

}  // namespace core
