#pragma once
// The frame codec: one JSON-RPC 2.0 message per "Content-Length" framed body on
// a byte stream. Stateless; the connection owns the streams, serialises writes
// and decides what each frame means.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io.h"
#include "core/json/fields.h"

namespace mcp {

// Trust an announced body length only up to this: a corrupt or hostile header
// must not make us wait for, or hold, gigabytes.
inline constexpr int64_t kMaxBody = int64_t{64} << 20;
// A header line longer than this is not a header the other side meant to send.
inline constexpr size_t kMaxHeaderLine = size_t{64} << 10;

// The error object of a failed response. A handler can also fail with one
// (AsError), and the connection then answers with it unchanged.
struct Error {
  int64_t Code = 0;
  std::string Message;
  json::Raw Data;
};

// "rpc error %d: %s"; Data is never part of it.
std::string ErrorText(const Error& e);

// An error carrying the record, found again with Find<mcp::Error>() through
// any wrapping.
core::Error AsError(Error rec);

// One message: request, notification or response.
struct Frame {
  std::string JSONRPC;
  json::Raw ID;
  std::string Method;
  json::Raw Params;
  json::Raw Result;
  std::optional<mcp::Error> Error;
};

// Reads the next frame. A stream that ends cleanly before the frame's first
// byte gives core::EndOfInputError() itself; every other failure leaves the
// stream position undefined.
core::Result<Frame> ReadFrame(core::BufferedReader& r);

// Writes the frame as a header and a body, two write calls. It takes no lock:
// callers sharing a writer keep whole frames apart themselves.
core::Status WriteFrame(core::Writer& w, Frame f);

// The whole frame as WriteFrame puts it on the wire, header and body in one
// text, so a writer shared by many tasks can encode outside its lock and
// write the frame in one call. Fails only with "marshal: %w".
core::Result<std::string> EncodeFrame(Frame f);

// A signed base-10 integer: an optional sign, then digits and nothing else.
// Shared by the length header and the matching of response ids.
core::Result<int64_t> parseInt64(std::string_view s);

bool IsResponse(const Frame& f);
bool IsRequest(const Frame& f);
bool IsNotification(const Frame& f);

}  // namespace mcp

template <>
struct json::Fields<mcp::Error> {
  using R = mcp::Error;
  static constexpr std::tuple Table{
      Field{"code", &R::Code},
      Field{"message", &R::Message},
      Field{"data", &R::Data, OmitEmpty},
  };
};

template <>
struct json::Fields<mcp::Frame> {
  using R = mcp::Frame;
  static constexpr std::tuple Table{
      Field{"jsonrpc", &R::JSONRPC},
      Field{"id", &R::ID, OmitEmpty},
      Field{"method", &R::Method, OmitEmpty},
      Field{"params", &R::Params, OmitEmpty},
      Field{"result", &R::Result, OmitEmpty},
      Field{"error", &R::Error, OmitEmpty},
  };
};
