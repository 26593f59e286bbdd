/*
 * Reads a message into a helper record, then moves the role out and passes the held content to
 * takeBlocks with its error prefix and the output list.
 */
#include "canonical/message.h"

namespace canonical {
namespace {

struct messageAux {
  canonical::Role Role;
  heldBlocks Content;
};

}  // namespace
}  // namespace canonical

template <>
struct json::Fields<canonical::messageAux> {
  using R = canonical::messageAux;
  static constexpr std::tuple table{
      Field{"role", &R::Role},
      Field{"content", &R::Content},
  };
};

core::Status json::Codec<canonical::Message>::Read(ValueReader& v, canonical::Message& out) {
  canonical::messageAux aux;
  // A failure here leaves out untouched.
  if (auto st = ReadFields(v, aux); !st) return st;
  out.Role = std::move(aux.Role);
  // The role is already replaced, even if this fails.
  return canonical::takeBlocks(aux.Content, "message.content", out.Content);
}
