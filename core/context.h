#pragma once
// Cancellation contexts. A context carries a done signal (a stop token that a
// wait can watch together with its own condition) and the reason it was
// cancelled; a derived context is cancelled with its parent.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace core {

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // A context derived from parent: cancelled by Cancel or with the parent, and
  // then carrying the parent's reason.
  static Context WithCancel(const Context& parent);

  // Cancels this context and every context derived from it. The first reason
  // given wins; later calls do nothing.
  void Cancel() const;
  void Cancel(Error reason) const;

  // True once cancelled; never waits.
  bool Done() const;

  // The reason: absent until cancelled, then "context canceled" unless a
  // reason was given. Kind Canceled unless the reason says otherwise.
  std::optional<Error> Err() const;
  // The reason for a caller that has seen the cancellation: Err, or
  // "context canceled" while it is not yet recorded.
  Error Reason() const;

  // Watched by waits: condition_variable_any::wait(lock, Token(), pred).
  std::stop_token Token() const;

  // Blocks until the context is cancelled.
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The reason a context was cancelled without one of its own.
Error CanceledError();

}  // namespace core
