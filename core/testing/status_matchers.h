#pragma once
// gMock matchers for core::Result and core::Status, after Abseil's
// status_matchers.h:
//
//   EXPECT_THAT(conn->Close(), IsOk());
//   EXPECT_THAT(ReadFrame(in), FailsWith("read header: EOF"));
//   EXPECT_THAT(st, FailsWith(::testing::StartsWith("read frame: ")));
//   EXPECT_THAT(st, FailsWith(core::Kind::Canceled, "context canceled"));
//
// A message given as text must match byte for byte; any string matcher
// works in its place. A failure prints the result as its error's message (or
// its value), so no test needs `<< st.error().Message()` any more.

#include <gmock/gmock.h>

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace core {

inline const char* KindName(Kind k) {
  switch (k) {
    case Kind::Plain: return "Plain";
    case Kind::EndOfInput: return "EndOfInput";
    case Kind::UnexpectedEnd: return "UnexpectedEnd";
    case Kind::Canceled: return "Canceled";
    case Kind::DeadlineExceeded: return "DeadlineExceeded";
  }
  return "?";
}

// How gtest prints an error or a result in a failure, instead of its bytes.
inline void PrintTo(Kind k, std::ostream* os) { *os << KindName(k); }
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error " << ::testing::PrintToString(e.Message()); }
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(*r);
  }
}

namespace test {
namespace internal {

class IsOkMatcher {
 public:
  using is_gtest_matcher = void;

  template <class T>
  bool MatchAndExplain(const std::expected<T, Error>& r, std::ostream*) const {
    return r.has_value();
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class FailsWithMatcher {
 public:
  using is_gtest_matcher = void;

  FailsWithMatcher(std::optional<Kind> kind, ::testing::Matcher<const std::string&> message)
      : kind_(kind), message_(std::move(message)) {}

  template <class T>
  bool MatchAndExplain(const std::expected<T, Error>& r, std::ostream* os) const {
    if (r) return false;
    const Error& e = r.error();
    ::testing::StringMatchResultListener inner;
    bool messageOk = message_.MatchAndExplain(e.Message(), &inner);
    bool kindOk = !kind_ || e.Is(*kind_);
    if (os != nullptr) {
      const char* sep = "";
      if (!inner.str().empty()) {
        *os << inner.str();
        sep = ", and ";
      }
      if (!kindOk) *os << sep << "which is not of kind " << KindName(*kind_) << " nor wraps one";
    }
    return messageOk && kindOk;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails";
    if (kind_) *os << " with an error of kind " << KindName(*kind_) << " and";
    *os << " with a message that ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not ";
    DescribeTo(os);
  }

 private:
  std::optional<Kind> kind_;
  ::testing::Matcher<const std::string&> message_;
};

}  // namespace internal

// Matches a Result or Status that holds a value.
inline internal::IsOkMatcher IsOk() { return {}; }

// Matches a failed Result or Status whose error message matches: exact text
// or a string matcher (StartsWith, HasSubstr, ...).
inline internal::FailsWithMatcher FailsWith(::testing::Matcher<const std::string&> message) {
  return {std::nullopt, std::move(message)};
}

// The same, and the error or one it wraps has the kind (Error::Is).
inline internal::FailsWithMatcher FailsWith(Kind kind, ::testing::Matcher<const std::string&> message) {
  return {kind, std::move(message)};
}

}  // namespace test
}  // namespace core
