#pragma once
// Error values shared by every module. An error carries a message, an optional
// cause (so wrapped errors stay reachable), a kind that callers test anywhere
// along the chain, and an optional typed detail such as a protocol error record.

#include <any>
#include <cassert>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

enum class Kind {
  Plain,
  // The input ended cleanly where a new item could begin.
  EndOfInput,
  // The input stopped partway through data of known length. Deliberately not
  // EndOfInput: a cut-off body is a failure, not a clean end.
  UnexpectedEnd,
  Canceled,
  DeadlineExceeded,
};

class Error {
 public:
  explicit Error(std::string message, Kind kind = Kind::Plain)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  Kind OwnKind() const { return kind_; }

  // True when this error or any error it wraps has the kind.
  bool Is(Kind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  // The first detail of type T along the chain, outermost first.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_ != nullptr) {
        if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
      }
    }
    return nullptr;
  }

  const Error* Cause() const { return cause_.get(); }

  // An error whose message is the detail's text and which carries the detail.
  template <class T>
  static Error WithDetail(std::string message, T detail, Kind kind = Kind::Plain) {
    Error e(std::move(message), kind);
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  friend Error WrapAs(std::string message, Error inner);

 private:
  std::string message_;
  Kind kind_ = Kind::Plain;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

// A message of the caller's choosing (for formats where the wrapped text is
// not at the end, such as "parse json: %w (body=%q)") that keeps the inner
// error reachable as its cause.
inline Error WrapAs(std::string message, Error inner) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

// Message "prefix: inner"; the inner error stays reachable as the cause.
inline Error Wrap(std::string_view prefix, Error inner) {
  std::string message = std::string(prefix) + ": " + inner.Message();
  return WrapAs(std::move(message), std::move(inner));
}

template <class T>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, Kind kind = Kind::Plain) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

// The overloads below take a failed result and give what the caller returns,
// so passing an error up is one line whatever the caller's own result type:
//
//   auto body = json::Marshal(v);
//   if (!body) return core::Wrap("marshal", body);  // "marshal: <inner>"
//   if (!st) return core::Fail(st);                  // the error unchanged
//
// They copy the error out of the result (an error path; the copy is a string
// and two reference counts) so the result may be const or still in use.

template <class T>
std::unexpected<Error> Fail(const std::expected<T, Error>& failed) {
  assert(!failed.has_value());
  return std::unexpected<Error>(failed.error());
}

template <class T>
std::unexpected<Error> Wrap(std::string_view prefix, const std::expected<T, Error>& failed) {
  assert(!failed.has_value());
  return std::unexpected<Error>(Wrap(prefix, failed.error()));
}

template <class T>
std::unexpected<Error> WrapAs(std::string message, const std::expected<T, Error>& failed) {
  assert(!failed.has_value());
  return std::unexpected<Error>(WrapAs(std::move(message), failed.error()));
}

}  // namespace core
