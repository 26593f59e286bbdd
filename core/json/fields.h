#pragma once
// Records and JSON: a record lists its members once, in a field table
// (json::Fields<R>), and that one table drives both reading and writing.
//
// Reading walks the object once: each key matches a member by exact name,
// failing that without regard to ASCII case; a later duplicate wins; unknown
// keys are ignored; a wrong JSON type fails; null leaves texts and numbers as
// they were and makes optionals absent. Writing follows table order, compact,
// omitting members marked OmitEmpty when empty. Types that need code of their
// own (polymorphic blocks) specialise json::Codec<T>.

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace json {

enum FieldFlag : int { Always = 0, OmitEmpty = 1 };

// Marks a list member whose bad element is reported only after every other
// member of the record has been read, as "<prefix>[i]: <error>", and which
// is never absent once the record has been read (an absent or null list
// reads as empty): Field{"system", &R::System, Deferred{"turn_request.system"}}.
// The elements are still read where they stand; after the first bad one
// the rest are only checked. Such a list is always written.
struct Deferred {
  std::string_view Prefix;
};

template <class R, class M>
struct Field {
  std::string_view Name;
  M R::*Member;
  int Flags = Always;
  std::string_view DeferredPrefix{};  // the prefix of a Deferred list
  constexpr Field(std::string_view n, M R::*m, int f = Always) : Name(n), Member(m), Flags(f) {}
  constexpr Field(std::string_view n, M R::*m, Deferred d) : Name(n), Member(m), DeferredPrefix(d.Prefix) {}
};
template <class R, class M>
Field(const char*, M R::*, int) -> Field<R, M>;
template <class R, class M>
Field(const char*, M R::*, Deferred) -> Field<R, M>;
template <class R, class M>
Field(const char*, M R::*) -> Field<R, M>;

// Specialise with `static constexpr std::tuple Table{Field{...}, ...};`.
template <class T>
struct Fields;

template <class T>
concept HasFields = requires { Fields<T>::Table; };

// A list that may be absent: never set is written as null, empty as [].
template <class T>
using List = std::optional<std::vector<T>>;

// The detail of a type mismatch, so a record can name the member it hit.
struct TypeMismatch {
  std::string JSONType;
  std::string Target;
  std::string FieldName;
};

core::Error TypeError(const ValueReader& v, std::string_view target);
core::Error WithField(const core::Error& err, std::string_view field);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T, class Enable = void>
struct Codec;

template <class T>
core::Status Decode(ValueReader& v, T& out) {
  return Codec<T>::Read(v, out);
}

template <class T>
core::Status Encode(Encoder& e, const T& v) {
  return Codec<T>::Write(e, v);
}

template <class T>
bool IsEmpty(const T& v) {
  return Codec<T>::IsEmpty(v);
}

// Reads one JSON text into out, in one pass over the text. On failure out
// may hold part of what was read.
template <class T>
core::Status Unmarshal(std::string_view text, T& out) {
  return Read(text, [&](ValueReader& v) { return Decode(v, out); });
}

// Writes v as compact JSON.
template <class T>
core::Result<std::string> Marshal(const T& v) {
  Encoder e;
  if (auto st = Encode(e, v); !st) return core::Fail(st);
  return e.Take();
}

// ---- scalars ----

template <>
struct Codec<std::string> {
  static core::Status Read(ValueReader& v, std::string& out) {
    if (v.Type() == Node::Type::Null) return {};
    if (v.Type() != Node::Type::String) return core::Fail(TypeError(v, "string"));
    return v.String(out);
  }
  static core::Status Write(Encoder& e, const std::string& v) {
    e.String(v);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static core::Status Read(ValueReader& v, bool& out) {
    if (v.Type() == Node::Type::Null) return {};
    if (v.Type() != Node::Type::Bool) return core::Fail(TypeError(v, "bool"));
    return v.Bool(out);
  }
  static core::Status Write(Encoder& e, bool v) {
    e.Bool(v);
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
};

core::Status ReadInt64(ValueReader& v, int64_t& out);
core::Status ReadDouble(ValueReader& v, double& out);

template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static core::Status Read(ValueReader& v, T& out) {
    int64_t n = out;
    if (auto st = ReadInt64(v, n); !st) return st;
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return core::Fail(TypeError(v, "integer"));
    }
    out = static_cast<T>(n);
    return {};
  }
  static core::Status Write(Encoder& e, T v) {
    e.Int(v);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static core::Status Read(ValueReader& v, double& out) { return ReadDouble(v, out); }
  static core::Status Write(Encoder& e, double v) { return e.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<Raw> {
  static core::Status Read(ValueReader& v, Raw& out) { return v.Raw(out); }
  static core::Status Write(Encoder& e, const Raw& v) { return e.WriteRaw(v); }
  static bool IsEmpty(const Raw& v) { return !v.Present(); }
};

template <>
struct Codec<Value> {
  static core::Status Read(ValueReader& v, Value& out) { return v.Value(out); }
  static core::Status Write(Encoder& e, const Value& v) { return e.WriteValue(v); }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
};

// ---- containers ----

template <class T>
inline constexpr bool kIsContainer = false;
template <class T>
inline constexpr bool kIsContainer<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsContainer<std::map<std::string, T>> = true;

template <class T>
struct Codec<std::optional<T>> {
  static core::Status Read(ValueReader& v, std::optional<T>& out) {
    if (v.Type() == Node::Type::Null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out);
  }
  static core::Status Write(Encoder& e, const std::optional<T>& v) {
    if (!v) {
      e.Null();
      return {};
    }
    return Codec<T>::Write(e, *v);
  }
  // A present record or number is never empty (a zero temperature that was
  // set must still be written); a present list or map is empty when it has
  // no elements.
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (kIsContainer<T>) return v->empty();
    return false;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static core::Status Read(ValueReader& v, std::vector<T>& out) {
    if (v.Type() == Node::Type::Null) {
      out.clear();
      return {};
    }
    if (v.Type() != Node::Type::Array) return core::Fail(TypeError(v, "array"));
    out.clear();
    return v.Items([&](ValueReader& item) { return Codec<T>::Read(item, out.emplace_back()); });
  }
  static core::Status Write(Encoder& e, const std::vector<T>& v) {
    e.Char('[');
    bool first = true;
    for (const T& item : v) {
      if (!first) e.Char(',');
      first = false;
      if (auto st = Codec<T>::Write(e, item); !st) return st;
    }
    e.Char(']');
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  using M = std::map<std::string, T>;
  static core::Status Read(ValueReader& v, M& out) {
    if (v.Type() == Node::Type::Null) {
      out.clear();
      return {};
    }
    if (v.Type() != Node::Type::Object) return core::Fail(TypeError(v, "object"));
    return v.Members([&](std::string_view key, ValueReader& value) -> core::Status {
      T item{};
      if (auto st = Codec<T>::Read(value, item); !st) return st;
      out.insert_or_assign(std::string(key), std::move(item));
      return {};
    });
  }
  // std::map orders std::string keys bytewise, which is the order required.
  static core::Status Write(Encoder& e, const M& v) {
    e.Char('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) e.Char(',');
      first = false;
      e.Key(key);
      if (auto st = Codec<T>::Write(e, value); !st) return st;
    }
    e.Char('}');
    return {};
  }
  static bool IsEmpty(const M& v) { return v.empty(); }
};

// ---- records ----

namespace detail {

template <class Tuple, class F, size_t... I>
void ForEachField(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}, std::get<I>(t)), ...);
}

template <class R>
constexpr auto FieldNames() {
  constexpr auto& table = Fields<R>::Table;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
  std::array<std::string_view, n> names{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((names[I] = std::get<I>(table).Name), ...);
  }(std::make_index_sequence<n>{});
  return names;
}

// Exact name first, then without regard to case; -1 when nothing matches.
template <size_t N>
int MatchField(const std::array<std::string_view, N>& names, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (KeyEqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail

namespace detail {

template <class M>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<List<T>> = true;

}  // namespace detail

// Reads an object's members into a record by its table, one member at a
// time: ReadFields drives it, and so does a decoder that feeds several
// records from one pass over an object (the kinds of a polymorphic block).
// Finish ends the record's read.
template <class R>
class FieldsReader {
 public:
  explicit FieldsReader(R& out) : out_(out) {}

  // The member of R that key names, or -1.
  static int Match(std::string_view key) { return detail::MatchField(names, key); }

  // Reads v into the member i; a type mismatch is named after the member.
  core::Status Read(int i, ValueReader& v) {
    core::Status st;
    detail::ForEachField(
        table,
        [&](auto k, const auto& field) {
          if (static_cast<int>(k.value) != i) return;
          using M = std::remove_cvref_t<decltype(out_.*(field.Member))>;
          if constexpr (detail::kIsList<M>) {
            if (!field.DeferredPrefix.empty()) {
              st = readDeferred(i, field.DeferredPrefix, v, out_.*(field.Member));
              return;
            }
          }
          st = Decode(v, out_.*(field.Member));
        },
        std::make_index_sequence<count>{});
    if (!st) return core::Fail(WithField(st.error(), names[static_cast<size_t>(i)]));
    return {};
  }

  // Once every member has been read: the failure a Deferred list holds, if
  // any, and otherwise such lists made present.
  core::Status Finish() {
    if (held_) return core::Fail(std::move(*held_));
    detail::ForEachField(
        table,
        [&](auto, const auto& field) {
          using M = std::remove_cvref_t<decltype(out_.*(field.Member))>;
          if constexpr (detail::kIsList<M>) {
            if (!field.DeferredPrefix.empty() && !(out_.*(field.Member))) (out_.*(field.Member)).emplace();
          }
        },
        std::make_index_sequence<count>{});
    return {};
  }

 private:
  template <class T>
  core::Status readDeferred(int i, std::string_view prefix, ValueReader& v, List<T>& out) {
    // A later duplicate replaces the list and whatever failure it held.
    if (heldBy_ == i) held_.reset();
    if (v.Type() == Node::Type::Null) {
      out.reset();
      return {};
    }
    if (v.Type() != Node::Type::Array) return core::Fail(TypeError(v, "array"));
    out.emplace();
    size_t at = 0;
    return v.Items([&](ValueReader& item) -> core::Status {
      if (held_) return {};  // the reader checks what is left unread
      T element{};
      auto st = Decode(item, element);
      if (!st) {
        // A fault of the text ends the read at once; only a value that does
        // not fit waits.
        if (st.error().template Find<SyntaxError>() != nullptr) return st;
        held_ = core::Wrap(core::Cat(prefix, "[", at, "]"), std::move(st.error()));
        heldBy_ = i;
        return {};
      }
      out->push_back(std::move(element));
      ++at;
      return {};
    });
  }

  static constexpr auto& table = Fields<R>::Table;
  static constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
  static constexpr auto names = detail::FieldNames<R>();
  R& out_;
  // The first failure of a Deferred list, and the member that holds it.
  std::optional<core::Error> held_;
  int heldBy_ = -1;
};

// Reads an object's members into a record by its table; for decoders that
// handle some members themselves and leave the rest to the table. A null
// leaves the record as it was, but for its Deferred lists.
template <class R>
core::Status ReadFields(ValueReader& v, R& out) {
  FieldsReader<R> fields(out);
  if (v.Type() == Node::Type::Null) return fields.Finish();
  if (v.Type() != Node::Type::Object) return core::Fail(TypeError(v, "object"));
  auto st = v.Members([&](std::string_view key, ValueReader& value) -> core::Status {
    const int i = FieldsReader<R>::Match(key);
    if (i < 0) return {};
    return fields.Read(i, value);
  });
  if (!st) return st;
  return fields.Finish();
}

template <class R>
core::Status WriteFields(Encoder& e, const R& v) {
  constexpr auto& table = Fields<R>::Table;
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(table)>>;
  e.Char('{');
  bool first = true;
  core::Status st;
  detail::ForEachField(
      table,
      [&](auto, const auto& field) {
        if (!st) return;
        const auto& member = v.*(field.Member);
        if ((field.Flags & OmitEmpty) && IsEmpty(member)) return;
        if (!first) e.Char(',');
        first = false;
        e.Key(field.Name);
        st = Encode(e, member);
      },
      std::make_index_sequence<count>{});
  if (!st) return st;
  e.Char('}');
  return {};
}

template <HasFields R>
struct Codec<R> {
  static core::Status Read(ValueReader& v, R& out) { return ReadFields(v, out); }
  static core::Status Write(Encoder& e, const R& v) { return WriteFields(e, v); }
  static bool IsEmpty(const R&) { return false; }
};

// A record written into a Value (for maps that mix records with scalars, and
// for handler results): encoded once here, pasted as is when the Value is
// written.
template <class T>
core::Result<Value> ToValue(const T& v) {
  auto text = Marshal(v);
  if (!text) return core::Fail(text);
  return Value(Value::Encoded{std::move(*text)});
}

}  // namespace json
